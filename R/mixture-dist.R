# The distribution functions of log-normal mixtures: dlnormMix(),
# plnormMix() and qlnormMix(), the density, distribution function and
# quantile function of sum_s w_s LN(mu_s, sigma_s^2), with R's conventions
# for d/p/q functions.  With posterior draws as the components, they are the
# exact posterior predictive distribution of a log-normal model, so that its
# equal-tailed interval and median are exact.
#
# Data flow: the user's function -> the draws (mix_draws()) and the values
# -> the observations of special kinds (missing or invalid draws, one
# component) -> rows of (observation, value) in chunks -> the kernels of
# mixture-dist-kernels.R, with the atoms (mixture-dist-atoms.R) -> an
# N x K matrix, or a vector for one mixture.

#' The log-normal mixture distribution
#'
#' Density, distribution function and quantile function of the mixture
#' \eqn{\sum_s w_s \mathrm{LN}(\mu_s, \sigma_s^2)}{sum_s w_s LN(mu_s, sigma_s^2)}
#' of log-normal distributions. With posterior draws of a log-normal model's
#' parameters as the components, it is the exact posterior predictive
#' distribution: `qlnormMix(c(0.05, 0.5, 0.95), mu, sigma)` gives the
#' predictive median and the equal-tailed 90% interval of each observation
#' exactly, where `brms::predictive_interval()` samples them.
#'
#' @details
#' The draws are taken as by [lnormMixHdi()]: a vector is one mixture; an
#' S \eqn{\times}{x} N matrix (draws in rows) or an rvar of the posterior
#' package is N mixtures, one per observation (column, or element). `sdlog`
#' is one number, one per draw (a vector of S, or an S \eqn{\times}{x} 1
#' matrix such as `as_draws_matrix(fit)[, "sigma"]`), the shape of
#' `meanlog`, or an rvar. `weights` is `NULL` (equal weights), S weights, or
#' an S \eqn{\times}{x} N matrix of one column per observation (as
#' `weights(loo::psis(...), log = FALSE)` gives them), each column
#' normalised on its own.
#'
#' The functions follow [stats::dlnorm()], [stats::plnorm()] and
#' [stats::qlnorm()]: `log`, `lower.tail` and `log.p` have their meaning
#' there; a probability outside \eqn{[0, 1]} gives `NaN` with the warning
#' "NaNs produced"; a negative `x` or `q` has density and probability 0;
#' `NA` gives `NA`; `qlnormMix(0, ...)` is 0 and `qlnormMix(1, ...)` is
#' `Inf` (even for point masses alone, as `qlnorm(1, 0, 0)`). A mixture of one component (one draw of positive weight) gives
#' the values of the stats functions, bit for bit.
#'
#' @section Computation and accuracy:
#' On the log scale \eqn{y = \log x}{y = log x} the distribution function is
#' the Gaussian mixture \eqn{F(y) = \sum_s w_s \Phi((y - \mu_s)/\sigma_s)}{F(y) = sum_s w_s Phi((y - mu_s)/sigma_s)}.
#' Probabilities are summed as logarithms of the normal tails
#' (`pnorm(log.p = TRUE)`), in the tail that is asked for, and a tail above
#' 1/2 is taken as the complement of the other: no tail is formed by
#' cancellation, so probabilities far below the rounding of 1 (to
#' \eqn{10^{-300}}{1e-300} and beyond, in either tail) keep their digits.
#'
#' A quantile is the root of \eqn{\log T(y) = \log t}{log T(y) = log t}, with
#' \eqn{T} the lower tail for \eqn{p \le 1/2}{p <= 1/2} and the upper tail
#' (target \eqn{1 - p}, exact when given through `lower.tail = FALSE` or
#' `log.p = TRUE`) otherwise. The root lies between the smallest and the
#' largest of the components' quantiles, a bracket kept and shrunk at every
#' step; it is started from the root for about 200 of the draws, and
#' finished by Halley's steps on all of them (with a bisection wherever a
#' step would leave the bracket) until a step is below \eqn{10^{-6}}{1e-6}
#' of the local length scale, beyond which Halley's cubic convergence
#' leaves an error far below the rounding (the rate of the last two steps
#' says when). Measured against mpmath at 50 digits on seven mixtures (one
#' component, two groups, unequal weights and sdlog, a narrow spike among
#' broad draws, 20 posterior draws, meanlog near 300, groups 20 apart;
#' `tests/testthat/fixtures/mixture-quantiles.csv`), for \eqn{p}{p} from
#' \eqn{10^{-300}}{1e-300} to \eqn{1 - 10^{-300}}{1 - 1e-300} (through
#' `lower.tail = FALSE`), the largest error of a quantile on the log scale
#' is \eqn{4 \cdot 10^{-16}}{4e-16} relative. A quantile is as well
#' conditioned as the distribution lets it be: where the density is
#' negligible beside the probability (a flat stretch between groups far
#' apart), rounding \eqn{p}{p} moves it by that rounding over the density.
#' At 4000 draws, 1000 observations at three probabilities take about
#' 1.5 s on one core, two passes over the terms (`bench/mixture-dist.R`).
#'
#' @section Atoms and missing draws:
#' A component of sdlog 0 is a point mass at \eqn{e^\mu}{exp(mu)}, and one
#' of meanlog `-Inf` or `Inf` a point mass at 0 or at infinity, as in the
#' stats functions: its density is `Inf` at the point and 0 elsewhere, and
#' its distribution function steps there (\eqn{F} is right-continuous). The
#' quantile is the left-continuous inverse
#' \eqn{\inf\{x : F(x) \ge p\}}{inf{x : F(x) >= p}}: a probability within the
#' step of an atom gives the atom's point. A missing draw (`NA` or `NaN` in
#' `meanlog` or `sdlog`) of an observation makes its values `NA` (`NaN` when
#' all its missing draws are `NaN`); a negative or infinite sdlog makes them
#' `NaN`, with a warning. Draws of weight 0 drop out first.
#'
#' @param x,q Vector of quantiles.
#' @param p Vector of probabilities.
#' @param meanlog The components' meanlog: a vector of S draws (one
#'   mixture), an S \eqn{\times}{x} N matrix (N mixtures, one per column), or
#'   an rvar.
#' @param sdlog The components' sdlog: one number, one per draw, the shape of
#'   `meanlog`, or an rvar.
#' @param weights `NULL` for equal weights, S non-negative finite weights
#'   not all 0, or an S \eqn{\times}{x} N matrix of them (one column per
#'   observation).
#' @param log,log.p `TRUE` for probabilities or densities given as their
#'   logarithms.
#' @param lower.tail `TRUE` for \eqn{P[X \le x]}{P[X <= x]}, `FALSE` for
#'   \eqn{P[X > x]}{P[X > x]}.
#'
#' @return For one mixture (a vector `meanlog`), a vector of the length of
#'   the first argument, with its attributes (as [stats::qlnorm()]). For N
#'   mixtures, an N \eqn{\times}{x} K matrix, K the length of the first
#'   argument: one row per observation (named as the observations are, when
#'   they have names) and one column per value (named by the values' names).
#'
#' @seealso [lnormMixHdi()] for the highest-density region of the same
#'   mixture; [stats::Lognormal] for one component.
#'
#' @examples
#' # Two groups of draws
#' qlnormMix(c(0.05, 0.5, 0.95), meanlog = c(0, 0, 3, 3), sdlog = 0.3)
#' plnormMix(1, meanlog = c(0, 0, 3, 3), sdlog = 0.3)
#' dlnormMix(c(0.5, 1, 20), meanlog = c(0, 0, 3, 3), sdlog = 0.3)
#'
#' # A posterior predictive: median and 90% equal-tailed interval of each
#' # of three observations, from 1000 draws
#' set.seed(1)
#' mu <- outer(rnorm(1000, 1, 0.05), c(0, 0.5, 1), "+")
#' sigma <- sqrt(1 / rgamma(1000, 50, 50))
#' qlnormMix(c(0.05, 0.5, 0.95), mu, sigma)
#'
#' # A far tail keeps its digits
#' qlnormMix(1e-16, mu[, 1], sigma, lower.tail = FALSE)
#' @name lnormMix
NULL

