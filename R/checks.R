# Argument checks of the user-facing functions.  Each error names the
# argument and says what is wrong with it, and is signalled from the user's
# call as a condition of class "dravik_error".

# All the checks of lnormHdiWidth() and lnormHdi(), reported from `call`.
check_arguments <- function(coverage, meanlog, sdlog, tol, progress, call) {
  check_parameters(coverage, meanlog, sdlog, call)
  check_tol(tol, call)
  check_flag(progress, "progress", call)
}

stop_dravik <- function(message, call = NULL) {
  stop(structure(class = c("dravik_error", "error", "condition"),
                 list(message = message, call = call)))
}

describe <- function(x) {
  if (is.null(x)) "NULL" else if (is.factor(x)) "a factor" else
    sprintf("of type %s", typeof(x))
}

check_numeric <- function(x, name, call) {
  if (!is.numeric(x) || is.factor(x)) {
    stop_dravik(sprintf("`%s` must be numeric, not %s.", name, describe(x)), call)
  }
}

check_parameters <- function(coverage, meanlog, sdlog, call) {
  check_numeric(coverage, "coverage", call)
  check_numeric(meanlog, "meanlog", call)
  check_numeric(sdlog, "sdlog", call)
  # anyNA(), min() and max() allocate nothing, which matters for long
  # vectors; only a failing check looks for the offending element.
  if (length(coverage) && (anyNA(coverage) || min(coverage) < 0 || max(coverage) >= 1)) {
    bad <- which(is.na(coverage) | coverage < 0 | coverage >= 1)
    i <- bad[1L]
    what <- if (is.na(coverage[i])) "missing" else format(coverage[i], digits = 15)
    stop_dravik(sprintf(
      "`coverage` must lie in [0, 1) and not be missing; element %s is %s%s.",
      format(i, scientific = FALSE), what,
      if (length(bad) > 1L) sprintf(" (%d such elements)", length(bad)) else ""
    ), call)
  }
}

check_tol <- function(tol, call) {
  if (!is.numeric(tol) || is.factor(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0) {
    got <- if (!is.numeric(tol) || is.factor(tol)) describe(tol)
           else if (length(tol) != 1L) sprintf("of length %d", length(tol))
           else format(tol)
    stop_dravik(sprintf("`tol` must be a single finite number > 0, not %s.", got), call)
  }
}

check_flag <- function(x, name, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_dravik(sprintf("`%s` must be TRUE or FALSE.", name), call)
  }
}
