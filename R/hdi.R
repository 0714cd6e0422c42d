# The user-facing functions lnormHdiWidth() and lnormHdi(), and their
# reference page.  Both are made by hdi_function(), so that their paths are
# written once: a lean path for one element with plain arguments, a lean
# path for short vectors (lean_values(), chunks.R), rvars and distributions
# (draws.R), and the general path, the argument checks (checks.R) and the
# chunk driver (chunks.R).

# The function that returns widths (ends = FALSE) or ends (ends = TRUE).
# The faces of the routine's region (edges.R), tol_max (checks.R) and `ends`
# are written into its body as values when the namespace is built: looked up
# on every call, they cost a single call a tenth of its time.
hdi_function <- function(ends) {
  f <- function(coverage, meanlog = 0, sdlog = 1, tol = 1e-10,
           progress = getOption("dravik.progress", interactive()), log = FALSE) {
    if (missing(coverage)) stop_missing("coverage", sys.call())
    # The lean path of one element with plain arguments, as calls made one
    # element at a time (sapply(), mapply(), rowwise()) give them: each of
    # coverage, meanlog and sdlog a double, integer or logical number
    # without a class, tol a plain double, progress (when given) and log
    # TRUE or FALSE.  It is tested by primitives alone, the classes first,
    # so that no method is called.  Everything else, every error and every
    # warning takes the general path, which gives the same values.  (Inside
    # this function `log` is the argument; log() is still R's function,
    # since a call looks up functions only.)
    if (length(coverage) == 1L && length(meanlog) == 1L && length(sdlog) == 1L &&
        (is.double(coverage) || is.integer(coverage) || is.logical(coverage)) &&
        (is.double(meanlog) || is.integer(meanlog) || is.logical(meanlog)) &&
        (is.double(sdlog) || is.integer(sdlog) || is.logical(sdlog)) &&
        !is.object(coverage) && !is.object(meanlog) && !is.object(sdlog) &&
        (missing(tol) || is.double(tol) && length(tol) == 1L && !is.object(tol) &&
           !is.na(tol) && tol > 0 && tol <= tol_max) &&
        (missing(progress) || is.logical(progress) && length(progress) == 1L &&
           !is.na(progress)) &&
        (missing(log) || is.logical(log) && length(log) == 1L && !is.na(log))) {
      # Integers and logicals as doubles, exactly (x * 1, unlike
      # as.double(), keeps the element's attributes).
      if (is.double(coverage) && is.double(meanlog) && is.double(sdlog)) {
        cv <- coverage
        mu <- meanlog
        s <- sdlog
      } else {
        cv <- coverage * 1
        mu <- meanlog * 1
        s <- sdlog * 1
      }
      lg <- !missing(log) && log
      # An element inside the routine's region (edges.R) goes to the routine
      # as by_coverage() sends it, its ends made by interval_ends()
      # (chunks.R); any other to lean_edge(), which gives NULL where the
      # general path must decide (a missing number makes `inside` NA too).
      # The width takes the attributes of `coverage`, the first argument of
      # full length, as result_attributes() gives them: .C returns the copy
      # of cv that it writes with the attributes cv had.
      if (!is.na(inside <- cv >= box_coverage_min && cv <= box_coverage_max &&
                   s >= box_sdlog_min && s <= box_sdlog_max &&
                   mu >= -box_meanlog_max && mu <= box_meanlog_max &&
                   cv * s >= box_coverage_sdlog_min) && inside) {
        w <- .C(native$fixed_covg, cv, mu, s, 1L, cv, tol)[[5L]]
        if (ends) {
          v <- scalar_interval
          v[] <- interval_ends(w, mu, s, lg)
        } else {
          v <- if (lg) log(w) else w
        }
      } else if (!is.null(v <- lean_edge(cv, mu, s, ends, lg)) && !ends &&
                 !is.null(attributes(cv))) {
        cv[1L] <- v
        v <- cv
      }
      if (!is.null(v)) {
        if (ends && !is.null(names(coverage))) {
          dimnames(v) <- list(names(coverage), c("lower", "upper"))
        }
        return(v)
      }
    } else if (missing(progress) &&
               !is.null(v <- lean_values(coverage, meanlog, sdlog, tol, ends, log))) {
      return(v)
    }
    if ((is.object(coverage) || is.object(meanlog) || is.object(sdlog)) &&
        any_draws(coverage, meanlog, sdlog)) {
      # rvars and distributions (draws.R)
      return(draws_hdi(coverage, meanlog, sdlog, missing(sdlog), tol, progress,
                       !missing(progress), log, ends = ends, sys.call()))
    }
    check_arguments(coverage, meanlog, sdlog, tol, progress, !missing(progress), sys.call(),
                    log)
    hdi_values(coverage, meanlog, sdlog, tol, ends = ends, progress, sys.call(), log)
  }
  body(f) <- do.call(substitute, list(body(f), list(
    ends = ends, tol_max = tol_max, box_coverage_min = box_coverage_min,
    box_coverage_max = box_coverage_max, box_sdlog_min = box_sdlog_min,
    box_sdlog_max = box_sdlog_max, box_meanlog_max = box_meanlog_max,
    box_coverage_sdlog_min = box_coverage_sdlog_min)))
  # Nothing of this frame is left in the body: the function's environment is
  # the namespace, as for any other function of the package, so that every
  # name it looks up (length(), .C, ...) is one environment nearer.
  environment(f) <- environment(hdi_function)
  f
}