#' @rdname lnormMix
#' @export
dlnormMix <- function(x, meanlog, sdlog, weights = NULL, log = FALSE) {
  call <- sys.call()
  mixdist_require(x, "x", call, missing(x), missing(meanlog), missing(sdlog))
  if (!is_flag(log)) stop_dravik("`log` must be TRUE or FALSE.", call)
  st <- mixdist_setup(meanlog, sdlog, weights, call)
  xv <- as.double(x)
  y <- suppressWarnings(log(xv))
  neg <- !is.na(xv) & xv < 0
  y[neg] <- -Inf
  out <- mixdist_values(st, length(xv), function(jj, kk) {
    stats::dlnorm(xv[kk], st$mu1[jj], st$sg1[jj], log = log)
  }, function(R, jj, kk) {
    yy <- y[kk]
    v <- rep(-Inf, length(kk))
    fin <- is.finite(yy)
    if (any(fin)) {
      v[fin] <- mixdist_log_density(yy[fin], mixdist_subrows(R, fin)) - yy[fin]
    }
    v[mixdist_atoms_at(st, jj, yy)] <- Inf
    v[neg[kk]] <- -Inf   # below 0, even beside a point mass at 0
    if (log) v else exp(v)
  })
  mixdist_shape(mixdist_missing(out, xv, st, call), x, st)
}

