# Highest-density regions of log-normal mixtures: lnormMixHdi() against
# its own definition, computed here independently (the density at the ends
# by log-sum-exp of dnorm(log = TRUE), the masses by pnorm() tails, the
# number of intervals by the runs of a fine grid above the level), its
# invariances, its shapes, and its errors.

# The log density of ln X's mixture ... on the natural scale, at log-scale
# points y, by log-sum-exp over the components.
mix_logdens <- function(y, mu, sigma, w) {
  vapply(y, function(yy) {
    q <- log(w) + dnorm(yy, mu, sigma, log = TRUE) - yy
    m <- max(q)
    m + log(sum(exp(q - m)))
  }, 0)
}

# The mass of [e^a, e^b] and, for the tails, the mass outside a region.
mix_mass <- function(a, b, mu, sigma, w) {
  sum(w * (pnorm(b, mu, sigma) - pnorm(a, mu, sigma)))
}
mix_outside <- function(a, b, mu, sigma, w) {
  k <- length(a)
  out <- sum(w * pnorm(a[1], mu, sigma)) + sum(w * pnorm(b[k], mu, sigma, lower.tail = FALSE))
  if (k > 1) for (i in seq_len(k - 1)) out <- out + mix_mass(b[i], a[i + 1], mu, sigma, w)
  out
}

# The number of runs of a grid of log-scale points where the log density
# is at least the level.
grid_runs <- function(ld, mu, sigma, w, lo, hi, n = 20001) {
  y <- seq(lo, hi, length.out = n)
  above <- mix_logdens(y, mu, sigma, w) >= ld
  sum(diff(c(FALSE, above, FALSE)) == 1)
}

set.seed(24)
two_groups <- list(mu = c(rnorm(200, 0, 0.1), rnorm(200, 3, 0.1)), sigma = 0.3)
# Weights rising as e^mu give the five groups peaks of similar height on the
# natural scale.
five_groups <- list(mu = as.vector(outer(rnorm(60, 0, 0.05), 0:4 * 1.5, "+")),
                    sigma = runif(300, 0.1, 0.2), w = rep(exp(0:4 * 1.5), each = 60))
spike <- list(mu = c(rnorm(299, 0, 0.5), 0.8), sigma = c(rep(1, 299), 0.01),
              w = c(rep(0.5 / 299, 299), 0.5))
posterior_like <- list(mu = rnorm(1000, 1, 0.05), sigma = sqrt(1 / rgamma(1000, 50, 50)))
far <- list(mu = rnorm(400, 300, 0.2), sigma = runif(400, 0.5, 1))
weighted <- list(mu = c(rnorm(100, 0, 0.2), rnorm(100, 2, 0.2)), sigma = 0.4,
                 w = c(rep(3, 100), rep(1, 100)))
wide <- list(mu = runif(500, -20, 20), sigma = runif(500, 0.5, 2))
# Two close groups: a density of two modes whose dip lies above the level
# at coverage 0.9 (one interval) and below it at 0.85 when they are a
# little further apart (two intervals, where an interval over both with
# equal density at its ends and the coverage is a wrong answer).
close_groups <- function(sep) {
  list(mu = c(rnorm(200, 0, 0.02), rnorm(200, sep, 0.02)), sigma = 0.3)
}

