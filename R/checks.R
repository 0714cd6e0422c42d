# Argument checks of the user-facing functions.  Everyday arguments are
# accepted by a handful of primitive tests; only a failing check works out
# what is wrong.  Each error names the argument (or the option) and says what
# is wrong with it, and is signalled from the user's call as a condition of
# class "dravik_error".

stop_dravik <- function(message, call = NULL) {
  stop(structure(class = c("dravik_error", "error", "condition"),
                 list(message = message, call = call)))
}

# Numeric in the sense of R's distribution functions: double, integer or
# logical (TRUE is 1, NA is NA), but not a factor.
is_number_vector <- function(x) {
  is.double(x) || is.logical(x) || (is.integer(x) && !is.factor(x))
}

describe <- function(x) {
  if (is.null(x)) "NULL" else if (is.factor(x)) "a factor" else
    sprintf("of type %s", typeof(x))
}

# All the checks of lnormHdiWidth() and lnormHdi(), reported from `call`.
# `progress` is checked here only when the user gave it; its default, the
# option, is read (and checked, by check_progress_option()) only by calls
# long enough to show a progress bar.
check_arguments <- function(coverage, meanlog, sdlog, tol, progress, progress_given, call) {
  if (!(is_number_vector(coverage) && is_number_vector(meanlog) &&
        is_number_vector(sdlog))) {
    for (arg in c("coverage", "meanlog", "sdlog")) {
      x <- get(arg)
      if (!is_number_vector(x)) {
        stop_dravik(sprintf("`%s` must be numeric, not %s.", arg, describe(x)), call)
      }
    }
  }
  # anyNA(), min() and max() allocate nothing, which matters for long
  # vectors; only a failing check looks for the offending element.
  if (length(coverage) && (anyNA(coverage) || min(coverage) < 0 || max(coverage) >= 1)) {
    bad_coverage(coverage, call)
  }
  if (!((is.double(tol) || (is.integer(tol) && !is.factor(tol))) &&
        length(tol) == 1L && is.finite(tol) && tol > 0)) {
    bad_tol(tol, call)
  }
  if (progress_given && !is_flag(progress)) {
    stop_dravik("`progress` must be TRUE or FALSE.", call)
  }
  invisible()
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

# The progress flag of a long call: the user's, already checked, or the
# default, the option dravik.progress (interactive() when unset).
check_progress_option <- function(progress, call) {
  if (!is_flag(progress)) {
    stop_dravik("option `dravik.progress` must be TRUE or FALSE.", call)
  }
  progress
}

bad_coverage <- function(coverage, call) {
  coverage <- as.double(coverage)
  bad <- which(is.na(coverage) | coverage < 0 | coverage >= 1)
  i <- bad[1L]
  what <- if (is.na(coverage[i])) "missing" else format(coverage[i], digits = 15)
  stop_dravik(sprintf(
    "`coverage` must lie in [0, 1) and not be missing; element %s is %s%s.",
    format(i, scientific = FALSE), what,
    if (length(bad) > 1L) sprintf(" (%d such elements)", length(bad)) else ""
  ), call)
}

bad_tol <- function(tol, call) {
  got <- if (!is.numeric(tol) || is.factor(tol)) describe(tol)
         else if (length(tol) != 1L) sprintf("of length %d", length(tol))
         else format(tol)
  stop_dravik(sprintf("`tol` must be a single finite number > 0, not %s.", got), call)
}

stop_missing <- function(name, call) {
  stop_dravik(sprintf("argument \"%s\" is missing, with no default", name), call)
}
