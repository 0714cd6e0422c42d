# The mixture's quantile function at the size of a regression's posterior
# predictive: 1000 new observations x 4000 draws x 3 probabilities (the
# median and the equal-tailed 90% interval), on one core, with the time of
# plnormMix() and dlnormMix() at the same size for comparison.
# Run from the package root: Rscript bench/mixture-dist.R (after installing).
suppressPackageStartupMessages(library(dravik))
set.seed(2027)
S <- 4000
N <- 1000
x <- seq(0, 1, length.out = N)
beta <- cbind(rnorm(S, 1, 0.05), rnorm(S, 0.5, 0.08))
mu <- beta[, 1] + outer(beta[, 2], x)
sigma <- sqrt(1 / rgamma(S, 30, 30 * 0.4^2))
p <- c(0.05, 0.5, 0.95)
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
time <- function(expr, reps = 3) {
  e <- substitute(expr)
  min(vapply(seq_len(reps), function(i) system.time(eval(e, globalenv()))[["elapsed"]], 0))
}
tq <- time(q <- qlnormMix(p, mu, sigma))
tp <- time(plnormMix(c(1, 2, 4), mu, sigma), reps = 1)
td <- time(dlnormMix(c(1, 2, 4), mu, sigma), reps = 1)
# p -> q -> p for the three probabilities (a check, not timed).
back <- vapply(1:3, function(k) {
  max(abs(diag(plnormMix(q[1:50, k], mu[, 1:50], sigma)) - p[k]) / p[k])
}, 0)
cat(sprintf("commit %s, %d observations x %d draws x %d probabilities, one core\n",
            commit, N, S, length(p)))
cat(sprintf("qlnormMix(): %.2f s (best of 3)\n", tq))
cat(sprintf("plnormMix() at 3 values: %.2f s; dlnormMix(): %.2f s\n", tp, td))
cat(sprintf("p -> q -> p, largest relative error: %.1e\n", max(back)))