cases <- list(
  "two groups" = c(two_groups, coverage = 0.9),
  "two groups, coverage 0.5" = c(two_groups, coverage = 0.5),
  "five groups" = c(five_groups, coverage = 0.8),
  "five groups, coverage 0.3" = c(five_groups, coverage = 0.3),
  "a narrow spike among broad draws" = c(spike, coverage = 0.6),
  "a well-identified posterior" = c(posterior_like, coverage = 0.95),
  "coverage 1 - 1e-9" = c(posterior_like, coverage = 1 - 1e-9),
  "two groups, coverage 1 - 1e-9" = c(two_groups, coverage = 1 - 1e-9),
  "coverage 1e-6" = c(posterior_like, coverage = 1e-6),
  "five groups, coverage 1e-6" = c(five_groups, coverage = 1e-6),
  "meanlog near 300" = c(far, coverage = 0.9),
  "unequal weights" = c(weighted, coverage = 0.7),
  "a wide spread of meanlog" = c(wide, coverage = 0.9),
  "two modes, the dip above the level" = c(close_groups(0.9), coverage = 0.9),
  "two modes, the dip below the level" = c(close_groups(1.1), coverage = 0.85),
  # Two far components of equal weight at coverage 1/2: the level lies
  # at the second one's peak, where an interval is born.
  "coverage at a critical level" = list(mu = c(29.87785, -22.54589), sigma = c(2.615827, 1.945),
                                        coverage = 0.5),
  # A sliver of a second group beside the first: its mass changes some
  # 10^4 times as fast as the log level, which a double sets only to its
  # rounding, so the masses sum to the coverage within some 10^4 roundings
  # (the ill-conditioning of ?lnormMixHdi).
  "a sliver beside a group" = list(mu = c(4.012963, -2.660904), sigma = c(0.2770357, 0.2397957),
                                   coverage = 0.5, mass_tol = 1e-11),
  # Every sdlog far below 2^-100 (1/sigma^2 beyond the double range): the
  # region in units of a power of 2 near sigma; the grid spans some widths.
  "sdlog 1e-200 throughout" = list(mu = c(0, 1e-205, 2e-205), sigma = 1e-200, coverage = 0.9,
                                   pad = 1e-200),
  # A draw of sdlog 1e-300 among sdlog 1: a point mass inside the interval.
  "a draw of sdlog 1e-300 inside" = list(mu = c(0, 1, 2), sigma = c(1, 1e-300, 1),
                                         coverage = 0.9)
)

test_that("the region has density lambda at every end and holds the coverage", {
  for (name in names(cases)) {
    cs <- cases[[name]]
    w <- if (is.null(cs$w)) rep(1 / length(cs$mu), length(cs$mu)) else cs$w / sum(cs$w)
    sigma <- rep_len(cs$sigma, length(cs$mu))
    r <- lnormMixHdi(cs$coverage, cs$mu, cs$sigma, weights = cs$w, log = TRUE)
    expect_true(all(r$element == 1L), label = name)
    expect_true(all(r$lower < r$upper), label = name)
    expect_true(all(diff(r$lower) > 0) && all(r$lower[-1] > r$upper[-nrow(r)]), label = name)
    ld <- r$density[1]
    expect_true(all(r$density == ld), label = name)
    # The density at each end is the level (relative 1e-12: an absolute
    # 1e-12 in the log density).
    expect_lt(max(abs(mix_logdens(c(r$lower, r$upper), cs$mu, sigma, w) - ld)), 1e-12,
              label = paste(name, "(density at the ends)"))
    # Each interval's mass, their sum, and the mass outside.
    m <- mapply(mix_mass, r$lower, r$upper, MoreArgs = list(mu = cs$mu, sigma = sigma, w = w))
    expect_lt(max(abs(m - r$mass)), 1e-14, label = paste(name, "(masses)"))
    expect_lt(abs(sum(r$mass) - cs$coverage), if (is.null(cs$mass_tol)) 1e-13 else cs$mass_tol,
              label = paste(name, "(coverage)"))
    if (cs$coverage > 0.5) {
      out <- mix_outside(r$lower, r$upper, cs$mu, sigma, w)
      expect_lt(abs(out / (1 - cs$coverage) - 1), 1e-12, label = paste(name, "(mass outside)"))
    }
    # The number of intervals, counted on a fine grid.
    pad <- if (is.null(cs$pad)) 0.01 else cs$pad
    lo <- min(r$lower) - pad
    hi <- max(r$upper) + pad
    expect_identical(grid_runs(ld, cs$mu, sigma, w, lo, hi), nrow(r),
                     label = paste(name, "(number of intervals)"))
  }
})

test_that("the cases cover several intervals and one", {
  n <- vapply(cases, function(cs) nrow(lnormMixHdi(cs$coverage, cs$mu, cs$sigma, cs$w)), 0L)
  expect_identical(unname(n[c("two groups", "five groups", "a well-identified posterior")]),
                   c(2L, 5L, 1L))
})

