# Argument checks of the user-facing functions.  Everyday arguments are
# accepted by a handful of primitive tests; only a failing check works out
# what is wrong.  Each error names the argument (or the option) and says what
# is wrong with it, and is signalled from the user's call as a condition of
# class "dravik_error".

stop_dravik <- function(message, call = NULL) {
  stop(structure(class = c("dravik_error", "error", "condition"),
                 list(message = message, call = call)))
}

# A warning of class "dravik_warning" from the user's call.
warn_dravik <- function(message, call = NULL) {
  warning(structure(class = c("dravik_warning", "simpleWarning", "warning", "condition"),
                    list(message = message, call = call)))
}

# Numeric in the sense of R's distribution functions: double, integer or
# logical (TRUE is 1, NA is NA), but not a factor, and not an integer64
# vector (bit64), whose doubles hold the bits of 64-bit integers and would
# be read as numbers near 0.
is_number_vector <- function(x) {
  (is.double(x) && !inherits(x, "integer64")) || is.logical(x) ||
    (is.integer(x) && !is.factor(x))
}

describe <- function(x) {
  if (is.null(x)) "NULL" else if (is.factor(x)) "a factor" else
    if (inherits(x, "integer64")) "an integer64 vector (convert it with as.numeric())" else
    sprintf("of type %s", typeof(x))
}

# The largest tolerance accepted: the default.  The compiled routine's
# widths are exact (within the accuracy bound of ?lnormHdiWidth) for it.
# Measured on its region (coverage 0.01 to 0.99), they stay within a few
# roundings of those at 1e-15 for a tolerance up to about 1e-8; from 1e-7
# some lose digits (3e-13), and at 1e-6 up to 4e-6 (at coverage 0.5): the
# default keeps a hundredfold margin.  A smaller tolerance is always exact:
# the iteration then ends at its rounding floor, a pass or two later.
tol_max <- 1e-10

# All the checks of lnormHdiWidth() and lnormHdi(), reported from `call`.
# `progress` is checked here only when the user gave it; its default, the
# option, is read (and checked, by check_progress_option()) only by calls
# long enough to show a progress bar.
check_arguments <- function(coverage, meanlog, sdlog, tol, progress, progress_given, call,
                            log_scale = FALSE) {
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
  if (!(is_number_vector(tol) && !is.logical(tol) && length(tol) == 1L &&
        !is.na(tol) && tol > 0 && tol <= tol_max)) {
    bad_tol(tol, call)
  }
  if (!is_flag(log_scale)) {
    stop_dravik("`log` must be TRUE or FALSE.", call)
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
  bad_element("`coverage` must lie in [0, 1) and not be missing", coverage,
              is.na(coverage) | coverage < 0 | coverage >= 1, call)
}

# The error for the elements of a double vector x that break a rule (`bad`,
# a logical vector): the rule, the first such element by its position and
# value, and how many there are.
bad_element <- function(rule, x, bad, call) {
  bad <- which(bad)
  i <- bad[1L]
  what <- if (is.nan(x[i])) "NaN" else if (is.na(x[i])) "missing" else format(x[i], digits = 15)
  stop_dravik(sprintf(
    "%s; element %s is %s%s.", rule, format(i, scientific = FALSE), what,
    if (length(bad) > 1L) sprintf(" (%d such elements)", length(bad)) else ""
  ), call)
}

bad_tol <- function(tol, call) {
  if (is_number_vector(tol) && !is.logical(tol) && length(tol) == 1L && !is.na(tol) &&
      tol > tol_max) {
    stop_dravik(sprintf(paste0(
      "`tol` must be at most %s, not %s: it bounds the last Newton move on the ",
      "standardised half-width k, and a larger one leaves widths short of full ",
      "accuracy (a smaller one is always exact)."), format(tol_max), format(tol)), call)
  }
  stop_dravik(sprintf("`tol` must be a single number in (0, %s], not %s.", format(tol_max),
                      describe_number(tol, is_number_vector(tol) && !is.logical(tol))), call)
}

# What a bad value of a single-number argument or option is, for its error:
# its type when that is wrong (`numeric` FALSE), else its length or value.
describe_number <- function(x, numeric) {
  if (!numeric) describe(x) else if (length(x) != 1L) sprintf("of length %d", length(x))
  else format(x)
}

stop_missing <- function(name, call) {
  stop_dravik(sprintf("argument \"%s\" is missing, with no default", name), call)
}
