# lnormHdi(): the ends, from the width and the mode alone.

test_that("the ends have equal density, hold the coverage and differ by the width", {
  set.seed(21)
  n <- 200
  coverage <- c(runif(n / 2, 0.05, 0.99), 1 - 10^runif(n / 2, -6, -1))
  mu <- rnorm(n, 0, 2)
  sigma <- 10^runif(n, -2, 0.6)
  ends <- lnormHdi(coverage, mu, sigma)
  w <- lnormHdiWidth(coverage, mu, sigma)
  expect_identical(colnames(ends), c("lower", "upper"))
  expect_equal(ends[, "upper"] - ends[, "lower"], w, tolerance = 1e-12)
  expect_equal(dlnorm(ends[, "lower"], mu, sigma, log = TRUE),
               dlnorm(ends[, "upper"], mu, sigma, log = TRUE), tolerance = 1e-8)
  held <- plnorm(ends[, "upper"], mu, sigma) - plnorm(ends[, "lower"], mu, sigma)
  expect_equal(held, coverage, tolerance = 1e-8)
})

test_that("it is shorter than the equal-tailed interval", {
  ends <- lnormHdi(0.95, 0, c(0.25, 1, 2))
  tails <- rbind(qlnorm(c(0.025, 0.975), 0, 0.25), qlnorm(c(0.025, 0.975), 0, 1),
                 qlnorm(c(0.025, 0.975), 0, 2))
  expect_true(all(ends[, "upper"] - ends[, "lower"] < tails[, 2] - tails[, 1]))
})

test_that("the ends are exact for extreme log-means", {
  # The product of the ends is the square of the mode; neither end may
  # overflow or underflow while it is representable itself.
  mu <- c(-700, -300, 300, 700)
  ends <- lnormHdi(0.9, mu, 0.5)
  expect_true(all(is.finite(ends) & ends > 0))
  base <- lnormHdi(0.9, 0, 0.5)
  expect_equal(log(ends[, "lower"]), mu + log(base[, "lower"]), tolerance = 1e-12)
  expect_equal(log(ends[, "upper"]), mu + log(base[, "upper"]), tolerance = 1e-12)
})

test_that("the ends are exact for extreme log-sds", {
  sigma <- c(1e-9, 1e-4, 5, 15, 25)
  ends <- lnormHdi(0.95, 0, sigma)
  k <- vapply(sigma, function(s) uniroot(function(k) pnorm(k - s) + pnorm(k + s) - 1.95,
                                         c(0, 40), tol = 1e-14)$root, double(1))
  expect_equal(log(ends[, "upper"]), -sigma^2 + sigma * k, tolerance = 1e-9)
  # At sigma = 25 the lower end, e^-1291, is below the smallest double.
  expect_equal(log(ends[1:4, "lower"]), (-sigma^2 - sigma * k)[1:4], tolerance = 1e-9)
  expect_identical(ends[[5, "lower"]], 0)
})

test_that("degenerate and non-finite cases", {
  ends <- suppressWarnings(lnormHdi(c(0.95, 0.01, 0.95, 0.95, 0.95),
                                    c(0, 0, -Inf, Inf, 0), c(0, 27.3, 1, 1, NA)))
  expect_identical(unname(ends[1, ]), c(1, 1))      # point mass at e^0
  # The mode underflows but the upper end, e^(sigma qnorm(c)), does not.
  expect_identical(ends[[2, "lower"]], 0)
  expect_equal(log(ends[[2, "upper"]]), 27.3 * qnorm(0.01), tolerance = 1e-9)
  expect_identical(unname(ends[3, ]), c(0, 0))      # mu = -Inf
  expect_identical(unname(ends[4, ]), c(Inf, Inf))  # mu = Inf
  expect_true(all(is.na(ends[5, ])))
  expect_identical(dim(lnormHdi(0.9, numeric(0))), c(0L, 2L))
})

test_that("rows are named after the first full-length argument", {
  expect_identical(rownames(lnormHdi(0.9, c(a = 0, b = 1))), c("a", "b"))
})
