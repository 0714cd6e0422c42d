# lnormMixHdi() on posterior predictive mixtures, beside what a user does
# today: ggdist::hdi() (a bounded kernel density on 4096 points) and
# HDInterval::hdi() (the shortest window) on sampled predictive draws, and
# the equal-tailed interval of the draws (predictive_interval()-style).
#
#   Rscript bench/mixture.R        (from the package root; bench/run does it)
#
# The cases, all on one core:
#   - regression: a conjugate log-normal regression's posterior, S = 4000
#     draws of (alpha, beta, sigma), predictive for 1000 observations
#     (meanlog alpha + beta x_i, one sdlog per draw): the whole 1000 x 4000
#     call, its time and its peak memory (goal: at most 5 s); then 100 of
#     the observations beside the baselines on 4000 predictive draws each
#     (one per posterior draw), timed in alternating rounds, with the
#     baselines' errors against the exact region (goal: lnormMixHdi() at
#     least 5 times faster an observation than ggdist::hdi());
#   - two groups: the same with the draws in two groups (a predictive of
#     two separated modes, two intervals), 50 observations (goal: at most
#     50 ms an observation);
#   - every coverage from 0.3 to 0.99: the whole 1000 x 4000 call (goal:
#     at most 2 s each) and 100 observations beside ggdist::hdi() in the
#     same run (goal: at least 5 times faster an observation); two
#     clusters at 0.5 and 0.9 (goal: 10 ms an observation); a new group
#     level of many intervals (goal: 0.5 s at S = 4000); tiny sdlog at
#     several S; S = 10^6 for one observation (goal: 2 s and 300 MB);
#     printed with the commit measured, and written to
#     build/bench/mixture-coverage.csv;
#   - the article's two predictives (river lengths; eruption durations of
#     Old Faithful pooled over two groups), as in vignettes/dravik.Rmd,
#     with the baselines on 200 independent samples of predictive draws
#     each: the spread of their errors, for the article to show without
#     running them.
# The errors of a baseline: the relative error of the lowest and the highest
# end of its region against the exact ones, the mixture's probability of its
# region (its true coverage), and how often its number of intervals is not
# the exact one.
#
# Writes build/bench/mixture.csv and vignettes/bench/mixture.csv (the speed
# and accuracy rows), and vignettes/bench/mixture-article.csv (the article's
# baselines).  Needs dravik, bench and ggdist (HDInterval where installed).
suppressPackageStartupMessages(library(dravik))
for (pkg in c("bench", "ggdist")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("bench/mixture.R needs the package ", pkg)
}
has_hdinterval <- requireNamespace("HDInterval", quietly = TRUE)
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/vignette-table.R")
coverage <- 0.95
S <- 4000
# The machine's load when the run starts (other processes slow every timing).
load_start <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) NA)

# ---- The posterior: a conjugate log-normal regression -------------------------
# ln y_j = alpha + beta x_j + e_j, e_j ~ N(0, sigma^2), on 60 simulated
# observations, under the reference prior p(alpha, beta, sigma^2) ~ 1/sigma^2:
# sigma^2 ~ (n - 2) s^2 / chi^2_{n-2}, (alpha, beta) | sigma^2 ~
# N(b_hat, sigma^2 (X'X)^-1).
set.seed(20261225)
n_data <- 60
x_data <- runif(n_data, -2, 2)
X <- cbind(1, x_data)
ly <- drop(X %*% c(1, 0.4)) + rnorm(n_data, 0, 0.6)
b_hat <- solve(crossprod(X), crossprod(X, ly))
s2 <- sum((ly - X %*% b_hat)^2) / (n_data - 2)
sigma <- sqrt((n_data - 2) * s2 / rchisq(S, n_data - 2))
coef <- t(drop(b_hat) + t(chol(solve(crossprod(X)))) %*% matrix(rnorm(2 * S), 2)) * sigma
x_new <- seq(-2, 2, length.out = 1000)
meanlog <- outer(coef[, 1], rep(1, length(x_new))) + outer(coef[, 2], x_new)

