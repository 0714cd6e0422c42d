# dlnormMix(), plnormMix(), qlnormMix(): against a high-precision table,
# against their closed forms and the stats functions, and R's conventions.

num_list <- function(s) as.double(strsplit(s, ";", fixed = TRUE)[[1]])

test_that("quantiles match the 50-digit reference table from 1e-300 to 1 - 1e-300", {
  ref <- utils::read.csv(test_path("fixtures", "mixture-quantiles.csv"),
                         colClasses = "character")
  for (i in seq_len(nrow(ref))) {
    r <- ref[i, ]
    mu <- num_list(r$meanlog)
    sg <- num_list(r$sdlog)
    w <- num_list(r$weights)
    p <- as.double(r$p)
    lower <- r$tail == "lower"
    y <- as.double(r$logq)
    q <- qlnormMix(p, mu, sg, w, lower.tail = lower)
    # 1e-13 relative, and beyond it only what the conditioning takes: a tail
    # probability known to a few units of rounding moves the quantile by
    # that over the density of log X there (the median of two groups far
    # apart lies where the density is 1e-5, and double sums without R's
    # long double accumulator leave 1e-11 of it).
    tol <- 1e-13 * abs(y) + 8 * .Machine$double.eps * min(p, 1 - p) /
      (exp(y) * dlnormMix(exp(y), mu, sg, w))
    expect_lt(abs(log(q) - y), tol, label = paste(r$case, r$tail, r$p))
    # The same probability as a logarithm.
    ql <- qlnormMix(log(p), mu, sg, w, lower.tail = lower, log.p = TRUE)
    expect_lt(abs(log(ql) - y), tol, label = paste(r$case, r$tail, r$p, "log.p"))
  }
})

test_that("p -> q -> p holds in both tails", {
  set.seed(11)
  p <- c(1e-250, 1e-12, 0.01, 0.3, 0.5, 0.8, 0.999)
  for (s in c(2, 7, 30)) {
    mu <- rnorm(s, 0, 2)
    sg <- exp(rnorm(s, -0.5, 0.7))
    w <- runif(s)
    for (lower in c(TRUE, FALSE)) {
      q <- qlnormMix(p, mu, sg, w, lower.tail = lower)
      back <- plnormMix(q, mu, sg, w, lower.tail = lower)
      expect_lt(max(abs(back - p) / p), 1e-12)
      lback <- plnormMix(q, mu, sg, w, lower.tail = lower, log.p = TRUE)
      expect_lt(max(abs(lback - log(p)) / abs(log(p))), 1e-13)
    }
  }
  # Log probabilities far beyond the doubles (log.p = TRUE).
  lp <- c(-1000, -1e5)
  for (lower in c(TRUE, FALSE)) {
    q <- qlnormMix(lp, c(0, 1), c(1, 0.5), log.p = TRUE, lower.tail = lower)
    back <- plnormMix(q, c(0, 1), c(1, 0.5), log.p = TRUE, lower.tail = lower)
    expect_lt(max(abs(back - lp) / abs(lp)), 1e-13)
  }
})

test_that("the density and distribution function are the weighted sums of the components'", {
  mu <- c(-1, 0.5, 2)
  sg <- c(0.4, 1, 0.3)
  w <- c(1, 2, 1)
  x <- c(0.01, 0.3, 1, 2.5, 7, 40)
  dens <- vapply(x, function(v) sum(w * dlnorm(v, mu, sg)) / sum(w), 0)
  cdf <- vapply(x, function(v) sum(w * plnorm(v, mu, sg)) / sum(w), 0)
  sf <- vapply(x, function(v) sum(w * plnorm(v, mu, sg, lower.tail = FALSE)) / sum(w), 0)
  expect_equal(dlnormMix(x, mu, sg, w), dens, tolerance = 1e-14)
  expect_equal(dlnormMix(x, mu, sg, w, log = TRUE), log(dens), tolerance = 1e-14)
  expect_equal(plnormMix(x, mu, sg, w), cdf, tolerance = 1e-14)
  expect_equal(plnormMix(x, mu, sg, w, lower.tail = FALSE), sf, tolerance = 1e-14)
  # Far tails keep their digits as logarithms.
  ld <- dlnormMix(1e-200, mu, sg, w, log = TRUE)
  terms <- log(w / sum(w)) + dlnorm(1e-200, mu, sg, log = TRUE)
  expect_equal(ld, max(terms) + log(sum(exp(terms - max(terms)))), tolerance = 1e-14)
  lp <- plnormMix(1e100, mu, sg, w, lower.tail = FALSE, log.p = TRUE)
  terms <- log(w / sum(w)) + plnorm(1e100, mu, sg, lower.tail = FALSE, log.p = TRUE)
  expect_equal(lp, max(terms) + log(sum(exp(terms - max(terms)))), tolerance = 1e-14)
})