#' @rdname lnormMix
#' @export
plnormMix <- function(q, meanlog, sdlog, weights = NULL, lower.tail = TRUE, log.p = FALSE) {
  call <- sys.call()
  mixdist_require(q, "q", call, missing(q), missing(meanlog), missing(sdlog))
  if (!is_flag(lower.tail)) stop_dravik("`lower.tail` must be TRUE or FALSE.", call)
  if (!is_flag(log.p)) stop_dravik("`log.p` must be TRUE or FALSE.", call)
  st <- mixdist_setup(meanlog, sdlog, weights, call)
  qv <- as.double(q)
  y <- suppressWarnings(log(qv))
  neg <- !is.na(qv) & qv < 0
  out <- mixdist_values(st, length(qv), function(jj, kk) {
    stats::plnorm(qv[kk], st$mu1[jj], st$sg1[jj], lower.tail = lower.tail, log.p = log.p)
  }, function(R, jj, kk) {
    v <- mixdist_log_tail(R, st, jj, ifelse(neg[kk], -Inf, y[kk]), !lower.tail)
    # Below 0 the probability is 0 (an atom at 0 holds only from 0 on).
    v[neg[kk]] <- if (lower.tail) -Inf else 0
    if (log.p) v else exp(v)
  })
  mixdist_shape(mixdist_missing(out, qv, st, call), q, st)
}

#' @rdname lnormMix
#' @export
qlnormMix <- function(p, meanlog, sdlog, weights = NULL, lower.tail = TRUE, log.p = FALSE) {
  call <- sys.call()
  mixdist_require(p, "p", call, missing(p), missing(meanlog), missing(sdlog))
  if (!is_flag(lower.tail)) stop_dravik("`lower.tail` must be TRUE or FALSE.", call)
  if (!is_flag(log.p)) stop_dravik("`log.p` must be TRUE or FALSE.", call)
  st <- mixdist_setup(meanlog, sdlog, weights, call)
  pv <- as.double(p)
  tg <- mixdist_targets(pv, lower.tail, log.p)
  # The values that do not depend on the draws.
  fixed <- c(zero = 0, one = Inf, nan = NaN, na = NA)
  out <- mixdist_values(st, length(pv), function(jj, kk) {
    suppressWarnings(stats::qlnorm(pv[kk], st$mu1[jj], st$sg1[jj], lower.tail = lower.tail,
                                   log.p = log.p))
  }, function(R, jj, kk) {
    v <- unname(fixed[tg$kind[kk]])
    s <- tg$kind[kk] == "solve"
    if (any(s)) {
      v[s] <- exp(mixdist_quantile_chunk(mixdist_subrows(R, s), st, jj[s], tg$lt[kk][s],
                                         tg$upper[kk][s]))
    }
    v
  })
  out <- mixdist_missing(out, pv, st, call)
  if (any(tg$kind == "nan") && any(st$status %in% c("ok", "one"))) {
    warn_dravik("NaNs produced", call)
  }
  mixdist_shape(out, p, st)
}