test_that("both scales agree, and permuted or duplicated draws give the same region", {
  for (name in names(cases)) {
    cs <- cases[[name]]
    sigma <- rep_len(cs$sigma, length(cs$mu))
    r <- lnormMixHdi(cs$coverage, cs$mu, sigma, cs$w, log = TRUE)
    n <- lnormMixHdi(cs$coverage, cs$mu, sigma, cs$w)
    expect_equal(log(n$lower), r$lower, tolerance = 1e-14, label = name)
    expect_equal(log(n$upper), r$upper, tolerance = 1e-14, label = name)
    expect_equal(log(n$density), r$density, tolerance = 1e-14, label = name)
    expect_identical(n$mass, r$mass, label = name)
    p <- sample(length(cs$mu))
    q <- lnormMixHdi(cs$coverage, cs$mu[p], sigma[p], cs$w[p], log = TRUE)
    expect_identical(nrow(q), nrow(r), label = name)
    expect_lt(max(abs(c(q$lower - r$lower, q$upper - r$upper)) /
                pmax(1, abs(c(r$lower, r$upper)))), 1e-13, label = paste(name, "(permuted)"))
    # Each draw twice, or one copy with weight 2: the same mixture.
    w <- if (is.null(cs$w)) rep(1, length(cs$mu)) else cs$w
    k <- sample(length(cs$mu), min(20, length(cs$mu)))
    d <- lnormMixHdi(cs$coverage, c(cs$mu, cs$mu[k]), c(sigma, sigma[k]), c(w, w[k]), log = TRUE)
    w2 <- w
    w2[k] <- 2 * w2[k]
    e <- lnormMixHdi(cs$coverage, cs$mu, sigma, w2, log = TRUE)
    expect_lt(max(abs(c(d$lower - e$lower, d$upper - e$upper)) /
                pmax(1, abs(c(e$lower, e$upper)))), 1e-13, label = paste(name, "(duplicated)"))
  }
})

test_that("one component gives lnormHdi()'s ends bit for bit", {
  for (lg in c(FALSE, TRUE)) {
    for (cv in c(1e-6, 0.5, 0.95, 1 - 1e-9)) {
      e <- lnormHdi(cv, 1.5, 0.7, log = lg)
      r <- lnormMixHdi(cv, 1.5, 0.7, log = lg)
      expect_identical(c(r$lower, r$upper), unname(e[1, ]))
      r <- lnormMixHdi(cv, c(3, 1.5, 2), c(1, 0.7, 1), weights = c(0, 2, 0), log = lg)
      expect_identical(c(r$lower, r$upper), unname(e[1, ]))
      r <- lnormMixHdi(cv, rep(1.5, 5), 0.7, log = lg)
      expect_identical(c(r$lower, r$upper), unname(e[1, ]))
      expect_lt(abs(r$mass - cv), 1e-15)
      expect_equal(r$density, dlnorm(lnormHdi(cv, 1.5, 0.7)[[1, 1]], 1.5, 0.7, log = lg),
                   tolerance = 1e-13)
    }
  }
})

test_that("observations in columns, one sigma per draw", {
  set.seed(3)
  s <- 300
  x <- c(-1, 0, 2, 5)
  alpha <- rnorm(s, 1, 0.1)
  beta <- rnorm(s, 0.3, 0.05)
  sigma <- sqrt(1 / rgamma(s, 40, 40))
  mu <- outer(alpha, rep(1, 4)) + outer(beta, x)
  r <- lnormMixHdi(0.8, mu, sigma)
  expect_identical(r$element, as.character(1:4))
  expect_identical(r$coverage, rep(0.8, 4))
  for (j in 1:4) {
    one <- lnormMixHdi(0.8, mu[, j], sigma)
    expect_identical(unlist(r[j, -1]), unlist(one[1, -1]))
  }
  expect_identical(lnormMixHdi(0.8, mu, matrix(sigma, s, 4)), r)
  colnames(mu) <- c("a", "b", "c", "d")
  expect_identical(lnormMixHdi(0.8, mu, sigma)$element, c("a", "b", "c", "d"))
  expect_identical(lnormMixHdi(0.9, unname(mu)[, 0], sigma),
                   data.frame(element = character(0), coverage = double(0),
                              lower = double(0), upper = double(0),
                              mass = double(0), density = double(0)))
})