test_that("a mixture of one component gives the stats functions' values bit for bit", {
  p <- c(1e-300, 0.05, 0.5, 0.95, 1 - 1e-10)
  x <- c(0.1, 1, 3)
  cases <- list(list(0.3, 0.7, NULL), list(c(0.3, 5), c(0.7, 2), c(1, 0)),
                list(rep(0.3, 4), 0.7, NULL))
  for (cs in cases) {
    mu <- cs[[1]]
    sg <- cs[[2]]
    w <- cs[[3]]
    for (lower in c(TRUE, FALSE)) {
      expect_identical(qlnormMix(p, mu, sg, w, lower.tail = lower),
                       qlnorm(p, 0.3, 0.7, lower.tail = lower))
      expect_identical(qlnormMix(log(p), mu, sg, w, lower.tail = lower, log.p = TRUE),
                       qlnorm(log(p), 0.3, 0.7, lower.tail = lower, log.p = TRUE))
      expect_identical(plnormMix(x, mu, sg, w, lower.tail = lower),
                       plnorm(x, 0.3, 0.7, lower.tail = lower))
    }
    expect_identical(dlnormMix(x, mu, sg, w), dlnorm(x, 0.3, 0.7))
    expect_identical(dlnormMix(x, mu, sg, w, log = TRUE), dlnorm(x, 0.3, 0.7, log = TRUE))
  }
})

test_that("shapes: a vector for one mixture, an N x K matrix named by observation", {
  mu <- cbind(a = c(0, 0.2, 0.1), b = c(1, 1.3, 0.9))
  sg <- c(0.5, 0.6, 0.4)
  p <- c(lo = 0.05, mid = 0.5, hi = 0.95)
  q <- qlnormMix(p, mu, sg)
  expect_identical(dim(q), c(2L, 3L))
  expect_identical(dimnames(q), list(c("a", "b"), c("lo", "mid", "hi")))
  expect_identical(q["b", ], qlnormMix(p, mu[, "b"], sg))
  expect_identical(names(qlnormMix(p, mu[, 1], sg)), names(p))
  # The attributes of the values, as qlnorm() keeps them.
  for (v in list(matrix(c(0.1, 0.5, 0.7, 0.9), 2, dimnames = list(c("a", "b"), NULL)),
                 ts(c(0.2, 0.6), start = 2000), structure(c(0.3, 0.4), unit = "prob"))) {
    expect_identical(attributes(qlnormMix(v, mu[, 1], sg)), attributes(qlnorm(v)))
    expect_identical(attributes(dlnormMix(v, mu[, 1], sg)), attributes(dlnorm(v)))
  }
  expect_null(dimnames(qlnormMix(unname(p), unname(mu), sg)))
  expect_identical(dim(plnormMix(c(1, 2), mu[, 1, drop = FALSE], sg)), c(1L, 2L))
  expect_identical(qlnormMix(numeric(0), mu[, 1], sg), numeric(0))
  expect_identical(dim(dlnormMix(numeric(0), mu, sg)), c(2L, 0L))
  # sigma as an S x 1 matrix (a draws_matrix of one variable) is S draws.
  expect_identical(qlnormMix(p, mu, matrix(sg, ncol = 1)), q)
  # A weight matrix is a call per column.
  w <- cbind(c(1, 2, 0), c(0.5, 0.1, 3))
  qw <- qlnormMix(p, mu, sg, w)
  for (j in 1:2) expect_identical(qw[j, ], qlnormMix(p, mu[, j], sg, w[, j]))
  pw <- plnormMix(c(1, 2), mu, sg, w)
  for (j in 1:2) expect_identical(pw[j, ], plnormMix(c(1, 2), mu[, j], sg, w[, j]))
})

test_that("rvars are N mixtures, named as their elements", {
  skip_if_not_installed("posterior")
  mu <- cbind(a = c(0, 0.2, 0.1), b = c(1, 1.3, 0.9))
  sg <- c(0.5, 0.6, 0.4)
  rv <- posterior::rvar(mu)
  p <- c(0.1, 0.9)
  expect_identical(qlnormMix(p, rv, 0.5), qlnormMix(p, mu, 0.5))
  expect_identical(qlnormMix(p, rv, posterior::rvar(sg)), qlnormMix(p, mu, sg))
  expect_identical(dlnormMix(2, rv, posterior::rvar(sg)), dlnormMix(2, mu, sg))
})

test_that("R's conventions for d/p/q functions", {
  mu <- c(0, 1)
  sg <- c(1, 0.5)
  expect_warning(q <- qlnormMix(c(-0.1, 0.5, 1.2, NA, NaN), mu, sg), "NaNs produced")
  expect_identical(q[c(1, 3)], c(NaN, NaN))
  expect_identical(q[4], NA_real_)
  expect_identical(q[5], NaN)
  expect_warning(qlnormMix(0.1, mu, sg, log.p = TRUE), "NaNs produced")
  expect_identical(qlnormMix(c(0, 1), mu, sg), c(0, Inf))
  expect_identical(qlnormMix(c(0, 1), mu, sg, lower.tail = FALSE), c(Inf, 0))
  expect_identical(qlnormMix(c(-Inf, 0), mu, sg, log.p = TRUE), c(0, Inf))
  expect_identical(dlnormMix(c(-1, 0, Inf, NA), mu, sg), c(0, 0, 0, NA))
  expect_identical(dlnormMix(-1, mu, sg, log = TRUE), -Inf)
  expect_identical(plnormMix(c(-1, 0, Inf, NA), mu, sg), c(0, 0, 1, NA))
  expect_identical(plnormMix(c(-1, Inf), mu, sg, lower.tail = FALSE), c(1, 0))
  expect_identical(plnormMix(-1, mu, sg, log.p = TRUE), -Inf)
  x <- c(0.2, 1, 4)
  expect_equal(plnormMix(x, mu, sg) + plnormMix(x, mu, sg, lower.tail = FALSE), c(1, 1, 1),
               tolerance = 1e-15)
  expect_equal(qlnormMix(0.3, mu, sg, lower.tail = FALSE), qlnormMix(0.7, mu, sg),
               tolerance = 1e-14)
})

