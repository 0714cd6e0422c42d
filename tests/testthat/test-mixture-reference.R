# lnormMixHdi(): the highest-density region of a log-normal mixture, all its
# intervals, against an independent high-precision reference.  The mixtures
# are in fixtures/mixture-cases.csv (one row per draw, hexadecimal doubles),
# their exact regions in fixtures/mixture-reference.csv (one row per
# interval), both written by dev/fixtures/mixture_reference.py: mpmath at 60 digits,
# every critical point of the density found on a dense grid and refined, the
# level solved on the mass, then checked (mass, density at the ends, a grid
# over the whole support, finite differences of the condition numbers).
#
# Every end in the table is well conditioned (kappa at most about 4), so the
# bound max(1e-12, 16 * 2^-53 * kappa) of the package's other functions is
# 1e-12 throughout: the error of an end y = ln x relative to max(1, |y|),
# which is the relative error of x for |y| <= 1.

skip_if_not("lnormMixHdi" %in% getNamespaceExports("dravik"),
            "lnormMixHdi() is not in this build of dravik")

read_mixture_fixture <- function() {
  path <- function(name) testthat::test_path("fixtures", name)
  draws <- utils::read.csv(path("mixture-cases.csv"), comment.char = "#",
                           colClasses = "character")
  ref <- utils::read.csv(path("mixture-reference.csv"), comment.char = "#",
                         colClasses = "character")
  hex <- function(x) ifelse(x == "NA", NA_real_, as.numeric(x))
  draws <- data.frame(case = draws$case, meanlog = hex(draws$meanlog),
                      sdlog = hex(draws$sdlog), weight = hex(draws$weight))
  num <- c("intervals", "interval", "log_lower", "log_upper", "lower", "upper", "mass",
           "density", "log_density", "kappa_lower", "kappa_upper")
  ref[num] <- lapply(ref[num], as.numeric)
  ref$coverage <- as.numeric(ref$coverage)
  cases <- lapply(split(seq_len(nrow(ref)), factor(ref$case, unique(ref$case))), function(rows) {
    r <- ref[rows, ]
    d <- draws[draws$case == r$case[1], ]
    list(name = r$case[1], coverage = r$coverage[1], meanlog = d$meanlog, sdlog = d$sdlog,
         weights = if (anyNA(d$weight)) NULL else d$weight, ref = r)
  })
  stopifnot(setequal(names(cases), unique(draws$case)))
  cases
}

# ln g(y), the natural-scale density of the mixture at x = e^y, and its
# slope d ln g / dy, in double precision (terms shifted by the largest).
mix_log_density <- function(y, meanlog, sdlog, weights) {
  w <- if (is.null(weights)) rep(1, length(meanlog)) else weights
  keep <- w > 0
  w <- w[keep] / sum(w[keep])
  meanlog <- meanlog[keep]
  sdlog <- sdlog[keep]
  vapply(y, function(yi) {
    e <- log(w) - log(sdlog) - 0.5 * log(2 * pi) - (yi - meanlog)^2 / (2 * sdlog^2)
    p <- exp(e - max(e))
    c(log_g = max(e) + log(sum(p)) - yi,
      slope = sum(p * -(yi - meanlog) / sdlog^2) / sum(p) - 1)
  }, c(log_g = 0, slope = 0))
}

# The mass outside the region [a_1, b_1] u ... u [a_J, b_J] (log scale),
# summed from its own pieces, lower tail, gaps and upper tail, so that a
# coverage near 1 does not cancel.
mix_tail <- function(lower, upper, meanlog, sdlog, weights) {
  w <- if (is.null(weights)) rep(1, length(meanlog)) else weights
  w <- w / sum(w)
  between <- function(a, b) {
    za <- (a - meanlog) / sdlog
    zb <- (b - meanlog) / sdlog
    ifelse(za > 0, pnorm(za, lower.tail = FALSE) - pnorm(zb, lower.tail = FALSE),
           pnorm(zb) - pnorm(za))
  }
  J <- length(lower)
  t <- pnorm((lower[1] - meanlog) / sdlog) +
    pnorm((upper[J] - meanlog) / sdlog, lower.tail = FALSE)
  for (j in seq_len(J - 1)) t <- t + between(upper[j], lower[j + 1])
  sum(w * t)
}

# Error of an end on the log scale over its bound: at most 1 passes.
end_ratio <- function(got_log, exact_log, kappa) {
  r <- abs(got_log - exact_log) / pmax(1, abs(exact_log)) / pmax(1e-12, 16 * 2^-53 * kappa)
  r[!is.finite(r)] <- Inf
  r
}

mixture_cases <- read_mixture_fixture()

test_that("the fixture holds the table of mixtures", {
  n <- vapply(mixture_cases, function(k) k$ref$intervals[1], 0)
  expect_true(all(c(2, 5) %in% n))                           # separated groups
  expect_true(any(vapply(mixture_cases, function(k) length(k$meanlog) == 1, NA)))
  expect_true(any(vapply(mixture_cases, function(k) length(k$meanlog) >= 300, NA)))
  expect_true(all(c(1 - 1e-9, 1e-6) %in% vapply(mixture_cases, `[[`, 0, "coverage")))
  expect_true(any(vapply(mixture_cases, function(k) min(k$meanlog) > 290, NA)))
  expect_true(any(vapply(mixture_cases, function(k) !is.null(k$weights), NA)))
  expect_true(any(vapply(mixture_cases, function(k) diff(range(k$meanlog)) > 50, NA)))
  expect_true(any(vapply(mixture_cases, function(k) diff(range(k$sdlog)) > 0.9, NA)))
})