# ---- Helpers -------------------------------------------------------------------
elapsed <- function(expr) {
  start <- bench::hires_time()
  force(expr)
  as.numeric(bench::hires_time() - start)
}
# The mixture's probability of a region (a two-column matrix of intervals).
region_mass <- function(ends, meanlog, sdlog, weights = NULL) {
  w <- if (is.null(weights)) rep(1 / length(meanlog), length(meanlog)) else weights / sum(weights)
  sum(vapply(seq_len(nrow(ends)), function(j)
    sum(w * (plnorm(ends[j, 2], meanlog, sdlog) - plnorm(ends[j, 1], meanlog, sdlog))), 0))
}
# The baselines: each takes predictive draws and returns a matrix of intervals.
baselines <- list(
  `ggdist::hdi()` = function(y) ggdist::hdi(y, .width = coverage),
  `HDInterval::hdi()` = if (has_hdinterval) function(y) {
    e <- HDInterval::hdi(y, credMass = coverage)
    matrix(c(e[[1]], e[[2]]), 1)
  },
  `equal-tailed` = function(y) matrix(quantile(y, c(1 - coverage, 1 + coverage) / 2, names = FALSE), 1))
baselines <- Filter(Negate(is.null), baselines)
# Errors of the regions of one baseline over observations (a list of
# matrices) against the exact region (lnormMixHdi()'s data frame).
errors <- function(regions, exact, meanlog, sdlog, weights = NULL) {
  obs <- seq_along(regions)
  lo <- vapply(obs, function(i) min(regions[[i]][, 1]) / min(exact$lower[exact$element == i]) - 1, 0)
  hi <- vapply(obs, function(i) max(regions[[i]][, 2]) / max(exact$upper[exact$element == i]) - 1, 0)
  mass <- vapply(obs, function(i) {
    sd_i <- if (is.matrix(sdlog)) sdlog[, i] else sdlog
    region_mass(regions[[i]], meanlog[, i], sd_i, weights)
  }, 0)
  wrong <- vapply(obs, function(i) nrow(regions[[i]]) != sum(exact$element == i), NA)
  data.frame(lower_rms = sqrt(mean(lo^2)), upper_rms = sqrt(mean(hi^2)),
             coverage_min = min(mass), coverage_max = max(mass), wrong_count = sum(wrong),
             observations = length(obs))
}
predictive <- function(meanlog, sdlog) {
  sdlog <- if (is.matrix(sdlog)) sdlog else matrix(sdlog, nrow(meanlog), ncol(meanlog))
  matrix(rlnorm(length(meanlog), meanlog, sdlog), nrow(meanlog))
}

# ---- The whole call: 1000 observations x 4000 draws ------------------------------
invisible(lnormMixHdi(coverage, meanlog[, 1:5], sigma))  # warm up
full_times <- vapply(1:3, function(r) elapsed(lnormMixHdi(coverage, meanlog, sigma)), 0)
# Peak memory: R's heap high-water mark above what is allocated before the
# call, at a quarter of the observations and at all of them (working in
# chunks of observations, it should not grow with their number).
peak <- function(m) {
  base <- sum(gc(reset = TRUE)[, 2])
  fit <- lnormMixHdi(coverage, m, sigma)
  list(fit = fit, MB = sum(gc()[, 6]) - base)
}
quarter_MB <- peak(meanlog[, seq_len(ncol(meanlog) / 4)])$MB
got <- peak(meanlog)
full <- got$fit
peak_MB <- got$MB
input_MB <- as.numeric(object.size(meanlog)) / 2^20
rows <- list(data.frame(
  case = "regression, a quarter", contender = "lnormMixHdi()", observations = ncol(meanlog) / 4,
  seconds = NA, ms_per_observation = NA, ratio = NA, peak_MB = quarter_MB, input_MB = input_MB / 4,
  lower_rms = 0, upper_rms = 0, coverage_min = NA, coverage_max = NA, wrong_count = 0,
  intervals = NA), data.frame(
  case = "regression", contender = "lnormMixHdi()", observations = ncol(meanlog),
  seconds = median(full_times), ms_per_observation = 1e3 * median(full_times) / ncol(meanlog),
  ratio = NA, peak_MB = peak_MB, input_MB = input_MB, lower_rms = 0, upper_rms = 0,
  coverage_min = NA, coverage_max = NA, wrong_count = 0, intervals = max(table(full$element))))

