# The cell bounds from the terms near a cell and an explicit bound of the
# others (mixture-near.R), against the bounds from all terms and against
# g' and g'' on a fine grid; and the regions with and without the split.

# g' and g'' of row 1 of P on the points y.
near_truth <- function(P, y) {
  Z <- outer(y, P$M[1, ], "-") * rep(P$ISG[1, ], each = length(y))
  E <- exp(rep(P$LA[1, ], each = length(y)) - 0.5 * Z * Z)
  isg <- rep(P$ISG[1, ], each = length(y))
  list(d1 = rowSums(-Z * E * isg), d2 = rowSums((Z * Z - 1) * E * isg * isg))
}

# Every certificate of the near bounds, for windows of near terms chosen
# by hand (as tight as one centre beside the cell, the rest far), must hold
# on the grid, and imply the certificate from all terms (whose own
# certificates, the centred form's among them, must hold too).
check_near <- function(m, sg, w, cells) {
  P <- dravik:::mix_prepare(matrix(m, 1), matrix(sg, 1), w)
  NR <- dravik:::near_prepare(P, 1L, min_draws = 1L)
  ms <- NR$MS[1, ]
  shown <- 0L
  for (i in seq_len(nrow(cells))) {
    l <- cells[i, 1]
    r <- cells[i, 2]
    for (reach in c(0, 0.5, 2.5, 6) * max(sg)) {
      lo <- findInterval(l - reach, ms, left.open = TRUE) + 1L
      hi <- findInterval(r + reach, ms)
      if (hi < lo) next
      # The far bounds need zf >= sqrt(3 + sqrt(6)): a shorter reach is not a split the engine makes.
      zf <- reach / max(sg)
      if (zf < sqrt(3 + sqrt(6))) next
      nt <- dravik:::near_terms(P, NR, 1L, lo, hi, zf)
      b <- dravik:::cell_bounds(nt$Q, 1L, l, r, nt$far)
      a <- dravik:::cell_bounds(P, 1L, l, r)
      tr <- near_truth(P, seq(l, r, length.out = 201))
      shown <- shown + b$monotone + b$convex + b$concave
      for (x in list(a, b)) {
        if (x$monotone) expect_true(all(tr$d1 > 0) || all(tr$d1 < 0))
        if (x$convex) expect_true(all(tr$d2 > 0))
        if (x$concave) expect_true(all(tr$d2 < 0))
      }
      expect_true(!b$monotone || a$monotone)
      expect_true(!b$convex || a$convex)
      expect_true(!b$concave || a$concave)
    }
  }
  shown
}

test_that("the bounds from the near terms and a far bound certify only what holds", {
  set.seed(3)
  # A new group level in small: centres spread far beyond sigma.
  m <- sort(rnorm(60, 0, 1))
  sg <- rep(0.02, 60)
  w <- rep(1 / 60, 60)
  cells <- cbind(m[c(5, 20, 40)] - 0.01, m[c(5, 20, 40)] + 0.005)
  cells <- rbind(cells, cbind(m[30] + 0.03, m[30] + 0.08), cbind(m[1] - 0.1, m[1] - 0.05))
  expect_gt(check_near(m, sg, w, cells), 0)
  # sigma and the weights varying, two clusters.
  m <- c(rnorm(30, 0, 0.3), rnorm(30, 3, 0.3))
  sg <- runif(60, 0.05, 0.15)
  w <- runif(60)
  w <- w / sum(w)
  cells <- cbind(c(-0.2, 0.5, 1.4, 2.9), c(-0.1, 0.7, 1.6, 3))
  expect_gt(check_near(m, sg, w, cells), 0)
})

test_that("the regions with the near-term cells are those from all terms", {
  cases <- list(
    function() list(m = rnorm(300, 1, 0.05) + rgamma(300, 40, 40) * rnorm(300), s = 0.02),
    function() list(m = c(rnorm(150, 0, 0.2), rnorm(150, 1.5, 0.2)), s = runif(300, 0.01, 0.03)))
  for (k in seq_along(cases)) {
    set.seed(k)
    d <- cases[[k]]()
    for (cv in c(0.5, 0.9)) {
      old <- options(dravik.mix_near_min = Inf)
      full <- lnormMixHdi(cv, d$m, d$s)
      options(dravik.mix_near_min = 1L)
      near <- lnormMixHdi(cv, d$m, d$s)
      options(old)
      expect_equal(near, full, tolerance = 1e-14)
    }
  }
})

test_that("the sign of l' from the near terms is that from all terms", {
  set.seed(5)
  m <- c(rnorm(200, 0, 1), 4 + rnorm(5, 0, 0.01))
  sg <- runif(205, 0.01, 0.03)
  P <- dravik:::mix_prepare(matrix(m, 1), matrix(sg, 1), rep(1 / 205, 205))
  NR <- dravik:::near_prepare(P, 1L, min_draws = 1L)
  y <- c(seq(-3, 4.5, length.out = 400), m[1:20] + 1e-9, 4 + 1e-6)
  d <- dravik:::near_dl(P, NR, rep(1L, length(y)), y)
  full <- dravik:::ell_abs(y, P$M[rep(1, length(y)), ], P$IV[rep(1, length(y)), ],
                           P$LA[rep(1, length(y)), ])$d
  expect_identical(sign(d), sign(full))
})