#' Highest-density intervals of log-normal distributions
#'
#' `lnormHdiWidth()` returns the width \eqn{U - L} of the highest-density
#' interval \eqn{[L, U]} of the log-normal distribution with parameters
#' `meanlog` and `sdlog`: the shortest interval that holds probability
#' `coverage`. `lnormHdi()` returns the interval itself.
#'
#' @details
#' The two ends of the interval have equal density. For \eqn{\ln X}{log X}
#' normal with mean \eqn{\mu} and standard deviation \eqn{\sigma},
#' \deqn{L = e^{\mu - \sigma^2 - \sigma k}, \qquad U = e^{\mu - \sigma^2 + \sigma k},}{L = exp(mu - sigma^2 - sigma k),  U = exp(mu - sigma^2 + sigma k),}
#' where the half-width \eqn{k \ge 0} solves
#' \eqn{\Phi(k - \sigma) + \Phi(k + \sigma) = 1 + c}{pnorm(k - sigma) + pnorm(k + sigma) = 1 + c}
#' for the coverage \eqn{c}. The interval contains the mode
#' \eqn{e^{\mu - \sigma^2}}{exp(mu - sigma^2)}, and \eqn{L U} is its square.
#' `vignette("dravik")` derives this and shows the functions at work over
#' posterior draws.
#'
#' Each width and end that is a normal double is within a relative error of
#' \eqn{\max(10^{-12}, 16 \cdot 2^{-53} \kappa^*)}{max(1e-12, 16 * 2^-53 * kappa*)}
#' of its exact value, for every finite `meanlog`, every `sdlog`
#' \eqn{\ge 0}{>= 0} and every coverage in \eqn{[0, 1)}, where
#' \eqn{\kappa^*}{kappa*} is its condition number in the three inputs (the
#' coverage counted through the smaller of \eqn{c} and \eqn{1 - c}); a value
#' that overflows is `Inf`, one that underflows 0 or subnormal. Elements
#' with \eqn{0.01 \le c \le 0.99}{0.01 <= c <= 0.99},
#' \eqn{c \sigma \ge 0.004}{c sigma >= 0.004},
#' \eqn{0.004 \le \sigma \le 20}{0.004 <= sigma <= 20} and
#' \eqn{|\mu| \le 300}{|mu| <= 300} go to a compiled bracketed Newton
#' iteration, every other one to exact methods in R. The values are the same
#' bit for bit across compilers and optimisation settings.
#' `vignette("accuracy-speed")`
#' gives the methods, the measured errors and the speed.
#'
#' Long vectors are worked through in chunks of
#' `getOption("dravik.chunk_size", 262144)` elements, so memory stays close
#' to the size of the result; a long call can be interrupted between chunks.
#' A single element costs a few microseconds, so calling the functions once
#' per row ([sapply()], [mapply()], `dplyr::rowwise()`) is cheap. [dravik-package]
#' lists the options.
#'
#' @section Differences from qlnorm():
#' The arguments and the result follow [stats::qlnorm()] (recycling, types,
#' missing values, attributes, S4 numerics), except:
#' * `coverage` must lie in \eqn{[0, 1)}: `NA`, 1 and values outside
#'   \eqn{[0, 1]} are errors, since the coverage is a setting of the call.
#' * An infinite `sdlog` gives `NaN` with the "NaNs produced" warning: no
#'   interval of a given coverage is defined there.
#' * A point mass at infinity (meanlog `Inf` with sdlog 0 or coverage 0) has
#'   the width \eqn{\infty - \infty}{Inf - Inf}, `NaN` with the warning.
#' * `log = TRUE` gives the logarithm of the result, as in
#'   [stats::dlnorm()]; there is no `log.p` or `lower.tail`.
#' * An `integer64` vector (bit64) is an error naming the argument; convert
#'   it with [as.numeric()].
#' * `lnormHdi()` returns a two-column matrix whose rows take only the names
#'   of the first full-length argument.
#'
#' @section Parallel and distributed use:
#' Long calls use the workers of the [future][future::plan] plan that the
#' user has set; dravik never sets one, and with none everything runs in the
#' calling process. The values, their attributes and the warning are bit for
#' bit those of the call in one process. Each worker must run the same
#' dravik as the calling process (the same version and build): a worker
#' with another one ends the call with an error of class `dravik_error`. A
#' slice whose worker is lost, or that outlasts the deadline of the option
#' `dravik.slice_timeout`, is computed again, and the call ends with a
#' warning of class `dravik_warning` that names the lost workers. dravik
#' sends no signal to the session: exchanges are bounded by the plan's own
#' means (free slots, the workers' sockets), and an interrupt or a time limit
#' ends a call as it ends one in one process. Inside a
#' future a call uses the next level of the plan. `vignette("parallel")`
#' describes the plans, their costs, the deadlines and what survives which
#' fault.
#'
#' @section rvar and distribution arguments:
#' Any of `coverage`, `meanlog` and `sdlog` may be an rvar of the posterior
#' package, the others numeric. The result is then an rvar whose draws are
#' bit for bit the values of the numeric call on the draws, of the
#' arguments' broadcast shape (with a trailing dimension `lower`, `upper`
#' for `lnormHdi()`), with the chains of the rvar arguments (one chain, with
#' a warning of class `dravik_warning`, when their numbers differ) and the
#' names of the first argument of full shape. The arguments broadcast as in
#' posterior's arithmetic: a number is the same in every draw, and rvars of
#' more than one draw must have as many draws. A numeric argument is never
#' draws: one whose first dimension is the rvars' number of draws is an
#' error that names [posterior::rvar()].
#'
#' `meanlog` may instead be a vector of log-normal distributions of the
#' distributional package ([distributional::dist_lognormal()]), with `sdlog`
#' left out: the result is that of the numeric call on their parameters,
#' with the vector's names. An element of another family is an error naming
#' its position and family.
#'
#' Neither package is loaded unless such an argument arrives.
#' `vignette("dravik")` shows both, and matrices of draws from brms.
#'
#' @param coverage Numeric vector of coverage probabilities, each in
#'   \eqn{[0, 1)} (`NA` is an error), or an rvar of coverages.
#' @param meanlog,sdlog Numeric vectors: the mean and standard deviation of
#'   the distribution on the log scale, as in [stats::dlnorm()] (integers and
#'   logicals count as numbers). Either may be an rvar, and `meanlog` a
#'   vector of log-normal distributions with `sdlog` left out.
#' @param tol The tolerance of the compiled routine's Newton iteration on
#'   \eqn{k}: a single number in \eqn{(0, 10^{-10}]}{(0, 1e-10]}. The
#'   default is the largest accepted and already gives full accuracy.
#' @param progress `TRUE` to show a progress bar on long calls, `FALSE` never
#'   to show one. Defaults to the option `dravik.progress`, or to
#'   [interactive()] when it is unset.
#' @param log `TRUE` for the natural logarithms of the widths or ends, as
#'   `dlnorm(log = TRUE)` gives the log density, `FALSE` for the values
#'   themselves. The logarithms are computed as such: finite wherever the
#'   logarithm itself is a finite double, however far the value lies beyond
#'   the double range, with an absolute error at most the relative bound
#'   above. They are not the ends of the interval of \eqn{\ln X}{log X}.
#'
#' @return For `lnormHdiWidth()`, a double vector of widths \eqn{U - L}, of
#'   the length of the longest of `coverage`, `meanlog` and `sdlog` (the
#'   others are recycled), with the attributes of the first of them that has
#'   that length, as [stats::qlnorm()] keeps them. `NA` in `meanlog` or
#'   `sdlog` gives `NA`, `NaN` gives `NaN`, and a negative or infinite
#'   `sdlog` gives `NaN` with a warning. The width is 0 for `sdlog` 0,
#'   coverage 0 or meanlog `-Inf`, and `Inf` for meanlog `Inf` (where sdlog and
#'   coverage are positive).
#'
#'   For `lnormHdi()`, a numeric matrix with columns `lower` and `upper` and
#'   one row per element, its rows named like the result of `lnormHdiWidth()`.
#'
#'   With `log = TRUE`, the natural logarithms of these (`-Inf` for a zero
#'   width, with both ends at \eqn{\mu - \sigma^2}{mu - sigma^2}).
#'
#'   With an rvar argument, an rvar whose draws are these values; with a
#'   distribution vector, the values of the call on its parameters.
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
#' @seealso [lnormMixHdi()] for the highest-density region of a mixture of
#'   log-normals, such as a posterior predictive distribution;
#'   [stats::qlnorm()] for the equal-tailed interval.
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
#'
#' # Posterior draws held as rvars, and log-normal distributions
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   mu <- posterior::rvar(cbind(rnorm(4000, 1, 0.1), rnorm(4000, 2, 0.1)), nchains = 4)
#'   sigma <- posterior::rvar(rgamma(4000, 50, 100), nchains = 4)
#'   print(lnormHdiWidth(0.9, mu, sigma))
#'   print(lnormHdi(0.9, mu, sigma))
#' }
#' if (requireNamespace("distributional", quietly = TRUE)) {
#'   lnormHdi(0.9, distributional::dist_lognormal(c(a = 0, b = 1), 0.5))
#' }
#' @export
lnormHdiWidth <- hdi_function(ends = FALSE)

#' @rdname lnormHdiWidth
#' @export
lnormHdi <- hdi_function(ends = TRUE)
