# The numerical engine of lnormMixHdi() on the shapes of its fast paths:
# a one-interval region that leaves some centres outside (certified by
# cells in the Taylor path), against the general method and the
# region's definition; and components far apart against their sdlog
# (tiny sdlog), in closed form, against a high-precision reference.

skip_if_not("lnormMixHdi" %in% getNamespaceExports("dravik"),
            "lnormMixHdi() is not in this build of dravik")

# A regression's posterior predictive, small: one sdlog per draw, meanlog
# alpha + beta x per observation.
small_regression <- function(S = 300, x = c(-2, 0, 2)) {
  set.seed(11)
  sigma <- sqrt(58 * 0.36 / rchisq(S, 58))
  alpha <- 1 + rnorm(S, 0, sigma / sqrt(60))
  beta <- 0.4 + rnorm(S, 0, sigma / sqrt(80))
  list(meanlog = outer(alpha, rep(1, length(x))) + outer(beta, x), sdlog = sigma)
}

test_that("a one-interval region inside the span of the centres is the general method's", {
  d <- small_regression()
  w <- rep(1 / length(d$sdlog), length(d$sdlog))
  for (cv in c(0.3, 0.5, 0.66)) {
    got <- lnormMixHdi(cv, d$meanlog, d$sdlog, log = TRUE)
    expect_identical(got$element, as.character(seq_len(ncol(d$meanlog))))
    MU <- t(d$meanlog)
    SG <- matrix(d$sdlog, nrow(MU), ncol(MU), byrow = TRUE)
    gen <- dravik:::mix_general(MU, SG, w, rep(cv, nrow(MU)), TRUE)
    ref_lower <- vapply(gen$res, `[[`, 0, "lower")
    ref_upper <- vapply(gen$res, `[[`, 0, "upper")
    expect_lt(max(abs(got$lower - ref_lower) / pmax(1, abs(ref_lower))), 1e-14)
    expect_lt(max(abs(got$upper - ref_upper) / pmax(1, abs(ref_upper))), 1e-14)
    expect_lt(max(abs(got$mass - cv)), 1e-14)
    # Equal density at the ends, by log-sum-exp of the terms.
    ld <- function(y, i) {
      q <- log(w) + dnorm(y, d$meanlog[, i], d$sdlog, log = TRUE) - y
      max(q) + log(sum(exp(q - max(q))))
    }
    for (i in seq_len(ncol(d$meanlog))) {
      expect_lt(abs(ld(got$lower[i], i) - got$density[i]), 1e-12)
      expect_lt(abs(ld(got$upper[i], i) - got$density[i]), 1e-12)
    }
  }
})

test_that("one-interval regions at every coverage are the general method's, whatever the sdlog", {
  # Coverages whose ends the polynomials reach from their first expansion,
  # with more terms of it (a matrix sdlog at 0.99), from the start of the
  # binned sdlog (0.95 and above, one sdlog per draw) and after a second
  # expansion (1 - 1e-6); S = 400 draws, so that the bins apply.
  d <- small_regression(S = 400)
  s <- length(d$sdlog)
  w <- rep(1 / s, s)
  set.seed(12)
  sd_matrix <- d$sdlog * matrix(exp(rnorm(s * 3, 0, 0.05)), s, 3)
  for (sg in list(by_draw = d$sdlog, matrix = sd_matrix)) {
    for (cv in c(0.8, 0.95, 0.99, 0.999, 1 - 1e-6)) {
      got <- lnormMixHdi(cv, d$meanlog, sg, log = TRUE)
      MU <- t(d$meanlog)
      SG <- if (is.matrix(sg)) t(sg) else matrix(sg, nrow(MU), s, byrow = TRUE)
      gen <- dravik:::mix_general(MU, SG, w, rep(cv, nrow(MU)), TRUE)
      ref <- function(nm) vapply(gen$res, `[[`, 0, nm)
      label <- sprintf("%s sdlog, coverage %g", if (is.matrix(sg)) "matrix" else "vector", cv)
      expect_identical(nrow(got), nrow(MU), label = label)
      expect_lt(max(abs(got$lower - ref("lower")) / pmax(1, abs(ref("lower")))), 1e-14,
                label = label)
      expect_lt(max(abs(got$upper - ref("upper")) / pmax(1, abs(ref("upper")))), 1e-14,
                label = label)
      expect_lt(max(abs(got$mass - ref("mass"))), 1e-15, label = label)
    }
  }
})

