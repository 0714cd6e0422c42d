#' dravik: highest-density intervals and regions of log-normal distributions
#'
#' dravik computes highest-density intervals of log-normal distributions
#' (the shortest interval holding a given probability), for millions of
#' parameter pairs at once and exact over the whole range of doubles, and
#' the exact highest-density region of a mixture of log-normals, such as the
#' posterior predictive distribution of a log-normal model over its
#' posterior draws.
#'
#' * [lnormHdiWidth()] gives the widths of the intervals and [lnormHdi()]
#'   their ends, vectorised like [stats::qlnorm()], on either scale, for
#'   numbers, posterior's rvars and distributional's log-normals.
#' * [lnormMixHdi()] gives the region of a mixture: one interval or several,
#'   each with its probability, for one or many observations. The
#'   mixture's density, distribution and quantile functions are
#'   `dlnormMix()`, `plnormMix()` and `qlnormMix()`.
#'
#' Long calls can use the workers of a future plan that the user sets;
#' dravik never sets one.
#'
#' The articles give the depth: `vignette("dravik")`, the interval, its
#' mathematics and a workflow over posterior draws, the posterior
#' predictive regions, and the compiled routine called directly;
#' `vignette("accuracy-speed")`, the methods, the
#' measured accuracy and speed, and the comparison with general tools;
#' `vignette("parallel")`, the plans, their costs and what survives a lost
#' worker.
#'
#' @section Options:
#' \describe{
#'   \item{`dravik.progress`}{Default of the `progress` argument: whether long
#'     calls show a progress bar. Unset, progress bars show in interactive
#'     sessions.}
#'   \item{`dravik.chunk_size`}{Number of elements worked through at a time:
#'     a positive whole number (default 262144; below 100 it is raised to
#'     100). Memory stays close to the size of the result.}
#'   \item{`dravik.slice_timeout`}{Seconds a slice of a parallel call may
#'     take from its launch before it is given up and computed again (`Inf`
#'     for no deadline). Under `plan(multisession)` and `plan(cluster)` it
#'     also bounds each exchange with a worker, as the timeout of the
#'     workers' sockets; under multicore, callr and mirai no exchange waits,
#'     and under other backends an exchange waits as the plan lets it (said
#'     once a session). dravik sends no signal to the session. Unset, the
#'     deadline follows the call; see
#'     `vignette("parallel")`.}
#' }
#' A bad value of an option is an error, naming it, from the first call that
#' reads it.
#'
#' @keywords internal
#' @useDynLib dravik
#' @importFrom stats dnorm pnorm qnorm
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  native$fixed_covg <- getNativeSymbolInfo("dravikFixedCovg", pkgname)
}
