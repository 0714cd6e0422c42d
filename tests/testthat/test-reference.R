# The compiled widths are those of the method's operations in IEEE double
# arithmetic, bit for bit, over the whole domain within the routine's limits.

test_that("widths agree bit for bit with a plain transcription", {
  set.seed(20261222)
  n <- 3000
  coverage <- c(0, 2^-60, 0.5, runif(n / 2 - 3), 1 - 10^runif(n / 2, -7, -0.01))
  sigma <- c(0, 10^runif(n / 2 - 1, -9, log10(38.5)), runif(n / 2, 0, 38.5))
  mu <- c(rnorm(n / 2, 0, 3), runif(n / 2, -800, 800))
  # Tolerances from loose to tight, kept above the rounding floor of the
  # iteration, which grows like 1 / (1 - c) as the coverage nears 1.
  tol <- pmax(10^runif(n, -12, 0), 1e-12 / (1 - coverage))

  compiled <- vapply(seq_len(n), function(i)
    fixed_covg(coverage[i], mu[i], sigma[i], tol[i]), double(1))
  transcribed <- vapply(seq_len(n), function(i)
    reference_width(coverage[i], mu[i], sigma[i], tol[i]), double(1))
  expect_bitwise(compiled, transcribed)
})

test_that("one call over many elements equals one call per element", {
  set.seed(3)
  sigma <- 10^runif(500, -4, 1.5)
  mu <- rnorm(500)
  expect_bitwise(fixed_covg(0.999, mu, sigma, 1e-9),
                 reference_width(0.999, mu, sigma, 1e-9))
})