# ---- 100 observations beside the baselines -------------------------------------------
beside <- function(case, meanlog, sdlog, rounds) {
  pred <- predictive(meanlog, sdlog)
  obs <- seq_len(ncol(meanlog))
  exact <- lnormMixHdi(coverage, meanlog, sdlog)
  run <- c(list(`lnormMixHdi()` = function() lnormMixHdi(coverage, meanlog, sdlog)),
           lapply(baselines, function(f) function() lapply(obs, function(i) f(pred[, i]))))
  times <- setNames(vector("list", length(run)), names(run))
  regions <- list()
  for (r in seq_len(rounds)) {
    for (name in sample(names(run))) {
      start <- bench::hires_time()
      got <- run[[name]]()
      times[[name]] <- c(times[[name]], as.numeric(bench::hires_time() - start))
      regions[[name]] <- got
    }
  }
  med <- vapply(times, median, 0)
  do.call(rbind, lapply(names(run), function(name) {
    err <- if (name == "lnormMixHdi()") {
      data.frame(lower_rms = 0, upper_rms = 0, coverage_min = NA, coverage_max = NA,
                 wrong_count = 0, observations = length(obs))
    } else {
      errors(regions[[name]], exact, meanlog, sdlog)
    }
    nint <- if (name == "lnormMixHdi()") max(table(exact$element)) else
      max(vapply(regions[[name]], nrow, 0L))
    cbind(data.frame(case = case, contender = name, seconds = med[[name]],
                     ms_per_observation = 1e3 * med[[name]] / length(obs),
                     ratio = med[[name]] / med[["lnormMixHdi()"]], peak_MB = NA, input_MB = NA,
                     intervals = nint),
          err)
  }))
}
sub <- round(seq(1, ncol(meanlog), length.out = 100))
rows[[length(rows) + 1]] <- beside("regression, 100 observations", meanlog[, sub], sigma, rounds = 5)

# ---- Two groups of draws: two intervals -------------------------------------------------
# The draws of a two-component posterior (say a group indicator that the
# data leave open): half the draws 2.5 higher on the log scale, with a
# smaller sdlog, so that the predictive has two separated modes.
group <- rep(c(0, 2.5), each = S / 2)
meanlog2 <- meanlog[, round(seq(1, ncol(meanlog), length.out = 50))] + group
sigma2 <- sigma * 0.4
rows[[length(rows) + 1]] <- beside("two groups, 50 observations", meanlog2, sigma2, rounds = 3)

table_rows <- do.call(rbind, lapply(rows, function(r) r[, c(
  "case", "contender", "observations", "seconds", "ms_per_observation", "ratio", "peak_MB",
  "input_MB", "intervals", "lower_rms", "upper_rms", "coverage_min", "coverage_max",
  "wrong_count")]))