# ---- the values, their shape and their missing values ------------------------

# The missing arguments, and the first argument: numeric.
mixdist_require <- function(v, name, call, miss_v, miss_mu, miss_sg) {
  if (miss_v) stop_missing(name, call)
  if (miss_mu) stop_missing("meanlog", call)
  if (miss_sg) stop_missing("sdlog", call)
  if (!is_number_vector(v)) {
    stop_dravik(sprintf("`%s` must be numeric, not %s.", name, describe(v)), call)
  }
}

# The N x K matrix of values: single(jj, kk) for the observations of one
# component, kernel(R, jj, kk) for the others, in chunks of rows
# (observation jj, value kk) of about the chunk size in terms.
mixdist_values <- function(st, k, single, kernel) {
  n <- st$n
  out <- matrix(NA_real_, n, k)
  if (!k) return(out)
  one <- which(st$status == "one")
  if (length(one)) {
    jj <- rep(one, k)
    kk <- rep(seq_len(k), each = length(one))
    out[cbind(jj, kk)] <- single(jj, kk)
  }
  ok <- which(st$status == "ok")
  if (length(ok)) {
    step <- max(1L, as.integer(chunk_size() %/% st$s))
    total <- length(ok) * k
    first <- 1
    while (first <= total) {
      last <- min(first + step - 1, total)
      i <- first:last - 1
      jj <- ok[i %% length(ok) + 1]
      kk <- i %/% length(ok) + 1
      out[cbind(jj, kk)] <- kernel(mixdist_rows(st, jj), jj, kk)
      first <- last + 1
    }
  }
  out
}

# The values of observations of missing or invalid draws, and at missing
# values.
mixdist_missing <- function(out, v, st, call) {
  miss <- which(st$status %in% c("na", "nan", "bad"))
  if (length(miss)) {
    out[miss, ] <- ifelse(st$status[miss] == "na", NA_real_, NaN)
  }
  nav <- which(is.na(v))
  if (length(nav)) out[, nav] <- rep(v[nav], each = nrow(out))
  if (any(st$status == "bad")) warn_dravik("NaNs produced", call)
  out
}

# The result: for one mixture, a vector with the attributes of the values
# (as the stats functions give it); else the N x K matrix, its rows named as
# the observations are, its columns as the values.
mixdist_shape <- function(out, v, st) {
  if (st$vector) {
    res <- out[1L, ]
    attributes(res) <- attributes(v)
    return(res)
  }
  dimnames(out) <- if (!is.null(st$rownames) || !is.null(names(v))) {
    list(st$rownames, names(v))
  }
  out
}

# The targets of the quantiles: the kind of each p (na, nan, zero, one,
# solve), the tail it is solved in (upper: the upper tail, for p above 1/2)
# and the log of its target there, each from p exactly as given.
mixdist_targets <- function(p, lower.tail, log.p) {
  kind <- rep("solve", length(p))
  if (log.p) {
    lp <- p
    lq <- log1mexp(pmin(p, 0))
    bad <- !is.na(p) & p > 0
  } else {
    lp <- suppressWarnings(log(p))
    lq <- log1p(-pmin(pmax(p, 0), 1))
    bad <- !is.na(p) & (p < 0 | p > 1)
  }
  if (!lower.tail) {
    tmp <- lp
    lp <- lq
    lq <- tmp
  }
  kind[!is.na(p) & lp == -Inf] <- "zero"
  kind[!is.na(p) & lq == -Inf] <- "one"
  kind[bad] <- "nan"
  kind[is.na(p)] <- "na"
  upper <- !is.na(lp) & lp > -log(2)
  lt <- ifelse(upper, lq, lp)
  list(kind = kind, upper = upper, lt = lt)
}