for (k in mixture_cases) {
  test_that(sprintf("the region of '%s' is the exact one, on both scales", k$name), {
    ref <- k$ref
    # Valid input: no warning and no message on the way.
    fit <- expect_silent(lnormMixHdi(k$coverage, k$meanlog, k$sdlog, weights = k$weights))
    fit_log <- expect_silent(lnormMixHdi(k$coverage, k$meanlog, k$sdlog, weights = k$weights,
                                         log = TRUE))
    for (f in list(fit, fit_log)) {
      expect_s3_class(f, "data.frame")
      expect_named(f, c("element", "coverage", "lower", "upper", "mass", "density"))
      # The same number of intervals, in order, all of the one mixture.
      expect_equal(nrow(f), ref$intervals[1])
      expect_true(all(f$element == 1))
      expect_false(is.unsorted(f$lower, strictly = TRUE))
      # The masses, and their sum against the coverage.
      expect_lte(max(abs(f$mass - ref$mass)), 1e-13)
      expect_lte(abs(sum(f$mass) - k$coverage), 1e-13)
    }
    # The ends: on the natural scale the relative error of x is the
    # absolute error of y = ln x.
    expect_lte(max(end_ratio(log(fit$lower), ref$log_lower, ref$kappa_lower),
                   end_ratio(log(fit$upper), ref$log_upper, ref$kappa_upper)), 1)
    expect_lte(max(abs(fit$lower / ref$lower - 1) / pmax(1, abs(ref$log_lower)),
                   abs(fit$upper / ref$upper - 1) / pmax(1, abs(ref$log_upper))), 1e-12)
    expect_lte(max(end_ratio(fit_log$lower, ref$log_lower, ref$kappa_lower),
                   end_ratio(fit_log$upper, ref$log_upper, ref$kappa_upper)), 1)
    # The level: the density reported, and the density of the mixture at
    # the ends found, equal to the exact level lambda.
    expect_lte(max(abs(fit$density / ref$density - 1)), 1e-12)
    expect_lte(max(abs(fit_log$density - ref$log_density)), 1e-12)
    ends <- c(fit_log$lower, fit_log$upper)
    at_ends <- mix_log_density(ends, k$meanlog, k$sdlog, k$weights)
    # A double end is off by up to an ulp of y, which moves ln g by the
    # slope times that much.
    slack <- abs(at_ends["slope", ]) * 2 * 2^-53 * pmax(1, abs(ends))
    expect_lte(max(abs(at_ends["log_g", ] - ref$log_density[1]) - slack), 1e-12)
    expect_lte(max(abs(at_ends["log_g", ] - log(fit$density[1])) - slack), 1e-12)
    # The mass outside the region found, from its own pieces, against
    # 1 - c: near coverage 1 this is what a sum of masses near 1 cannot show.
    if (k$coverage > 0.5) {
      tail <- mix_tail(fit_log$lower, fit_log$upper, k$meanlog, k$sdlog, k$weights)
      expect_lte(abs(tail / (1 - k$coverage) - 1), 1e-12)
    }
  })
}

test_that("many observations in one call give each one's exact region", {
  # The cases of 100 draws and one coverage as the columns of one S x N
  # matrix, a call for each coverage.
  same <- Filter(function(k) length(k$meanlog) == 100 && is.null(k$weights), mixture_cases)
  expect_gte(length(same), 3)
  meanlog <- unname(vapply(same, `[[`, double(100), "meanlog"))
  sdlog <- unname(vapply(same, `[[`, double(100), "sdlog"))
  coverage <- unname(vapply(same, `[[`, 0, "coverage"))
  for (log_scale in c(FALSE, TRUE)) {
    for (cv in unique(coverage)) {
      j_at <- which(coverage == cv)
      ref <- do.call(rbind, Map(function(k, j) cbind(k$ref, element = j), same[j_at], j_at))
      fit <- lnormMixHdi(cv, meanlog, sdlog, log = log_scale)
      fit <- fit[fit$element %in% j_at, ]
      expect_equal(fit$element, as.character(ref$element))
      got_lower <- if (log_scale) fit$lower else log(fit$lower)
      got_upper <- if (log_scale) fit$upper else log(fit$upper)
      expect_lte(max(end_ratio(got_lower, ref$log_lower, ref$kappa_lower),
                     end_ratio(got_upper, ref$log_upper, ref$kappa_upper)), 1)
      expect_lte(max(abs(fit$mass - ref$mass)), 1e-13)
      # Each column alone gives the same rows.
      for (j in j_at) {
        alone <- lnormMixHdi(cv, meanlog[, j], sdlog[, j], log = log_scale)
        expect_identical(unname(as.list(fit[fit$element == j, -1])),
                         unname(as.list(alone[, -1])))
      }
    }
  }
})