test_that("rvars give the matrix call on their draws, bit for bit", {
  skip_if_not_installed("posterior")
  set.seed(5)
  d <- matrix(rnorm(800 * 3, rep(c(0, 1, 3), each = 800), 0.2), 800)
  sg <- matrix(runif(800 * 3, 0.2, 0.6), 800)
  x <- posterior::rvar(d, nchains = 4)
  names(x) <- c("p", "q", "r")
  expect_identical(lnormMixHdi(0.9, x, posterior::rvar(sg)),
                   transform(lnormMixHdi(0.9, d, sg),
                             element = c("p", "q", "r")[as.integer(element)]))
  s1 <- posterior::rvar(sg[, 1])
  expect_identical(lnormMixHdi(0.9, x, s1, log = TRUE),
                   transform(lnormMixHdi(0.9, d, sg[, 1], log = TRUE),
                             element = c("p", "q", "r")[as.integer(element)]))
  a <- posterior::rvar(array(d[, c(1, 2, 3, 1)], c(800, 2, 2)))
  expect_identical(lnormMixHdi(0.9, a, 0.3)$element, c("[1,1]", "[2,1]", "[1,2]", "[2,2]"))
})

# Draws of a regression with two groups of observations, for the tests of
# the interface: small, so that they stay light under valgrind.
interface_draws <- local({
  set.seed(41)
  s <- 60
  mu <- outer(rnorm(s, 0, 0.1), c(0, 0.4, 1, 1.5, 2), "+")
  mu[seq(2, s, 2), 4] <- mu[seq(2, s, 2), 4] + 2.5 # observation 4: two groups
  list(s = s, mu = mu, sigma = runif(s, 0.2, 0.4))
})

# The rows of a data frame as bits, row names aside.
frame_bits <- function(x) {
  rownames(x) <- NULL
  lapply(x, function(v) if (is.double(v)) writeBin(v, raw()) else v)
}

test_that("weights by observation give the rows of a call per column, bit for bit", {
  d <- interface_draws
  n <- ncol(d$mu)
  set.seed(43)
  w <- matrix(rexp(d$s * n), d$s, n)
  w[1:20, 2] <- 0          # a column that drops draws
  w[, 5] <- w[, 4]         # two observations of one weight column
  w[7, 3] <- 1e-320        # a weight that rounds to 0 once normalised
  sg_mat <- matrix(d$sigma, d$s, n)
  for (lg in c(FALSE, TRUE)) for (sg in list(d$sigma, sg_mat)) {
    got <- lnormMixHdi(c(0.5, 0.9), d$mu, sg, weights = w, log = lg)
    want <- do.call(rbind, lapply(c(0.5, 0.9), function(cv) {
      do.call(rbind, lapply(seq_len(n), function(j) {
        one <- lnormMixHdi(cv, d$mu[, j], if (is.matrix(sg)) sg[, j] else sg,
                           weights = w[, j], log = lg)
        one$element <- as.character(j)
        one
      }))
    }))
    expect_identical(frame_bits(got), frame_bits(want))
  }
  expect_true(any(duplicated(got$element)))  # observation 4 has two intervals
  # A weight matrix of one column is a weight per draw; equal columns are
  # the vector's weights.
  v <- w[, 1]
  expect_identical(lnormMixHdi(0.8, d$mu, d$sigma, weights = matrix(v)),
                   lnormMixHdi(0.8, d$mu, d$sigma, weights = v))
  expect_identical(lnormMixHdi(0.8, d$mu, d$sigma, weights = matrix(v, d$s, n)),
                   lnormMixHdi(0.8, d$mu, d$sigma, weights = v))
  # Each column is normalised alone: a column's scale does not matter.
  expect_identical(lnormMixHdi(0.8, d$mu, d$sigma, weights = w %*% diag(2^(1:n))),
                   lnormMixHdi(0.8, d$mu, d$sigma, weights = w))
})

