# The compiled routine called as users of .C call it.
fixed_covg <- function(coverage, meanlog, sdlog, tol = 1e-10,
                       n = length(sdlog), width = double(max(n, 0L))) {
  .C("dravikFixedCovg",
     as.double(coverage), as.double(meanlog), as.double(sdlog),
     as.integer(n), width = as.double(width), as.double(tol),
     NAOK = TRUE, PACKAGE = "dravik")$width
}

# A plain transcription of the method in R arithmetic, for inputs within the
# routine's limits (where its own stop test ends every element).  R's pnorm,
# dnorm, qnorm and exp are the very functions the routine calls, and R rounds
# after every operation, so the two must agree bit for bit.
reference_half_width <- function(a, z, sigma, tol) {
  hi <- z + sigma
  lo <- z - sigma
  if (0 > lo) lo <- 0
  t <- lo
  if (a > pnorm(2 * sigma) + 0.5) {
    lo <- sigma
    t <- sigma
  } else {
    hi <- sigma
  }
  for (pass in 1:1000) {
    d <- (a - (pnorm(t - sigma) + pnorm(sigma + t))) /
      (dnorm(sigma + t) + dnorm(t - sigma))
    proposal <- t + d
    if (d >= 0) {
      if (proposal > hi) {
        proposal <- (t + hi) * 0.5
        move <- (hi - t) * 0.5
      } else {
        move <- d
      }
      lo <- t
    } else {
      if (lo > proposal) {
        proposal <- (t + lo) * 0.5
        move <- (t - lo) * 0.5
      } else {
        move <- -d
      }
      hi <- t
    }
    if (move < tol) return(proposal)
    t <- proposal
  }
  stop("reference iteration did not stop: input outside the limits")
}

reference_width <- function(coverage, meanlog, sdlog, tol = 1e-10) {
  a <- coverage + 1
  z <- qnorm(a * 0.5)
  vapply(seq_along(sdlog), function(i) {
    sigma <- sdlog[i]
    k <- reference_half_width(a, z, sigma, tol)
    e <- exp(k * sigma)
    (e - 1 / e) * exp(meanlog[i] - sigma * sigma)
  }, double(1))
}

# Identity bit for bit: the sign of zero and NaN payloads count too.
expect_bitwise <- function(object, expected) {
  expect_identical(object, expected)
  expect_identical(writeBin(object, raw()), writeBin(expected, raw()))
}

# Whether the suite runs under valgrind, which emulates the x87 unit with
# 64-bit doubles instead of 80-bit extended precision.  R reads numbers
# (source literals, as.numeric() of a string) in long double arithmetic, so
# there a value such as 3.92e-300 is read wrong in its sixth digit, and tests
# against exact values written as decimals do not hold.  The valgrind run is
# for memory errors.
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
