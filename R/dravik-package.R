#' dravik: highest-density interval widths of log-normal distributions
#'
#' dravik computes the width of the highest-density interval (the shortest
#' interval holding a given probability) of log-normal distributions, for
#' millions of parameter pairs at once: [lnormHdiWidth()] for the widths,
#' [lnormHdi()] for the intervals.
#'
#' The work is done by a compiled routine, `dravikFixedCovg`, which R calls
#' through [.C()] under its symbol name (the library registers no routines).
#' It can be called directly; see `vignette("dravik")` for its arguments.
#'
#' @section Options:
#' \describe{
#'   \item{`dravik.progress`}{Default of the `progress` argument: whether long
#'     calls show a progress bar. Unset, progress bars show in interactive
#'     sessions.}
#'   \item{`dravik.chunk_size`}{Number of elements handed to the compiled
#'     routine at a time: a positive whole number (default 262144; below
#'     100 it is raised to 100).}
#'   \item{`dravik.slice_timeout`}{Seconds a slice of a parallel call may
#'     take from its launch before it is given up and computed again (`Inf`
#'     for no deadline). Under `plan(multisession)` and `plan(cluster)` it
#'     also bounds each exchange with a worker, as the timeout of the
#'     workers' sockets; under multicore, callr and mirai no exchange waits,
#'     and under other backends an exchange waits as the plan lets it (said
#'     once a session). dravik sends no signal to the session. Unset, the
#'     deadline follows the call; see
#'     "Parallel and distributed use" in [lnormHdiWidth()] and
#'     `vignette("parallel")`.}
#' }
#'
#' @keywords internal
#' @useDynLib dravik
#' @importFrom stats dnorm pnorm qnorm
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  native$fixed_covg <- getNativeSymbolInfo("dravikFixedCovg", pkgname)
}
