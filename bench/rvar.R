# rvar arguments against the numeric call on their draws, at 4000 draws of
# 500 elements (2 * 10^6 values): the overhead of taking the draws out,
# broadcasting them and building the result rvar (the goal: within 1.1
# times the numeric call).  Cases: meanlog and sdlog rvars of the full
# shape, for lnormHdiWidth() and lnormHdi(); a numeric sdlog vector beside
# a meanlog rvar (against the numeric call on the draws and the sdlogs
# repeated per draw); a scalar rvar beside a numeric vector of 500
# coverages.  Each case runs in alternating rounds (every round times each
# contender once, in a fresh random order), so that the load of the machine
# falls on both alike; medians over the rounds, in milliseconds, and the
# median of the ratios of the rounds.  Single process, no future plan.
# Then a vector of distributional's log-normal distributions as meanlog, at
# 10^3, 10^4 and 10^5 elements, against the numeric call on their
# parameters, and what parameters() alone costs at 10^5.  The goal at 10^5:
# keep 2.83 times the numeric call or better.  (An earlier goal of 1.5 times
# is retired: checking each element's class and reading its two fields once
# cost 1.97 times the numeric call in R alone.)
suppressPackageStartupMessages({
  library(dravik)
  library(posterior)
})
options(dravik.progress = FALSE)
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
rounds <- as.integer(Sys.getenv("DRAVIK_BENCH_ROUNDS", "15"))

# The medians of the two contenders' times, and the median over the rounds
# of the ratio of their times in the same round (which a change of the
# machine's load between rounds does not move).
alternating <- function(calls, rounds, env = parent.frame()) {
  fs <- lapply(calls, function(e) eval(call("function", NULL, e), env))
  tm <- matrix(NA_real_, rounds, length(fs))
  for (r in seq_len(rounds)) {
    for (j in sample(length(fs))) {
      gc(full = FALSE)
      t0 <- bench::hires_time()
      fs[[j]]()
      tm[r, j] <- bench::hires_time() - t0
    }
  }
  c(setNames(apply(tm, 2, stats::median) * 1e3, names(calls)),
    ratio = stats::median(tm[, 1] / tm[, 2]))
}

set.seed(11)
ndraws <- 4000
n <- 500
mu <- rvar(array(rnorm(ndraws * n, 1, 0.3), c(ndraws, n)), nchains = 4)
sigma <- rvar(array(rgamma(ndraws * n, 40, 40), c(ndraws, n)), nchains = 4)
s_num <- runif(n, 0.5, 1.5)
one <- rvar(rnorm(ndraws, 1, 0.3), nchains = 4)
cover <- runif(n, 0.5, 0.99)
dm <- draws_of(mu)
ds <- draws_of(sigma)
s_each <- rep(s_num, each = ndraws)
cover_each <- rep(cover, each = ndraws)
do <- draws_of(one)

# The values are those of the numeric calls, bit for bit.
stopifnot(
  identical(draws_of(lnormHdiWidth(0.9, mu, sigma)), lnormHdiWidth(0.9, dm, ds)),
  identical(as.vector(draws_of(lnormHdi(0.9, mu, sigma))), as.vector(lnormHdi(0.9, dm, ds))),
  identical(as.vector(draws_of(lnormHdiWidth(0.9, mu, s_num))),
            as.vector(lnormHdiWidth(0.9, dm, s_each))),
  identical(as.vector(draws_of(lnormHdiWidth(cover, one))),
            lnormHdiWidth(cover_each, rep(as.vector(do), n)))
)

cases <- list(
  `lnormHdiWidth, two rvars` = alist(
    rvar = lnormHdiWidth(0.9, mu, sigma),
    numeric = lnormHdiWidth(0.9, dm, ds)),
  `lnormHdi, two rvars` = alist(
    rvar = lnormHdi(0.9, mu, sigma),
    numeric = lnormHdi(0.9, dm, ds)),
  `lnormHdiWidth, rvar and numeric sdlog` = alist(
    rvar = lnormHdiWidth(0.9, mu, s_num),
    numeric = lnormHdiWidth(0.9, dm, s_each)),
  `lnormHdiWidth, scalar rvar and 500 coverages` = alist(
    rvar = lnormHdiWidth(cover, one),
    numeric = lnormHdiWidth(cover_each, do))
)
res <- do.call(rbind, lapply(names(cases), function(k) {
  t <- alternating(cases[[k]], rounds)
  data.frame(case = k, rvar_ms = t[["rvar"]], numeric_ms = t[["numeric"]],
             ratio = t[["ratio"]])
}))
write.csv(res, file.path(out_dir, "rvar.csv"), row.names = FALSE)
cat(sprintf("\nrvar arguments, %d draws x %d elements (medians of %d alternating rounds)\n",
            ndraws, n, rounds))
fmt <- res
fmt$rvar_ms <- sprintf("%.1f", fmt$rvar_ms)
fmt$numeric_ms <- sprintf("%.1f", fmt$numeric_ms)
fmt$ratio <- sprintf("%.3f", fmt$ratio)
print(fmt, row.names = FALSE, right = FALSE)
cat(sprintf("\nworst rvar / numeric: %.3f (goal 1.1)\n", max(res$ratio)))

# Distribution vectors.  Their values are those of the numeric call on
# parameters(), bit for bit.
suppressPackageStartupMessages(library(distributional))
dist_rounds <- as.integer(Sys.getenv("DRAVIK_BENCH_ROUNDS", "15"))
dist <- do.call(rbind, lapply(c(1e3, 1e4, 1e5), function(m) {
  mu_m <- rnorm(m, 1, 0.3)
  s_m <- rgamma(m, 40, 40)
  d <- dist_lognormal(mu_m, s_m)
  stopifnot(identical(lnormHdiWidth(0.9, d), lnormHdiWidth(0.9, mu_m, s_m)))
  t <- alternating(alist(rvar = lnormHdiWidth(0.9, d), numeric = lnormHdiWidth(0.9, mu_m, s_m)),
                   dist_rounds)
  data.frame(case = sprintf("lnormHdiWidth, %g log-normal distributions", m),
             rvar_ms = t[["rvar"]], numeric_ms = t[["numeric"]], ratio = t[["ratio"]])
}))
d5 <- dist_lognormal(rnorm(1e5, 1, 0.3), rgamma(1e5, 40, 40))
p <- distributional::parameters(d5)
stopifnot(identical(lnormHdiWidth(0.9, d5), lnormHdiWidth(0.9, p$mu, p$sigma)))
parameters_ms <- stats::median(replicate(3, system.time(distributional::parameters(d5))[["elapsed"]])) *
  1e3
names(dist)[2] <- "distribution_ms"
write.csv(dist, file.path(out_dir, "rvar-distributions.csv"), row.names = FALSE)
cat(sprintf("\nlog-normal distributions as meanlog (medians of %d alternating rounds)\n",
            dist_rounds))
fmt <- dist
fmt$distribution_ms <- sprintf("%.1f", fmt$distribution_ms)
fmt$numeric_ms <- sprintf("%.1f", fmt$numeric_ms)
fmt$ratio <- sprintf("%.2f", fmt$ratio)
print(fmt, row.names = FALSE, right = FALSE)
cat(sprintf(paste0("\nat 1e5: distribution / numeric %.2f (goal: 2.83 or better, %s); ",
                   "parameters() alone %.0f ms, %.0f times the numeric call\n"),
            dist$ratio[3], if (dist$ratio[3] <= 2.83) "met" else "NOT met", parameters_ms,
            parameters_ms / dist$numeric_ms[3]))