# ---- Every coverage, and the other shapes a modeller meets -----------------------
# The whole 1000 x 4000 call at each coverage (median of 3), and 100 of the
# observations beside ggdist::hdi() on 4000 predictive draws each, in
# alternating rounds in this run (ms an observation: each over 100).
coverages <- c(0.3, 0.5, 0.66, 0.8, 0.9, 0.99)
sub100 <- round(seq(1, ncol(meanlog), length.out = 100))
pred100 <- predictive(meanlog[, sub100], sigma)
cov_table <- do.call(rbind, lapply(coverages, function(cv) {
  whole <- median(vapply(1:3, function(r) elapsed(lnormMixHdi(cv, meanlog, sigma)), 0))
  t_d <- t_g <- double(0)
  for (r in 1:3) {
    t_d <- c(t_d, elapsed(lnormMixHdi(cv, meanlog[, sub100], sigma)))
    t_g <- c(t_g, elapsed(lapply(seq_along(sub100), function(i) ggdist::hdi(pred100[, i], .width = cv))))
  }
  data.frame(coverage = cv, whole_seconds = whole, dravik_ms = 10 * median(t_d),
             ggdist_ms = 10 * median(t_g), ggdist_over_dravik = median(t_g) / median(t_d))
}))
# Two clusters of draws (the two groups above), at 0.5 and 0.9.
two_ms <- vapply(c(0.5, 0.9), function(cv) {
  1e3 * median(vapply(1:3, function(r) elapsed(lnormMixHdi(cv, meanlog2, sigma2)), 0)) / ncol(meanlog2)
}, 0)
# A new group level (brms's sample_new_levels = "gaussian"): meanlog
# a_s + tau_s z_s with a group sd tau_s near 1 and z_s ~ N(0, 1) new for the
# level, sigma 0.02: S = 4000 draws few against their spread of 1, whose
# region falls into many intervals.
new_level <- do.call(rbind, lapply(1:3, function(seed) {
  set.seed(seed)
  m <- rnorm(S, 1, 0.05) + rgamma(S, 40, 40) * rnorm(S)
  t <- elapsed(r <- lnormMixHdi(0.9, m, 0.02))
  data.frame(seed = seed, seconds = t, intervals = nrow(r))
}))
# Tiny sdlog: S components of sdlog 1e-10 and meanlog N(1, 1).
tiny <- do.call(rbind, lapply(c(50, 100, 200, 400, 4000), function(s) {
  set.seed(s)
  m <- rnorm(s, 1, 1)
  t <- elapsed(r <- lnormMixHdi(0.9, m, 1e-10))
  data.frame(S = s, seconds = t, intervals = nrow(r), nan = sum(is.nan(r$lower)))
}))
# A million draws of the regression's posterior for one observation (x = 0),
# its time and R's heap high-water mark above the input.
set.seed(1e6)
S6 <- 1e6
sigma6 <- sqrt((n_data - 2) * s2 / rchisq(S6, n_data - 2))
alpha6 <- b_hat[1] + sigma6 * rnorm(S6) * sqrt(solve(crossprod(X))[1, 1])
invisible(gc(reset = TRUE))
base6 <- sum(gc()[, 2])
t6 <- elapsed(r6 <- lnormMixHdi(0.9, alpha6, sigma6))
mb6 <- sum(gc()[, 6]) - base6
cat(sprintf("\nCommit measured: %s; load average at the start %s (%d cores)\n", bench_commit(),
            load_start, parallel::detectCores()))
cat("\nRegression, 1000 observations x 4000 draws, one core; ggdist::hdi() on 4000 predictive draws",
    "\nbeside lnormMixHdi() on 100 of the observations, alternating rounds:\n")
print(data.frame(coverage = cov_table$coverage,
                 `whole call (s)` = sprintf("%.2f", cov_table$whole_seconds),
                 `dravik ms/obs` = sprintf("%.2f", cov_table$dravik_ms),
                 `ggdist ms/obs` = sprintf("%.2f", cov_table$ggdist_ms),
                 `ggdist / dravik` = sprintf("%.1fx", cov_table$ggdist_over_dravik),
                 check.names = FALSE), row.names = FALSE, right = FALSE)
cat(sprintf("(goals: whole call <= 2 s; ggdist / dravik >= 5x)\n"))
cat(sprintf("Two clusters: %.1f ms an observation at 0.5, %.1f ms at 0.9 (goal <= 10 ms)\n",
            two_ms[1], two_ms[2]))
cat(sprintf("New group level, S = 4000, sigma 0.02, coverage 0.9: %s (goal <= 0.5 s)\n",
            paste(sprintf("%.2f s (%d intervals)", new_level$seconds, new_level$intervals),
                  collapse = ", ")))
cat(sprintf("Tiny sdlog (1e-10), coverage 0.9: %s\n",
            paste(sprintf("S = %d: %.3f s, %d intervals, %d NaN", tiny$S, tiny$seconds,
                          tiny$intervals, tiny$nan), collapse = "; ")))
cat(sprintf("S = 10^6, one observation, coverage 0.9: %.2f s, %.0f MB above the input (goal <= 2 s, 300 MB)\n",
            t6, mb6))
