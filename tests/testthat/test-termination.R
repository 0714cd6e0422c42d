# Inputs outside the routine's limits.  Its own stop test cannot end these
# iterations; each element must still end promptly, with the width at the
# settled estimate where the iteration settles, and NaN where it cannot.

test_that("tolerances the iteration can never meet end at the settled root", {
  sigma <- c(0.01, 0.5, 1, 5, 20, 38)
  mu <- rep(0.3, length(sigma))
  tight <- fixed_covg(0.95, mu, sigma, 1e-13)
  for (tol in c(0, -1, -Inf, NaN, 1e-300, 5e-324)) {
    expect_equal(fixed_covg(0.95, mu, sigma, tol), tight, tolerance = 1e-13,
                 label = sprintf("widths at tol = %g", tol))
  }
})

test_that("tolerances below the rounding floor near full coverage settle", {
  coverage <- 1 - 10^-(6:12)
  for (c in coverage) {
    w <- fixed_covg(c, c(0, 1), c(0.3, 2), 1e-300)
    loose <- fixed_covg(c, c(0, 1), c(0.3, 2), 1e-3)
    expect_equal(w, loose, tolerance = 1e-3, label = sprintf("widths at c = 1 - %g", 1 - c))
  }
})

test_that("non-finite or missing log-sds give NaN", {
  w <- fixed_covg(0.95, rep(0, 4), c(NaN, NA, Inf, -Inf))
  expect_true(all(is.nan(w) | is.na(w)))
  # ... and leave the elements around them untouched.
  w <- fixed_covg(0.95, c(0, 0, 0), c(1, NaN, 1))
  expect_true(is.na(w[2]))
  expect_equal(w[c(1, 3)], rep(5.16086, 2), tolerance = 5e-6)
})

test_that("a coverage that rounds 1 + c to 1 with a large log-sd gives NaN", {
  # phi(sigma) underflows: the first Newton step is 0 / 0.
  for (c in c(0, 2^-54)) {
    expect_true(all(is.nan(fixed_covg(c, c(0, 0), c(39, 1e3)))))
  }
})

test_that("coverages outside [0, 1) end", {
  for (c in c(-2, -1, -0.5, 1, 1.5, 2, Inf, -Inf, NaN)) {
    w <- fixed_covg(c, rep(0, 5), c(0, 0.1, 1, 10, 38))
    expect_length(w, 5)
  }
  expect_true(all(is.nan(fixed_covg(NaN, c(0, 0), c(0.5, 2)))))
  expect_true(all(is.nan(fixed_covg(1.5, c(0, 0), c(0.5, 2)))))
})

test_that("a NaN tolerance with awkward parameters still ends", {
  sigma <- c(0, 1e-300, 5e-324, 1e-8, 38.6, 1e3, 1e300, .Machine$double.xmax)
  w <- fixed_covg(0.5, rep(0, length(sigma)), sigma, NaN)
  expect_length(w, length(sigma))
  expect_identical(w[1], 0)
})
