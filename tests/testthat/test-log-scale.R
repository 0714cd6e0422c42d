# lnormHdiWidth(log = TRUE) and lnormHdi(log = TRUE): ln(U - L), ln L and
# ln U, finite and exact however far U - L, L and U lie beyond the double
# range.  The exact values come from fixtures/log-scale.csv (mpmath at 90
# digits, dev/fixtures/log_scale.py).

read_log_fixture <- function() {
  f <- utils::read.csv(testthat::test_path("fixtures", "log-scale.csv"),
                       colClasses = "character")
  num <- function(x) as.numeric(x)
  data.frame(group = f$group,
             coverage = num(f$coverage), meanlog = num(f$meanlog), sdlog = num(f$sdlog),
             log_width = num(f$log_width), log_lower = num(f$log_lower),
             log_upper = num(f$log_upper), kappa_width = num(f$kappa_width),
             kappa_lower = num(f$kappa_lower), kappa_upper = num(f$kappa_upper))
}

# Absolute error of a logarithm over the bound max(1e-12, 16 * 2^-53 * kappa)
# of the natural-scale value's relative error: at most 1 passes.
log_ratio <- function(got, exact, kappa) {
  r <- abs(got - exact) / pmax(1e-12, 16 * 2^-53 * kappa)
  r[!is.finite(got)] <- Inf
  r
}

test_that("logarithms are finite and within the bound on every fixture row", {
  skip_if(under_valgrind(), "valgrind reads decimal numbers in double, not long double")
  f <- read_log_fixture()
  expect_gt(nrow(f), 250)
  expect_false(anyNA(f))
  # meanlog to +-1e300, sdlog to 1e150, coverage 1e-300 to 1 - 2^-53
  expect_identical(range(f$meanlog), c(-1e300, 1e300))
  expect_identical(max(f$sdlog), 1e150)
  expect_identical(range(f$coverage), c(1e-300, 1 - 2^-53))
  # Coverage near 1 at sdlog up to 20 and |meanlog| up to 300, where the
  # routine once formed 1 + c and lost the digits of 1 - c: above the face
  # c = 0.99 these are the edge methods', on ln(1 - c).
  near <- f$coverage > 0.99 & f$sdlog <= 20 & abs(f$meanlog) <= 300
  for (c1 in c(1 - 2^-53, 1 - 3 * 2^-53, 1 - 1e-15, 1 - 1e-12)) {
    expect_true(all(c(19.9, 20) %in% f$sdlog[near & f$coverage == c1]), label = format(c1))
  }
  expect_true(all(c(0.999, 0.9999, 0.99 + 2^-53) %in% f$coverage[near & f$sdlog == 1]))
  lw <- lnormHdiWidth(f$coverage, f$meanlog, f$sdlog, log = TRUE)
  le <- lnormHdi(f$coverage, f$meanlog, f$sdlog, log = TRUE)
  for (q in list(list("width", lw, f$log_width, f$kappa_width),
                 list("lower end", le[, "lower"], f$log_lower, f$kappa_lower),
                 list("upper end", le[, "upper"], f$log_upper, f$kappa_upper))) {
    ratio <- log_ratio(q[[2]], q[[3]], q[[4]])
    bad <- which(ratio > 1)
    expect(length(bad) == 0, sprintf(
      "log %s: %d rows beyond the bound, first (coverage, meanlog, sdlog) = (%s), error/bound %g",
      q[[1]], length(bad),
      paste(format(unlist(f[bad[1], c("coverage", "meanlog", "sdlog")]), digits = 17),
            collapse = ", "), ratio[bad[1]]))
  }
  # One element at a time (the lean path) gives the same logarithms.
  one <- vapply(seq_len(nrow(f)), function(i)
    lnormHdiWidth(f$coverage[i], f$meanlog[i], f$sdlog[i], log = TRUE), double(1))
  expect_identical(one, lw)
})

test_that("the log scale agrees with the natural scale wherever that is a double", {
  set.seed(41)
  n <- 400
  coverage <- c(runif(n / 4, 0.01, 0.99), 10^-runif(n / 4, 2, 300),
                1 - 10^-runif(n / 4, 1, 12), runif(n / 4))
  mu <- c(rnorm(n / 2, 0, 3), runif(n / 2, -750, 750))
  sigma <- 10^runif(n, -6, 2)
  w <- lnormHdiWidth(coverage, mu, sigma)
  lw <- lnormHdiWidth(coverage, mu, sigma, log = TRUE)
  ends <- lnormHdi(coverage, mu, sigma)
  le <- lnormHdi(coverage, mu, sigma, log = TRUE)
  expect_true(all(is.finite(lw)) && all(is.finite(le)))
  # The edge methods build the logarithms and exponentiate them last: the
  # natural values are their exponentials, bit for bit.  The routine's
  # widths are exact, so their logarithms are log() of them.
  nat <- is.finite(w) & w > 2^-1022
  expect_equal(lw[nat], log(w[nat]), tolerance = 1e-13)
  for (end in c("lower", "upper")) {
    ok <- is.finite(ends[, end]) & ends[, end] > 2^-1022
    expect_equal(le[ok, end], log(ends[ok, end]), tolerance = 1e-13)
  }
  # Beyond the double range the logarithms go on where the values stop.
  expect_true(any(w == Inf) && any(ends[, "lower"] == 0))
  expect_true(all(lw[w == Inf] > log(.Machine$double.xmax)))
  expect_true(all(le[ends[, "lower"] == 0, "lower"] < log(2^-1074)))
})