test_that("PSIS weights from loo, one column per observation", {
  skip_if_not_installed("loo")
  d <- interface_draws
  set.seed(47)
  log_ratios <- matrix(rnorm(d$s * ncol(d$mu), 0, 0.5), d$s)
  psis <- suppressWarnings(loo::psis(log_ratios, r_eff = NA))
  w <- weights(psis, log = FALSE)
  got <- lnormMixHdi(0.9, d$mu, d$sigma, weights = w)
  for (j in seq_len(ncol(d$mu))) {
    expect_identical(frame_bits(got[got$element == j, -1]),
                     frame_bits(lnormMixHdi(0.9, d$mu[, j], d$sigma, weights = w[, j])[, -1]))
  }
  # The default of weights() is log weights: an error that says so.
  expect_error(lnormMixHdi(0.9, d$mu, d$sigma, weights = weights(psis)),
               "log = FALSE", class = "dravik_error")
})

test_that("several coverages give the rows of a call with each alone", {
  d <- interface_draws
  cv <- c(0.9, 0.3, 0.5, 0.99)
  cases <- list(matrix = list(d$mu, d$sigma), vector = list(d$mu[, 4], d$sigma))
  if (requireNamespace("posterior", quietly = TRUE)) {
    cases$rvar <- list(posterior::rvar(d$mu), posterior::rvar(d$sigma))
  }
  for (name in names(cases)) for (lg in c(FALSE, TRUE)) {
    a <- cases[[name]]
    got <- lnormMixHdi(cv, a[[1]], a[[2]], log = lg)
    expect_named(got, c("element", "coverage", "lower", "upper", "mass", "density"))
    expect_identical(unique(got$coverage), cv, label = name)
    for (k in seq_along(cv)) {
      alone <- lnormMixHdi(cv[k], a[[1]], a[[2]], log = lg)
      expect_identical(frame_bits(got[got$coverage == cv[k], ]), frame_bits(alone),
                       label = paste(name, cv[k]))
    }
  }
  # In chunks of one observation: the same rows.
  whole <- lnormMixHdi(cv, d$mu, d$sigma)
  old <- options(dravik.chunk_size = 100)
  on.exit(options(old))
  expect_identical(lnormMixHdi(cv, d$mu, d$sigma), whole)
})

test_that("long calls show a progress bar unless it is turned off", {
  # cli draws a bar when its clock says an update is due; the bars made
  # and their updates are recorded instead, so that nothing waits on time.
  d <- interface_draws
  old <- options(dravik.chunk_size = 100) # a chunk an observation
  on.exit(options(old))
  bars <- list()
  sets <- double(0)
  local_mocked_bindings(
    cli_progress_bar = function(name, total, ...) bars[[length(bars) + 1L]] <<- list(name, total),
    cli_progress_update = function(set, ...) sets <<- c(sets, set),
    .package = "cli")
  want <- lnormMixHdi(c(0.5, 0.9), d$mu, d$sigma, progress = FALSE)
  expect_length(bars, 0)
  expect_identical(lnormMixHdi(c(0.5, 0.9), d$mu, d$sigma, progress = TRUE), want)
  expect_identical(bars, list(list("Computing regions", 10)))
  expect_identical(sets, as.double(1:10))
  options(dravik.progress = FALSE)
  lnormMixHdi(0.9, d$mu, d$sigma)
  options(dravik.progress = TRUE)
  lnormMixHdi(0.9, d$mu[, 1], d$sigma) # one chunk: no bar
  expect_length(bars, 1)
  lnormMixHdi(0.9, d$mu, d$sigma)
  expect_length(bars, 2)
  # The option is read only by a call of several chunks.
  options(dravik.progress = "yes")
  expect_silent(lnormMixHdi(0.9, d$mu[, 1], d$sigma))
  expect_error(lnormMixHdi(0.9, d$mu, d$sigma), "option `dravik.progress`",
               class = "dravik_error")
  expect_error(lnormMixHdi(0.9, 0, 1, progress = NA), "`progress` must be TRUE or FALSE",
               class = "dravik_error")
})

