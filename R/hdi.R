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
#' the width: the relative error of the width is about
#' \eqn{\sigma \coth(\sigma k)}{sigma coth(sigma k)} times the error of \eqn{k}.
#'
#' Rounding limits the accuracy in two places. As `coverage` nears 1 the
#' coverage equation flattens, and \eqn{k} is only determined to about
#' \eqn{10^{-16} / (1 - c)}{1e-16 / (1 - c)}; a smaller `tol` cannot be met, and the
#' iteration then stops where it settles. When \eqn{\sigma k} is tiny
#' (coverage near 0 or \eqn{\sigma} near 0) the width is the difference of
#' two nearly equal exponentials and loses relative accuracy.
#'
#' The two factors of the width are evaluated separately, so the width
#' overflows to `Inf` once \eqn{\sigma k} exceeds about 709.78 (at coverage
#' 0.95, from \eqn{\sigma} of about 26), even where \eqn{U} itself would
#' still be representable, and is `NaN` (with a warning) where in addition
#' \eqn{e^{\mu - \sigma^2}}{exp(mu - sigma^2)} underflows to 0.
#'
#' Results are reproducible bit for bit across compilers and optimisation
#' settings: the library is built without fused multiply-add contraction and
#' without fast-math optimisations.
#'
#' @section Large inputs:
#' The work is done in chunks of `getOption("dravik.chunk_size", 262144)`
#' elements, so memory stays close to the size of the result and a long call
#' can be interrupted between chunks. In interactive sessions a call that
#' runs for more than a couple of seconds shows a progress bar (from cli);
#' `progress = FALSE`, or `options(dravik.progress = FALSE)`, turns it off.
#'
#' @param coverage Numeric vector of coverage probabilities, each in
#'   \eqn{[0, 1)}. `NA` is an error.
#' @param meanlog,sdlog Numeric vectors: the mean and standard deviation of
#'   the distribution on the log scale, as in [stats::dlnorm()].
#' @param tol A single positive number: the tolerance on the last Newton move
#'   of the standardised half-width \eqn{k}.
#' @param progress `TRUE` to show a progress bar on long calls, `FALSE` never
#'   to show one. Defaults to the option `dravik.progress`, or to
#'   [interactive()] when it is unset.
#'
#' @return For `lnormHdiWidth()`, a double vector of widths \eqn{U - L}, of
#'   the length of the longest of `coverage`, `meanlog` and `sdlog` (the
#'   others are recycled), and with the attributes (names, dimensions) of the
#'   first of them that has that length. `NA` or `NaN` in `meanlog` or `sdlog`
#'   gives `NA`; a negative or infinite `sdlog` gives `NaN` with a warning.
#'   An infinite `meanlog` is allowed: the width is 0 for `-Inf`, and `Inf`
#'   for `Inf` when `sdlog > 0`.
#'
#'   For `lnormHdi()`, a numeric matrix with columns `lower` and `upper` and
#'   one row per element, named as the result of `lnormHdiWidth()` would be.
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
  check_arguments(coverage, meanlog, sdlog, tol, progress, sys.call())
  widths(coverage, meanlog, sdlog, tol, progress)
}

#' @rdname lnormHdiWidth
#' @export
lnormHdi <- function(coverage, meanlog = 0, sdlog = 1, tol = 1e-10,
                     progress = getOption("dravik.progress", interactive())) {
  check_arguments(coverage, meanlog, sdlog, tol, progress, sys.call())
  w <- widths(coverage, meanlog, sdlog, tol, progress)
  n <- length(w)
  ends <- interval_ends(w, rep_len(as.double(meanlog), n), rep_len(as.double(sdlog), n))
  matrix(c(ends$lower, ends$upper), ncol = 2L,
         dimnames = list(names(w), c("lower", "upper")))
}

# The ends of the interval from its width w and the mode m = exp(mu - sigma^2):
# L U = m^2 and U - L = w give U = w/2 + sqrt((w/2)^2 + m^2) and L = m^2 / U.
# hypot() (through Mod()) and L = m (m / U) avoid squaring w or m, so neither
# end overflows or underflows while it is representable itself.
interval_ends <- function(w, meanlog, sdlog) {
  mode <- exp(meanlog - sdlog * sdlog)
  half <- w / 2
  upper <- half + Mod(complex(real = half, imaginary = mode))
  lower <- mode * (mode / upper)
  lower[!is.na(upper) & upper == 0] <- 0 # mode and width both 0: a point at 0
  lower[!is.na(mode) & mode == Inf] <- Inf # mu = Inf: all mass at infinity
  lower[is.na(w)] <- w[is.na(w)]
  upper[is.na(w)] <- w[is.na(w)]
  list(lower = lower, upper = upper)
}