test_that("log = FALSE is the default, bit for bit", {
  set.seed(42)
  coverage <- c(0.95, 1e-20, 0.5, 1 - 1e-9)
  mu <- c(0, 800, -3, 1e10)
  sigma <- c(1, 0.5, 30, 1e-9)
  expect_identical(lnormHdiWidth(coverage, mu, sigma, log = FALSE),
                   lnormHdiWidth(coverage, mu, sigma))
  expect_identical(lnormHdi(coverage, mu, sigma, log = FALSE), lnormHdi(coverage, mu, sigma))
  expect_identical(lnormHdiWidth(0.95, 0.3, 1.2, log = FALSE), lnormHdiWidth(0.95, 0.3, 1.2))
})

test_that("special values on the log scale", {
  # coverage, meanlog, sdlog; then ln W, ln L, ln U
  cases <- list(
    "point mass (sdlog 0)"      = list(0.9, 2, 0, -Inf, 2, 2),
    "zero coverage"             = list(0, 1, 3, -Inf, 1 - 9, 1 - 9),
    "zero coverage, huge sdlog" = list(0, 0, 2^500, -Inf, -2^1000, -2^1000),
    "meanlog -Inf"              = list(0.9, -Inf, 1, -Inf, -Inf, -Inf),
    "meanlog +Inf"              = list(0.9, Inf, 1, Inf, Inf, Inf),
    "NA meanlog"                = list(0.9, NA, 1, NA_real_, NA_real_, NA_real_),
    "NaN sdlog"                 = list(0.9, 0, NaN, NaN, NaN, NaN)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    w <- lnormHdiWidth(x[[1]], x[[2]], x[[3]], log = TRUE)
    e <- lnormHdi(x[[1]], x[[2]], x[[3]], log = TRUE)
    expect_identical(c(w, e), c(x[[4]], x[[5]], x[[6]]), label = name)
  }
  # A point at infinity, and invalid sdlogs, give NaN with the warning.
  for (args in list(list(0.9, Inf, 0), list(0.9, 0, -1), list(0.9, 0, Inf))) {
    expect_warning(w <- do.call(lnormHdiWidth, c(args, log = TRUE)), "^NaNs produced$")
    expect_identical(w, NaN)
    expect_warning(e <- do.call(lnormHdi, c(args, log = TRUE)), "^NaNs produced$")
    expect_identical(unname(e[1, ]), c(NaN, NaN))
  }
})

test_that("the log scale keeps attributes, recycling and chunking", {
  old <- options(dravik.chunk_size = 100)
  on.exit(options(old))
  set.seed(43)
  n <- 250
  mu <- rnorm(n, 0, 400)
  sigma <- 10^runif(n, -4, 2)
  coverage <- setNames(sample(c(1e-30, 0.5, 0.95), n, replace = TRUE),
                       sprintf("e%03d", seq_len(n)))
  lw <- lnormHdiWidth(coverage, mu, sigma, log = TRUE)
  expect_named(lw, names(coverage))
  le <- lnormHdi(coverage, mu, sigma, log = TRUE)
  expect_identical(rownames(le), names(coverage))
  # Element by element (one chunk each) gives the same logarithms.
  one <- vapply(seq_len(n), function(i)
    lnormHdiWidth(coverage[[i]], mu[i], sigma[i], log = TRUE), double(1))
  expect_identical(unname(lw), one)
  expect_identical(unname(le[7, ]), unname(lnormHdi(coverage[[7]], mu[7], sigma[7], log = TRUE)[1, ]))
  expect_identical(lnormHdiWidth(0.9, c(0, 1), 1, log = TRUE, progress = FALSE),
                   lnormHdiWidth(0.9, c(0, 1), 1, log = TRUE))
})

test_that("log must be TRUE or FALSE", {
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1, NULL)) {
    for (f in list(lnormHdiWidth, lnormHdi)) {
      expect_error(f(0.9, log = bad), "^`log` must be TRUE or FALSE", class = "dravik_error")
    }
  }
})
