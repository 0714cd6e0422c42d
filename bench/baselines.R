# What a user would write without dravik, for the benchmarks.

# A careful vectorised base-R Newton iteration on the same coverage equation
#   Phi(k - sigma) + Phi(k + sigma) = 1 + c,
# kept inside the bracket [max(0, z - sigma), z + sigma] (bisecting when a
# step would leave it), iterating only on the elements not yet converged.
newton_base_r <- function(coverage, meanlog, sdlog, tol = 1e-10, maxit = 100L) {
  n <- length(sdlog)
  meanlog <- rep_len(meanlog, n)
  a <- 1 + coverage
  z <- qnorm(a / 2)
  lo <- pmax(0, z - sdlog)
  hi <- z + sdlog
  k <- (lo + hi) / 2
  active <- seq_len(n)
  for (it in seq_len(maxit)) {
    s <- sdlog[active]
    t <- k[active]
    g <- pnorm(t - s) + pnorm(t + s) - a
    step <- -g / (dnorm(t - s) + dnorm(t + s))
    below <- g < 0
    lo[active[below]] <- t[below]
    hi[active[!below]] <- t[!below]
    nxt <- t + step
    out <- nxt <= lo[active] | nxt >= hi[active] | !is.finite(nxt)
    nxt[out] <- (lo[active[out]] + hi[active[out]]) / 2
    k[active] <- nxt
    active <- active[abs(nxt - t) >= tol]
    if (!length(active)) break
  }
  exp(meanlog - sdlog^2) * 2 * sinh(sdlog * k)
}

# The generic highest-density-interval function of HDInterval, applied per
# distribution to the quantile function qlnorm().
hdinterval_per_distribution <- function(coverage, meanlog, sdlog) {
  meanlog <- rep_len(meanlog, length(sdlog))
  vapply(seq_along(sdlog), function(i) {
    ends <- HDInterval::hdi(qlnorm, credMass = coverage, meanlog = meanlog[i],
                            sdlog = sdlog[i])
    ends[[2]] - ends[[1]]
  }, double(1))
}