write.csv(cov_table, file.path(out_dir, "mixture-coverage.csv"), row.names = FALSE)

# ---- The article's predictives ------------------------------------------------------------
# As in vignettes/dravik.Rmd (the same priors, seeds and calls): the
# conjugate normal-inverse-gamma posterior of a log-normal model of the
# lengths of rivers, and the predictive of an eruption of Old Faithful,
# pooled over short and long eruptions (a log-normal for each, the share of
# long ones Beta-distributed), as a mixture of 2 S components with weights.
article_draws <- function() {
  # S draws of (meanlog, sdlog) from the normal-inverse-gamma posterior of
  # a log-normal model of y: ln y ~ N(mu, sigma^2), mu | sigma^2 ~
  # N(m0, sigma^2 / k0), sigma^2 ~ Inv-Gamma(a0, b0).
  nig_draws <- function(y, m0, k0, a0, b0, S = 4000) {
    x <- log(y); n <- length(x)
    kn <- k0 + n; mn <- (k0 * m0 + n * mean(x)) / kn; an <- a0 + n / 2
    bn <- b0 + sum((x - mean(x))^2) / 2 + k0 * n * (mean(x) - m0)^2 / (2 * kn)
    sigma2 <- 1 / rgamma(S, an, bn)
    list(meanlog = rnorm(S, mn, sqrt(sigma2 / kn)), sdlog = sqrt(sigma2))
  }
  set.seed(42)
  riv <- nig_draws(rivers, m0 = log(500), k0 = 1, a0 = 1, b0 = 0.5)
  # Old Faithful: eruptions shorter and longer than 3 minutes, each group
  # log-normal, the share of long ones Beta(1 + long, 1 + short).
  e <- faithful$eruptions
  set.seed(43)
  short <- nig_draws(e[e < 3], m0 = log(3), k0 = 1, a0 = 1, b0 = 0.01)
  long <- nig_draws(e[e >= 3], m0 = log(3), k0 = 1, a0 = 1, b0 = 0.01)
  share <- rbeta(4000, 1 + sum(e >= 3), 1 + sum(e < 3))
  list(rivers = c(riv, list(weights = NULL, coverage = 0.9)),
       faithful = list(meanlog = c(short$meanlog, long$meanlog), sdlog = c(short$sdlog, long$sdlog),
                       weights = c(1 - share, share), coverage = 0.9))
}
art <- article_draws()
art_rows <- list()
set.seed(7)
for (case in names(art)) {
  a <- art[[case]]
  exact <- lnormMixHdi(a$coverage, a$meanlog, a$sdlog, weights = a$weights)
  w <- if (is.null(a$weights)) rep(1, length(a$meanlog)) else a$weights
  # One predictive draw per posterior draw: a component picked by its
  # weight for each of the 4000 predictive draws.
  for (name in c("ggdist::hdi()", if (has_hdinterval) "HDInterval::hdi()")) {
    f <- switch(name, `ggdist::hdi()` = function(y) ggdist::hdi(y, .width = a$coverage),
                `HDInterval::hdi()` = function(y) {
                  e <- HDInterval::hdi(y, credMass = a$coverage); matrix(c(e[[1]], e[[2]]), 1)
                })
    reps <- lapply(1:200, function(r) {
      k <- sample.int(length(w), 4000, replace = TRUE, prob = w)
      f(rlnorm(4000, a$meanlog[k], a$sdlog[k]))
    })
    lo <- vapply(reps, function(e) min(e[, 1]), 0) / min(exact$lower) - 1
    hi <- vapply(reps, function(e) max(e[, 2]), 0) / max(exact$upper) - 1
    mass <- vapply(reps, region_mass, 0, a$meanlog, a$sdlog, a$weights)
    nint <- vapply(reps, nrow, 0L)
    art_rows[[length(art_rows) + 1]] <- data.frame(
      case = case, contender = name, samples = length(reps),
      lower_rms = sqrt(mean(lo^2)), upper_rms = sqrt(mean(hi^2)),
      lower_median = median(vapply(reps, function(e) min(e[, 1]), 0)),
      upper_median = median(vapply(reps, function(e) max(e[, 2]), 0)),
      coverage_min = min(mass), coverage_median = median(mass), coverage_max = max(mass),
      right_count = sum(nint == nrow(exact)), exact_intervals = nrow(exact),
      exact_lower = min(exact$lower), exact_upper = max(exact$upper))
  }
}
art_table <- do.call(rbind, art_rows)