test_that("brms's shapes: sigma of one column is a sigma per draw, element is character", {
  d <- interface_draws
  want <- lnormMixHdi(0.9, d$mu, d$sigma)
  expect_identical(lnormMixHdi(0.9, d$mu, matrix(d$sigma)), want)
  expect_identical(lnormMixHdi(0.9, d$mu[, 2], matrix(d$sigma)),
                   lnormMixHdi(0.9, d$mu[, 2], d$sigma))
  # element: character whatever the input.
  expect_identical(lnormMixHdi(0.9, c(0, 1), 1)$element, "1")
  expect_identical(unique(want$element), as.character(1:5))
  skip_if_not_installed("posterior")
  dm <- posterior::as_draws_matrix(data.frame(sigma = d$sigma, b = 1))
  mu_dm <- posterior::as_draws_matrix(
    structure(as.data.frame(d$mu), names = sprintf("mu[%d]", 1:5)))
  got <- lnormMixHdi(0.9, mu_dm, dm[, "sigma"])
  expect_identical(got$element, sprintf("mu[%d]", 1:5)[as.integer(want$element)])
  expect_identical(got[, -1], want[, -1])
  x <- posterior::rvar(d$mu)
  expect_identical(lnormMixHdi(0.9, x, posterior::rvar(d$sigma)), want)
  # A numeric argument whose rows are draws beside an rvar: the rule and
  # the error of lnormHdiWidth().
  for (sg in list(d$sigma, dm[, "sigma"], matrix(d$sigma, d$s, 5))) {
    expect_error(lnormMixHdi(0.9, x, sg), "make it an rvar: posterior::rvar\\(sdlog\\)",
                 class = "dravik_error")
    expect_error(lnormHdiWidth(0.9, x, sg), "make it an rvar: posterior::rvar\\(sdlog\\)",
                 class = "dravik_error")
  }
  expect_error(lnormMixHdi(0.9, d$mu, posterior::rvar(d$sigma)),
               "make it an rvar: posterior::rvar\\(meanlog\\)", class = "dravik_error")
})

test_that("missing draws give a row of NA, invalid sdlog NaN with a warning", {
  m <- cbind(c(0, 1, NA), c(0, 1, 2), c(0, NaN, 1), c(0, 1, 2))
  s <- cbind(1, 1, 1, c(1, -1, 1))
  expect_warning(r <- lnormMixHdi(0.9, m, s), "NaNs produced", class = "dravik_warning")
  expect_identical(r$element, as.character(1:4))
  expect_identical(unlist(r[1, -(1:2)]), c(lower = NA_real_, upper = NA, mass = NA, density = NA))
  expect_true(all(is.nan(unlist(r[3, -(1:2)]))))
  expect_true(all(is.nan(unlist(r[4, -(1:2)]))))
  expect_identical(r[2, -1], lnormMixHdi(0.9, m[, 2], 1)[1, -1], ignore_attr = TRUE)
  # A draw of weight 0 drops out, missing or not.
  expect_identical(lnormMixHdi(0.9, c(0, 1, NA), 1, weights = c(1, 1, 0)),
                   lnormMixHdi(0.9, c(0, 1), 1))
  expect_warning(lnormMixHdi(0.9, c(0, 1), c(1, Inf)), class = "dravik_warning")
})

test_that("point masses are in the region first", {
  # sdlog 0: a point mass of weight 1/3 at e^0 = 1, inside the interval.
  r <- lnormMixHdi(0.9, c(0, 1, 2), c(0, 0.5, 0.5))
  expect_identical(nrow(r), 1L)
  expect_equal(sum(r$mass), 0.9, tolerance = 1e-14)
  expect_true(r$lower < 1 && r$upper > 1)
  # The atoms hold the coverage: the region is the atoms alone.
  r <- lnormMixHdi(0.2, c(0, 1, 2), c(0, 0, 0.5))
  expect_identical(r$lower, c(1, exp(1)))
  expect_identical(r$upper, r$lower)
  expect_identical(r$density, c(Inf, Inf))
  expect_equal(r$mass, c(1, 1) / 3)
  # A point mass at infinity (meanlog Inf) is a row of its own.
  r <- lnormMixHdi(0.9, c(0, 1, Inf), c(1, 0.5, 0.5))
  expect_identical(r$upper[2], Inf)
  expect_equal(sum(r$mass), 0.9, tolerance = 1e-14)
})

