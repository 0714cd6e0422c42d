# dravikFixedCovg through the host's .C interface.

test_that("widths match the worked values", {
  cases <- data.frame(
    coverage = c(0.95, 0.95, 0.95, 0.9, 0.5),
    meanlog  = c(0, 1, 0, 0, 2),
    sdlog    = c(1, 1, 0.5, 2, 3),
    width    = c(5.16086, 14.0287, 2.05643, 12.9760, 7.38906)
  )
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], expect_equal(
      fixed_covg(coverage, meanlog, sdlog), width, tolerance = 5e-6,
      label = sprintf("width(c = %g, mu = %g, sigma = %g)", coverage, meanlog, sdlog)
    ))
  }
})

test_that("the interval found is the highest-density interval", {
  # c = 0.95, sigma = 1: half-width k = 2.64615.  Its ends have equal
  # density and hold the coverage.
  k <- 2.64615
  ends <- exp(-1 + c(-k, k))
  expect_equal(dlnorm(ends[1]), dlnorm(ends[2]), tolerance = 1e-12)
  expect_equal(diff(plnorm(ends)), 0.95, tolerance = 1e-5)
  expect_equal(fixed_covg(0.95, 0, 1), diff(ends), tolerance = 1e-5)
})

test_that("the log-mean only scales the width", {
  mu <- c(-3, -0.5, 0, 0.5, 3, 40)
  w <- fixed_covg(0.8, mu, rep(0.7, length(mu)))
  expect_equal(w / exp(mu), rep(w[3], length(mu)), tolerance = 1e-14)
})

test_that("a degenerate distribution has width zero", {
  # sigma = 0 with c > 0: the bracket closes on z, E = 1 and the width is 0.
  expect_bitwise(fixed_covg(0.95, c(-700, 0, 5, 709), rep(0, 4)), rep(0, 4))
  # ... except when exp(mu) is infinite: 0 * Inf.
  expect_true(all(is.nan(fixed_covg(0.95, c(710, Inf), c(0, 0)))))
})

test_that("zero coverage gives zero width up to rounding", {
  w <- fixed_covg(0, c(0, 2, -2), c(0.1, 1, 38.5))
  expect_true(all(abs(w) < 1e-12))
  expect_true(all(is.finite(w)))
})

test_that("overflow and underflow of the two factors follow IEEE arithmetic", {
  cases <- data.frame(
    coverage = c(0.95, 0.95, 0.01, 0.95, 0.95),
    meanlog  = c(0, 0, 0, -Inf, -Inf),
    sdlog    = c(26.5, 30, 27.3, 1, 30),
    # E overflows alone; both overflow and underflow; only exp(mu - sigma^2)
    # underflows; mu = -Inf with finite E; mu = -Inf with infinite E.
    width    = c(Inf, NaN, 0, 0, NaN)
  )
  w <- with(cases, fixed_covg(coverage[1], meanlog[1:2], sdlog[1:2]))
  expect_identical(w, cases$width[1:2])
  expect_identical(fixed_covg(0.01, 0, 27.3), 0)
  expect_identical(fixed_covg(0.95, -Inf, 1), 0)
  expect_true(is.nan(fixed_covg(0.95, -Inf, 30)))
  expect_identical(fixed_covg(0.95, Inf, 1), Inf)
})

test_that("a NaN log-mean gives a NaN width and leaves its neighbours alone", {
  w <- fixed_covg(0.95, c(0, NaN, 1, NA), c(1, 1, 1, 1))
  expect_true(all(is.na(w[c(2, 4)])))
  expect_equal(w[c(1, 3)], c(5.16086, 14.0287), tolerance = 5e-6)
})

test_that("a count of zero or less writes nothing", {
  sentinel <- c(-1, 2.5, NaN, Inf)
  for (n in c(0L, -1L, -.Machine$integer.max)) {
    expect_bitwise(fixed_covg(0.95, c(0, 0, 0, 0), c(1, 1, 1, 1), n = n,
                              width = sentinel), sentinel)
  }
})

test_that("only the first n elements of width are written", {
  sentinel <- c(-1, -2, -3, -4, -5)
  w <- fixed_covg(0.95, rep(0, 5), rep(1, 5), n = 2L, width = sentinel)
  expect_bitwise(w[3:5], sentinel[3:5])
  expect_equal(w[1:2], rep(5.16086, 2), tolerance = 5e-6)
})

test_that("elements are independent of each other and of their order", {
  set.seed(7)
  mu <- rnorm(200)
  sigma <- c(0, 10^runif(199, -3, 1.5))
  w <- fixed_covg(0.9, mu, sigma)
  one_by_one <- vapply(seq_along(mu), function(i) fixed_covg(0.9, mu[i], sigma[i]),
                       double(1))
  expect_bitwise(w, one_by_one)
  perm <- sample(seq_along(mu))
  expect_bitwise(fixed_covg(0.9, mu[perm], sigma[perm]), w[perm])
})