# ---- Tables ------------------------------------------------------------------------------
# write_vignette_table() heads each with the version and commit measured.
write_stamped <- function(x, name, notes) write_vignette_table(x, name, "bench/mixture.R", notes)
write.csv(table_rows, file.path(out_dir, "mixture.csv"), row.names = FALSE)
write_stamped(table_rows, "mixture", c(
  sprintf("Coverage %g; S = %d posterior draws; one core; medians of alternating rounds; load average %s at the start.",
          coverage, S, load_start),
  "Baselines on 4000 predictive draws per observation (one per posterior draw).",
  "lower_rms, upper_rms: RMS relative error of the lowest and highest end against lnormMixHdi(); coverage: the mixture's probability of the region; wrong_count: observations with the wrong number of intervals.",
  "peak_MB: R's heap high-water mark above what was allocated before the call; input_MB: the meanlog matrix."))
write_stamped(art_table, "mixture-article", c(
  "The predictives of vignettes/dravik.Rmd (rivers; Old Faithful, two groups), coverage 0.9.",
  "Each baseline on 200 independent samples of 4000 predictive draws; errors against lnormMixHdi() on the same posterior draws."))

# ---- Printed figures ------------------------------------------------------------------------
cat(sprintf("\nLoad average at the start: %s (on %d cores)", load_start, parallel::detectCores()))
cat(sprintf("\nlnormMixHdi() on %d observations x %d draws (coverage %g, one core): %.2f s (goal <= 5 s), %.1f ms an observation;",
            ncol(meanlog), S, coverage, median(full_times), 1e3 * median(full_times) / ncol(meanlog)))
cat(sprintf("\n  peak memory %.0f MB above the %.0f MB input (%.0f MB for the first %d observations, %.0f MB input)\n",
            peak_MB, input_MB, quarter_MB, ncol(meanlog) / 4, input_MB / 4))
fmt <- table_rows[grepl("observations$", table_rows$case), ]
show <- data.frame(case = fmt$case, contender = fmt$contender,
                   `ms/obs` = sprintf("%.2f", fmt$ms_per_observation),
                   `x exact` = sprintf("%.1f", fmt$ratio),
                   `lower rms` = sprintf("%.2g", fmt$lower_rms), `upper rms` = sprintf("%.2g", fmt$upper_rms),
                   coverage = ifelse(is.na(fmt$coverage_min), "exact",
                                     sprintf("%.4f-%.4f", fmt$coverage_min, fmt$coverage_max)),
                   `wrong count` = sprintf("%d/%d", fmt$wrong_count, fmt$observations),
                   check.names = FALSE)
print(show, row.names = FALSE, right = FALSE)
gg <- table_rows[table_rows$contender == "ggdist::hdi()" & table_rows$case == "regression, 100 observations", ]
cat(sprintf("\nggdist::hdi() / lnormMixHdi() per observation: %.1f (goal >= 5)\n", gg$ratio))
two <- table_rows[table_rows$contender == "lnormMixHdi()" & grepl("^two groups", table_rows$case), ]
cat(sprintf("Two groups: %.1f ms an observation (goal <= 10 ms)\n", two$ms_per_observation))
cat("\nThe article's predictives, baselines over 200 samples of predictive draws:\n")
print(data.frame(case = art_table$case, contender = art_table$contender,
                 `lower rms` = sprintf("%.3f", art_table$lower_rms),
                 `upper rms` = sprintf("%.3f", art_table$upper_rms),
                 coverage = sprintf("%.3f-%.3f", art_table$coverage_min, art_table$coverage_max),
                 `right count` = sprintf("%d/%d", art_table$right_count, art_table$samples),
                 check.names = FALSE), row.names = FALSE, right = FALSE)