test_that("sdlog 0 is a point mass: steps in F, the left-continuous inverse", {
  # Atoms at 1 and e (weight 1/4 each) beside LN(1, 1) and LN(2, 0.5).
  mu <- c(0, 1, 1, 2)
  sg <- c(0, 0, 1, 0.5)
  f1 <- plnormMix(1, mu, sg)
  below <- plnormMix(1 - 1e-12, mu, sg)
  expect_equal(f1 - below, 0.25, tolerance = 1e-9)
  expect_equal(qlnormMix(c(below + 1e-6, f1), mu, sg), c(1, 1))
  expect_gt(qlnormMix(f1 + 1e-9, mu, sg), 1)
  p <- c(0.1, 0.3, 0.5, 0.9)
  q <- qlnormMix(p, mu, sg)
  expect_identical(q[3], exp(1))
  expect_equal(plnormMix(q[c(2, 4)], mu, sg), p[c(2, 4)], tolerance = 1e-13)
  expect_identical(dlnormMix(c(1, exp(1)), mu, sg), c(Inf, Inf))
  expect_equal(dlnormMix(2, mu, sg), 0.25 * sum(dlnorm(2, c(1, 2), c(1, 0.5))),
               tolerance = 1e-14)
  # A far tail beyond an atom is not lost in the atom's mass.
  for (lower in c(TRUE, FALSE)) {
    at <- if (lower) -2 else 2
    q <- qlnormMix(1e-130, c(0, at), c(0.2, 0), c(0.7, 0.3), lower.tail = lower)
    expect_true(if (lower) q < exp(at) else q > exp(at))
    expect_equal(plnormMix(q, c(0, at), c(0.2, 0), c(0.7, 0.3), lower.tail = lower), 1e-130,
                 tolerance = 1e-12)
  }
  # Only point masses: a weighted discrete quantile (p = 1 gives Inf, as
  # qlnorm(1, 0, 0) does).
  expect_identical(qlnormMix(c(0.2, 0.5, 0.51, 1), c(0, 1, 2), 0, c(1, 1, 2)),
                   c(exp(c(0, 1, 2)), Inf))
  # A point mass at 0 (meanlog -Inf).
  expect_identical(plnormMix(0, c(-Inf, 0), 1), 0.5)
  expect_identical(qlnormMix(0.4, c(-Inf, 0), 1), 0)
  expect_identical(dlnormMix(c(-1, 0), c(-Inf, 0), 1), c(0, Inf))
  expect_identical(plnormMix(-1, c(-Inf, 0), 1), 0)
})

test_that("missing and invalid draws, and the errors", {
  mu <- cbind(c(0, NA, 1), c(0, 1, 1), c(0, NaN, 2))
  q <- qlnormMix(0.5, mu, 0.5)
  expect_identical(q[c(1, 3), 1], c(NA_real_, NaN))
  expect_false(is.na(q[2, 1]))
  expect_warning(v <- plnormMix(1, c(0, 1), c(1, -1)), "NaNs produced")
  expect_identical(v, NaN)
  # A draw of weight 0 drops out, missing or not.
  expect_identical(qlnormMix(0.3, c(0, NA, 1), 0.5, c(1, 0, 1)), qlnormMix(0.3, c(0, 1), 0.5))
  expect_error(qlnormMix(0.5, c(0, 1), 1, c(1, NA)), "weights")
  expect_error(qlnormMix(0.5, c(0, 1), 1, c(1, -1)), "weights")
  expect_error(qlnormMix(0.5, c(0, 1), 1, c(0, 0)), "weights")
  expect_error(qlnormMix(0.5, c(0, 1), c(1, 2, 3)), "sdlog")
  expect_error(qlnormMix(0.5, cbind(c(0, 1), c(1, 2)), 1, matrix(1, 2, 3)), "weights")
  expect_error(qlnormMix("a", c(0, 1), 1), "`p` must be numeric")
  expect_error(dlnormMix(1, c(0, 1), 1, log = NA), "`log`")
  expect_error(plnormMix(1, c(0, 1), 1, lower.tail = "no"), "`lower.tail`")
  expect_error(qlnormMix(0.5, c(0, 1)), "sdlog")
})
