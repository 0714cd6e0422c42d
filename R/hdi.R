#' Highest-density intervals of log-normal distributions
#'
#' `lnormHdiWidth()` returns the width \eqn{U - L} of the highest-density
#' interval \eqn{[L, U]} of the log-normal distribution with parameters
#' `meanlog` and `sdlog`: the shortest interval that holds probability
#' `coverage`. `lnormHdi()` returns the interval itself.
#'
#' @section The highest-density interval:
#' Of all intervals holding probability \eqn{c}, the highest-density interval
#' is the shortest; its two ends have equal density. For \eqn{\ln X}{log X} normal
#' with mean \eqn{\mu} and standard deviation \eqn{\sigma}, write a point on
#' the log scale as \eqn{\ln x = \mu - \sigma^2 + \sigma u}{log x = mu - sigma^2 + sigma u}.
#' Equal density at the ends means \eqn{u = \pm k}{u = +/- k} for one
#' half-width \eqn{k \ge 0}, so
#' \deqn{L = e^{\mu - \sigma^2 - \sigma k}, \qquad U = e^{\mu - \sigma^2 + \sigma k},}{L = exp(mu - sigma^2 - sigma k),  U = exp(mu - sigma^2 + sigma k),}
#' and \eqn{k} solves the coverage equation
#' \deqn{\Phi(k - \sigma) + \Phi(k + \sigma) = 1 + c,}{Phi(k - sigma) + Phi(k + sigma) = 1 + c,}
#' whose left side rises strictly with \eqn{k}. The width is
#' \deqn{U - L = e^{\mu - \sigma^2} \left(e^{\sigma k} - e^{-\sigma k}\right).}{U - L = exp(mu - sigma^2) (exp(sigma k) - exp(-sigma k)).}
#' The interval always contains the mode \eqn{e^{\mu - \sigma^2}}{exp(mu - sigma^2)}, and
#' \eqn{L U} is the square of the mode. For \eqn{\sigma = 0} the
#' distribution is a point mass and the width is 0.
#'
#' @section Method and accuracy:
#' The compiled routine brackets \eqn{k} in
#' \eqn{[\max(0, z - \sigma), z + \sigma]}{[max(0, z - sigma), z + sigma]}, with
#' \eqn{z = \Phi^{-1}((1 + c)/2)}{z = qnorm((1 + c)/2)}, and solves the coverage equation with a
#' Newton iteration kept inside the bracket (a step that would leave it is
#' replaced by a bisection). It stops when the last move on \eqn{k} is below
#' `tol`, so `tol` bounds the error of the standardised half-width, not of
#' the width.
#'
#' The routine is exact only in everyday use: for coverage \eqn{\ge 0.01}{>= 0.01},
#' coverage \eqn{\times}{x} sdlog \eqn{\ge 0.004}{>= 0.004},
#' \eqn{0.004 \le}{0.004 <=} sdlog \eqn{\le 20}{<= 20} and
#' \eqn{|}{|}meanlog\eqn{| \le 300}{| <= 300}. Outside that region its own
#' arithmetic fails: \eqn{1 + c} drops the digits of a small coverage,
#' \eqn{e^{\sigma k} - e^{-\sigma k}}{exp(sigma k) - exp(-sigma k)} cancels
#' when \eqn{\sigma k} is small, and its two exponential factors overflow or
#' underflow on their own for a large sdlog or meanlog (called directly
#' through [.C()] it gives `Inf`, `NaN` or 0 there). `lnormHdiWidth()` and
#' `lnormHdi()` send the elements inside the region to the routine
#' unchanged and compute every other one in R, vectorised, by methods for
#' its regime: the coverage equation written as
#' \eqn{\Phi(k - \sigma) - \Phi(-k - \sigma) = c}{pnorm(k - sigma) - pnorm(-k - sigma) = c}
#' without forming \eqn{1 + c} (in log space, as a series for small
#' \eqn{k}, or through the upper tails near \eqn{c = 1}), solved by a
#' bracketed Newton iteration in a well-scaled unknown, and the ends and the
#' width built in log space and exponentiated last. For every finite meanlog,
#' every sdlog \eqn{\ge 0}{>= 0} and every coverage in \eqn{[0, 1)} each width and
#' end that is a normal double is then within a relative error of
#' \eqn{\max(10^{-12}, 16 \cdot 2^{-53} \kappa)}{max(1e-12, 16 * 2^-53 * kappa)}
#' of its exact value, where \eqn{\kappa}{kappa} is the condition number of that
#' quantity in the three parameters (the error that rounding the inputs alone
#' causes; large only near coverage 1 and for a very large sdlog or
#' meanlog). A value that overflows is `Inf`, one that underflows 0 or
#' subnormal, and a point mass (sdlog 0) has width 0. `tol` plays no part for
#' the elements computed in R: they are always solved to full accuracy.
#' Within the everyday region the largest error measured against 60-digit
#' references is about a fifth of the bound.
#'
#' Measured against mpmath at 60 digits on 5198 cells over the whole range
#' (coverage 1e-300 to \eqn{1 - 10^{-12}}{1 - 1e-12}, sdlog 1e-12 to 1000,
#' meanlog 0 and meanlog up to \eqn{\pm 720}{+/- 720}; `bench/accuracy.R`),
#' `lnormHdiWidth()` and `lnormHdi()` never fail and stay within the bound
#' everywhere: the worst ratio of error to bound is 0.19 for the width and
#' 0.18 for the ends, and away from coverage 1 the errors are a few units in
#' the last place (at meanlog 0 and coverage up to 0.999, at most 1.1e-13
#' inside the everyday region and 1.9e-13 anywhere). The compiled routine
#' called directly matches them inside the everyday region (they give it
#' those elements unchanged); outside it, it gives `NaN`, `Inf` or 0 for
#' 1885 of the 4806 cells and misses the bound in 1416 more (relative
#' errors up to 0.77). The figure shows the relative error of the width,
#' with the everyday region outlined:
#'
#' ![Relative error of the width: lnormHdiWidth(), the compiled routine and HDInterval](accuracy.png)
#'
#' Results are reproducible bit for bit across compilers and optimisation
#' settings: the library is built without fused multiply-add contraction and
#' without fast-math optimisations, and linked without fast-math start-up
#' code, so loading it leaves the floating-point environment as it was.
#'
#' @section Large inputs:
#' The work is done in chunks of `getOption("dravik.chunk_size", 262144)`
#' elements, so memory stays close to the size of the result (for
#' `lnormHdi()` too) and a long call can be interrupted between chunks. In
#' interactive sessions a call that runs for more than a couple of seconds
#' shows a progress bar (from cli); `progress = FALSE`, or
#' `options(dravik.progress = FALSE)`, turns it off. Both options are read
#' only by calls long enough to use them, so a bad value is an error (naming
#' the option) from the first such call.
#'
#' Small calls take a lean path: a single element costs little more than one
#' call of the compiled routine through [.C()], so calling the functions
#' once per row (with [sapply()], [mapply()] or `dplyr::rowwise()`) is
#' cheap. A vector of coverages is sorted into runs of equal values, one call
#' of the routine per run.
#'
#' @section Parallel and distributed use:
#' Long calls use the workers of the [future][future::plan] plan that the
#' user has set. dravik never sets a plan: with none, with
#' `plan(sequential)`, or without the future package, everything runs in the
#' calling process. Under a plan of several workers, a call longer than one
#' chunk, and long enough to give two workers a slice each (65536 elements
#' at the least; a whole chunk on a cluster of hosts, 2^22 elements for a
#' batch scheduler), is cut into a few large slices, one or a few per
#' worker, and each worker computes its slice chunk by chunk exactly as the
#' call would in one process. A worker receives only its slice of
#' `coverage`, `meanlog` and `sdlog` (an argument of length one travels as
#' that one number) and sends back only its values, so the calling process
#' holds the inputs, the result and the slices in flight, never a copy of
#' the inputs per worker. The values, their names and dimensions, and the
#' "NaNs produced" warning (given once, by the calling process) are bit for
#' bit those of the same call in one process.
#'
#' dravik, in the same version and build, must be installed on every
#' worker: on each host of a cluster, and on the nodes where a batch
#' scheduler runs its jobs. Before it computes anything, each worker checks
#' that its dravik is the calling process's (the version, and a fingerprint
#' of the installed library and R code); a worker with another one ends the
#' call with an error of class `dravik_error` that names it, and none of its
#' values are used: "a parallel worker runs another dravik: the worker node2
#' (PID 4711) runs dravik 0.1.0, this process 0.2.0. None of its values are
#' used. ..." (or "... runs a different build of dravik 0.2.0 (fingerprint
#' ...; this process ...)" when the versions agree). A worker without dravik,
#' and an error in a worker's computation, end the call with "a parallel
#' worker failed: ...".
#'
#' A call survives its workers. Every element depends on its own parameters
#' alone, so a slice can be computed again anywhere, with the same bits. A
#' slice whose worker is lost (the process died or was killed, its
#' connection broke, its batch job was cancelled: the errors of future
#' itself, of class `FutureError`) is launched again, up to two more times,
#' on whichever worker the plan gives it (future restarts lost multisession
#' and cluster workers where it can); a slice the plan cannot take is
#' computed in the calling process. A slice that has not come back by its
#' deadline is given up: cancelled (where the backend can, and where its
#' worker is on this machine: a worker on another host may be cut off from
#' it), its worker given nothing more in this call, and computed again in
#' the same way. The values are still bit for bit those of the call in one
#' process, and the call ends with one warning, of class `dravik_warning`,
#' that names the lost workers and counts the slices computed again: "A
#' parallel worker was lost: node2 (PID 4711) died or lost its connection.
#' 1 of the 16 slices was computed again; the values are those of the call
#' in one process." (its fields `workers`, `recomputed` and `local` are for
#' programs).
#'
#' The deadline is the option `dravik.slice_timeout`: the seconds a slice may
#' take from its launch (`Inf` for none; a bad value is an error naming the
#' option). Unset, it follows the call: 60 s, plus ten times the longer of
#' the slowest slice back so far and the slice's own cost measured in the
#' calling process (on a sample of the call's elements, taken only once a
#' slice is out longer than that). A healthy plan, however slow, returns its
#' slices within a few times its slowest one, and slices differ in cost by a
#' few times at most (the dearest elements cost some four times the everyday
#' ones), so no healthy slice is cut off; a worker that stopped is given up
#' within a minute or two. A batch scheduler's job may wait in its queue for
#' any time before it starts, and the scheduler ends a job at its wall-clock
#' limit: under future.batchtools, slices have no deadline until the call's
#' first slice is back, and then 10 minutes plus ten times the slowest.
#'
#' The wait on the workers catches only future's own errors: an interrupt
#' (Ctrl-C, or Esc in a GUI), the limit of [setTimeLimit()] and any other
#' error end a parallel call at once, as they end a call in one process, and
#' the slices still running are cancelled. Workers of `plan(multicore)` and
#' `plan(multisession)` are interrupted (future then starts a fresh
#' multisession worker in place of an interrupted one, which the next call
#' waits a second or two for). Workers that cannot be interrupted compute
#' their slice to the end, and its values are discarded; the next call waits
#' for such a worker until it is free. One wait is future's own: while future
#' exchanges a message with a multisession or cluster worker (to launch a
#' slice: a first call, and `gc()` unless the plan says `gc = FALSE`; or to
#' take its values back) it waits for the worker without any deadline, so a
#' worker that stops answering at that moment, a small part of each slice's
#' time, holds the call until the connection times out (the `timeout` of
#' `parallelly::makeClusterPSOCK()`, 30 days unless set).
#'
#' `bash dev/cluster/run` builds a cluster of test hosts on this machine and
#' runs the fault scenarios; see its header.
#'
#' `plan(multicore)` (forked processes; not on Windows) ships no data to its
#' workers. `plan(multisession)` and `plan(cluster)` send each worker its
#' slice over a socket: 8 bytes per element for each of `coverage`,
#' `meanlog` and `sdlog` that is longer than one, and 8 bytes per element
#' back (16 for `lnormHdi()`). A batch-scheduler plan gets slices of at
#' least 2^22 elements (some 6 s of work), so that each job is worth its
#' overhead. Inside a future, as in a function that
#' `future.apply::future_lapply()` runs, calls stay in that worker, since
#' future gives nested plans one worker.
#'
#' ```
#' library(future)
#'
#' # All cores of this machine, in background R sessions
#' plan(multisession)
#' w <- lnormHdiWidth(0.95, meanlog = mu, sdlog = sigma)
#'
#' # Other machines, reached by ssh, each with dravik installed;
#' # gc = FALSE saves the gc() that future otherwise runs on a
#' # worker before every future
#' plan(cluster, workers = c("host1", "host2"), gc = FALSE)
#'
#' # Jobs of a Slurm scheduler, at most 20 at a time
#' plan(future.batchtools::batchtools_slurm, workers = 20)
#'
#' plan(sequential)  # back to one process
#' ```
#'
#' @param coverage Numeric vector of coverage probabilities, each in
#'   \eqn{[0, 1)}. `NA` is an error: the coverage is a setting of the call,
#'   not data.
#' @param meanlog,sdlog Numeric vectors: the mean and standard deviation of
#'   the distribution on the log scale, as in [stats::dlnorm()]. Integer and
#'   logical vectors count as numeric (`TRUE` is 1, `NA` is missing).
#' @param tol A single positive number: the tolerance on the last Newton move
#'   of the standardised half-width \eqn{k}.
#' @param progress `TRUE` to show a progress bar on long calls, `FALSE` never
#'   to show one. Defaults to the option `dravik.progress`, or to
#'   [interactive()] when it is unset.
#'
#' @return For `lnormHdiWidth()`, a double vector of widths \eqn{U - L}, of
#'   the length of the longest of `coverage`, `meanlog` and `sdlog` (the
#'   others are recycled), with the attributes of the first of them that has
#'   that length, as [stats::qlnorm()] keeps them (names, dimensions, a
#'   class such as `ts`, and any others). As in R's distribution functions,
#'   `NA` in `meanlog` or `sdlog` gives `NA` and `NaN` gives `NaN` (`NA` when
#'   both occur); a negative or infinite `sdlog` gives `NaN` with a "NaNs
#'   produced" warning. An infinite `meanlog` is allowed: the width is 0 for
#'   `-Inf`, and `Inf` for `Inf` when `sdlog > 0`.
#'
#'   For `lnormHdi()`, a numeric matrix with columns `lower` and `upper` and
#'   one row per element, its rows named like the result of `lnormHdiWidth()`.
#'
#' @references
#' Hyndman, R. J. (1996). Computing and graphing highest density regions.
#' *The American Statistician*, 50(2), 120--126.
#' \doi{10.1080/00031305.1996.10474359}
#'
#' Box, G. E. P. and Tiao, G. C. (1973). *Bayesian Inference in Statistical
#' Analysis*. Addison-Wesley. Section 2.8 (highest posterior density
#' intervals).
#'
#' @seealso [stats::qlnorm()] for the equal-tailed interval.
#'
#' @examples
#' # 95% highest-density interval of the standard log-normal distribution
#' lnormHdiWidth(0.95)
#' lnormHdi(0.95)
#'
#' # Much shorter than the equal-tailed interval of the same coverage
#' diff(qlnorm(c(0.025, 0.975)))
#'
#' # Vectorised over all three parameters, recycled like qlnorm()
#' lnormHdiWidth(c(0.5, 0.9, 0.95), meanlog = 1, sdlog = c(0.5, 1, 2))
#'
#' # Widths over posterior draws of (meanlog, sdlog)
#' draws <- data.frame(mu = rnorm(1e4, 2, 0.1), sigma = rgamma(1e4, 50, 100))
#' summary(lnormHdiWidth(0.9, draws$mu, draws$sigma))
#'
#' # The ends have equal density and hold the coverage
#' ends <- lnormHdi(0.8, meanlog = 0.3, sdlog = 0.7)
#' dlnorm(ends, 0.3, 0.7)
#' diff(plnorm(ends[1, ], 0.3, 0.7))
#' @export
lnormHdiWidth <- function(coverage, meanlog = 0, sdlog = 1, tol = 1e-10,
                          progress = getOption("dravik.progress", interactive())) {
  if (missing(coverage)) stop_missing("coverage", sys.call())
  # The lean path of a single everyday element (calls made one element at a
  # time, through sapply(), mapply() or rowwise(), pay this for every
  # element): plain doubles, valid, and inside the region where the routine
  # is exact, tested with primitives alone.  Everything else, every error
  # and every warning takes the general path, which gives the same widths.
  if (missing(progress) && length(coverage) == 1L && length(meanlog) == 1L &&
      length(sdlog) == 1L && is.double(coverage) && is.double(meanlog) &&
      is.double(sdlog) && is.double(tol) && length(tol) == 1L &&
      is.null(attributes(coverage)) && is.null(attributes(meanlog)) &&
      is.null(attributes(sdlog)) && !is.na(coverage) && !is.na(meanlog) &&
      !is.na(sdlog) && !is.na(tol) && tol > 0 && tol < Inf && coverage < 1 &&
      coverage >= box_coverage_min && sdlog >= box_sdlog_min &&
      sdlog <= box_sdlog_max && meanlog >= -box_meanlog_max &&
      meanlog <= box_meanlog_max && coverage * sdlog >= box_coverage_sdlog_min) {
    return(.C(native$fixed_covg, coverage, meanlog, sdlog, 1L, 0, tol, NAOK = TRUE)[[5L]])
  }
  if (missing(progress) &&
      !is.null(w <- lean_widths(coverage, meanlog, sdlog, tol))) {
    return(w)
  }
  check_arguments(coverage, meanlog, sdlog, tol, progress, !missing(progress), sys.call())
  hdi_values(coverage, meanlog, sdlog, tol, ends = FALSE, progress, sys.call())
}

#' @rdname lnormHdiWidth
#' @export
lnormHdi <- function(coverage, meanlog = 0, sdlog = 1, tol = 1e-10,
                     progress = getOption("dravik.progress", interactive())) {
  if (missing(coverage)) stop_missing("coverage", sys.call())
  check_arguments(coverage, meanlog, sdlog, tol, progress, !missing(progress), sys.call())
  hdi_values(coverage, meanlog, sdlog, tol, ends = TRUE, progress, sys.call())
}