test_that("components far apart against a tiny sdlog give their region in closed form", {
  # The level, ends and masses from mpmath at 50 digits (the density is
  # that of each term alone: the others are below e^-10^18 there).
  mu <- c(0.1, 0.7, 1.3, 2, 2.2)
  w <- c(0.3, 0.1, 0.25, 0.2, 0.15)
  got <- lnormMixHdi(0.5, mu, 1e-10, weights = w, log = TRUE)
  ref_level <- 18.9227250266331361447747878971
  ref_lower <- c(0.099999999806081746175128031507, 0.699999999939733501046470403038,
                 1.29999999990021096594012798166)
  ref_upper <- c(0.100000000193918264907102214745, 0.700000000060266410115687626949,
                 1.30000000009978912285771398836)
  ref_mass <- c(0.284256267496483670160151837992, 0.0453268127789719740246187462179,
                0.17041691972454435581522941579)
  expect_equal(nrow(got), 3L)
  expect_lt(max(abs(got$density / ref_level - 1)), 1e-15)
  expect_lt(max(abs(got$lower - ref_lower)), 4.5e-16)
  expect_lt(max(abs(got$upper - ref_upper)), 4.5e-16)
  expect_lt(max(abs(got$mass / ref_mass - 1)), 1e-14)
})

test_that("a tiny sdlog gives the region, not NaN, at every S", {
  set.seed(3)
  for (S in c(20, 50, 120)) {
    mu <- rnorm(S, 1, 1)
    got <- expect_silent(lnormMixHdi(0.9, mu, 1e-10, log = TRUE))
    expect_false(anyNA(got$lower))
    expect_lt(abs(sum(got$mass) - 0.9), 1e-14)
    # One interval about each component it holds, each in its own place.
    near <- vapply(seq_len(nrow(got)), function(j) sum(mu >= got$lower[j] & mu <= got$upper[j]), 0)
    expect_true(all(near == 1))
    expect_true(all(diff(got$lower) > 0))
  }
})

test_that("more terms of an expansion are the same bits kept or formed again", {
  # Many draws keep no recurrence state (its matrices are large): the
  # higher degree is then formed again from the start, by the same
  # operations, so that the ends do not depend on the block's size.
  set.seed(13)
  n <- 3
  s <- 50
  MU <- matrix(rnorm(n * s, 1, 0.3), n)
  sg <- runif(s, 0.3, 0.8)
  w <- rep(1 / s, s)
  y0 <- c(-0.5, 0.2, 2.5)
  for (by_draw in list(dravik:::taylor_by_draw(sg, w), NULL)) {
    SG <- matrix(sg, n, s, byrow = TRUE)
    ISG <- 1 / SG
    IV <- if (is.null(by_draw)) ISG * ISG
    kept <- dravik:::taylor_end(y0, MU, ISG, IV, w, 8L, TRUE, by_draw, keep = TRUE)
    again <- dravik:::taylor_end(y0, MU, ISG, IV, w, 8L, TRUE, by_draw)
    expect_identical(again$coef, kept$coef)
    expect_identical(again$again(c(1L, 3L), 15L)$coef,
                     dravik:::taylor_more(dravik:::taylor_rows_of(kept, c(1L, 3L), n), 15L)$coef)
    expect_identical(again$again(1:3, 15L)$tail, kept$tail)
  }
})