test_that("bad arguments are errors that name them", {
  err <- function(expr, pattern) expect_error(expr, pattern, class = "dravik_error")
  err(lnormMixHdi(1, 0, 1), "`coverage`")
  err(lnormMixHdi(0, 0, 1), "`coverage`")
  err(lnormMixHdi(NA, 0, 1), "`coverage`")
  err(lnormMixHdi("0.5", 0, 1), "`coverage`")
  err(lnormMixHdi(0.5, 1:3, 1:2), "`sdlog`")
  err(lnormMixHdi(0.5, matrix(0, 3, 2), matrix(1, 2, 3)), "`sdlog`")
  err(lnormMixHdi(0.5, "a", 1), "`meanlog`")
  err(lnormMixHdi(0.5, double(0), 1), "`meanlog`")
  err(lnormMixHdi(0.5, array(0, c(2, 2, 2)), 1), "`meanlog`")
  err(lnormMixHdi(0.5, 1:3, 1, weights = c(1, -1, 1)), "`weights`")
  err(lnormMixHdi(0.5, 1:3, 1, weights = c(1, NA, 1)), "`weights`")
  err(lnormMixHdi(0.5, 1:3, 1, weights = c(1, Inf, 1)), "`weights`")
  err(lnormMixHdi(0.5, 1:3, 1, weights = c(0, 0, 0)), "`weights`")
  err(lnormMixHdi(0.5, 1:3, 1, weights = c(1, 1)), "`weights`")
  m <- matrix(0, 3, 2)
  err(lnormMixHdi(0.5, m, 1, weights = matrix(1, 3, 3)), "`weights` is a 3 x 3 matrix")
  err(lnormMixHdi(0.5, m, 1, weights = matrix(1, 2, 2)), "`weights` is a 2 x 2 matrix")
  err(lnormMixHdi(0.5, m, 1, weights = cbind(1, c(1, NA, 1))), "`weights`.*element 5")
  err(lnormMixHdi(0.5, m, 1, weights = cbind(1, c(1, -1, 1))), "`weights`.*element 5")
  err(lnormMixHdi(0.5, m, 1, weights = cbind(c(1, 1, 1), 0)), "column 2 is all 0")
  err(lnormMixHdi(0.5, 1:3, 1, weights = c(-1, -2, -Inf)), "log = FALSE")
  err(lnormMixHdi(double(0), 1:3, 1), "`coverage`")
  err(lnormMixHdi(c(0.5, 1), 1:3, 1), "`coverage`.*element 2")
  err(lnormMixHdi(TRUE, 1:3, 1), "`coverage` must be numeric")
  err(lnormMixHdi(0.5, m, matrix(1, 3, 3)), "`sdlog` is a 3 x 3 matrix")
  err(lnormMixHdi(0.5, 1:3, 1, log = NA), "`log`")
  err(lnormMixHdi(0.5, 1:3), "sdlog")
  skip_if_not_installed("posterior")
  err(lnormMixHdi(posterior::rvar(runif(10)), 1:3, 1), "`coverage`")
  err(lnormMixHdi(0.5, posterior::rvar(matrix(0, 10, 2)), posterior::rvar(matrix(1, 5, 2))),
      "draws")
})

# Draws at the edges of the double range: each input gives its documented
# result with no condition, or NaN with the warning that it is beyond the
# reach of double precision.  n: the rows; spike: the row of a point mass.
edge_cases <- list(
  "a draw of sdlog 1e-300 outside the interval" =
    list(coverage = 0.9, mu = c(0, 5, 2), sigma = c(1, 1e-300, 1), n = 2L, spike = 2L),
  "a draw of sdlog 1e-160 among sdlog 1" =
    list(coverage = 0.5, mu = c(0, 3, 2), sigma = c(1, 1e-160, 1), n = 2L, spike = 2L),
  "coverage 1e-107: the region is the mode" =
    list(coverage = 1.1e-107, mu = c(-0.038, -0.002, -0.989), sigma = c(0.6, 0.87, 1.55),
         n = 1L, mode = TRUE),
  "one draw of sdlog 1e239" = list(coverage = 0.3, mu = -2.9e272, sigma = 1.08e239, n = 1L),
  "one draw of sdlog 1e-11 at meanlog -1e249" =
    list(coverage = 1e-70, mu = -1.2e249, sigma = 1.7e-11, n = 1L),
  # Modes at both ends of the span of centres, where l' is 0 to rounding.
  # An end near 1 is rounded to 1e-16, some 1e-9 of these sigma: the masses
  # sum to the coverage within some 1e-11.
  "five narrow draws apart" = list(coverage = 0.731, mu = c(0.979, 1.089, 0.901, 1.008, 0.841),
                                   sigma = 1.39e-7, n = 5L, mass_tol = 1e-10),
  "sdlog 1e150 throughout" = list(coverage = 0.9, mu = c(0, 1, 2), sigma = 1e150, beyond = TRUE),
  "sdlog 1e150 among sdlog 1" = list(coverage = 0.9, mu = c(0, 1, 2), sigma = c(1, 1e150, 1),
                                     beyond = TRUE),
  "meanlog +-1e300, sdlog 1e160 and 1" = list(coverage = 0.9, mu = c(1e300, -1e300),
                                              sigma = c(1e160, 1), beyond = TRUE),
  # One huge meanlog: the centres mu - sigma^2 are 1.44 and 0.49 apart, far
  # beyond 2^42 of sdlog 5e-25, though mu - sigma^2 rounds them together.
  "meanlog 9e124, sdlog 0.7, 1.2 and 5e-25, a heavy narrow draw" =
    list(coverage = 0.999, mu = rep(9e124, 3), sigma = c(0.7, 1.2, 5e-25),
         w = c(1, 1, 1e230), beyond = TRUE),
  "meanlog 9e124, sdlog 0.7, 1.2 and 5e-25" =
    list(coverage = 0.9, mu = rep(9e124, 3), sigma = c(0.7, 1.2, 5e-25),
         w = c(1, 1, 1e100), beyond = TRUE),
  # The draw of weight 1e-207 at meanlog -2.5e8 is the highest mode (its
  # density there some e^{2.5e8}); the level at the mode near 0 is 2.5e8
  # below it, rounded to 3e-8, a step of some 1e-4 in mass: the coverage
  # 1e-35 was given a mass of 2.6e-4.
  "a draw of weight 1e-207 at meanlog -2.5e8, coverage 1e-35" =
    list(coverage = 1.04e-35, mu = c(0.59, -0.5, 0.15, -0.19, -1.14, -248185935.3),
         sigma = c(0.42, 1.52, 0.15, 0.79, 1.04, 0.93), w = c(1, 1, 1, 1, 1, 1.27e-207),
         beyond = TRUE)
)

test_that("draws at the edges give their region, or NaN with a warning", {
  for (name in names(edge_cases)) {
    cs <- edge_cases[[name]]
    for (lg in c(TRUE, FALSE)) {
      if (isTRUE(cs$beyond)) {
        expect_warning(r <- lnormMixHdi(cs$coverage, cs$mu, cs$sigma, cs$w, log = lg),
                       "beyond double precision", class = "dravik_warning", label = name)
        expect_identical(nrow(r), 1L, label = name)
        expect_true(all(is.nan(unlist(r[, -(1:2)]))), label = name)
        next
      }
      expect_no_condition(r <- lnormMixHdi(cs$coverage, cs$mu, cs$sigma, cs$w, log = lg),
                          message = name)
      expect_identical(nrow(r), cs$n, label = name)
      expect_true(all(r$lower <= r$upper), label = name)
      if (nrow(r) > 1) expect_true(all(r$lower[-1] > r$upper[-nrow(r)]), label = name)
      expect_lt(abs(sum(r$mass) - cs$coverage),
                (if (is.null(cs$mass_tol)) 1e-14 else cs$mass_tol) * cs$coverage, label = name)
      expect_false(anyNA(r), label = name)
      if (lg) expect_true(all(is.finite(r$upper)) && all(is.finite(r$density)), label = name)
      if (!is.null(cs$spike)) {
        # A point mass at e^mu of its weight, at the level of the others.
        k <- cs$spike
        y <- if (lg) r$lower[k] else log(r$lower[k])
        expect_identical(r$lower[k], r$upper[k], label = name)
        expect_identical(y, cs$mu[which.min(cs$sigma)], label = name)
        expect_equal(r$mass[k], 1 / length(cs$mu), tolerance = 1e-15, label = name)
        expect_identical(r$density[k], r$density[-k][1], label = name)
      }
      if (isTRUE(cs$mode)) expect_identical(r$lower, r$upper, label = name)
    }
  }
})
