# The certificate of a one-interval region (mixture-taylor.R) from the
# Taylor polynomials at its ends alone, with no further pass over the
# draws: the common case of a coverage below about 2/3, whose interval
# leaves some centres out and whose stretches all lie within about a
# sigma of an end.  A row it cannot show goes to taylor_region(), which
# bounds the terms over cells, so this changes the cost, not the answer.
#
# The mathematics.  At an expansion point y0 with coefficients c_k of
# F(y0 + d) - F(y0) (k = 1..K) the density of Y = ln X and its derivative
# are
#   f(d)  = sum_k k c_k d^(k-1)               + r1,  |r1| <= C sqrt(K!)/K!     q |d|^K,
#   f'(d) = sum_k k (k - 1) c_k d^(k-2)       + r2,  |r2| <= C sqrt(K!)/(K-1)! q |d|^(K-1),
# C = 0.43343 (Cramer's bound on phi^(K), as in taylor_rows()).  With
# g = f e^-y the natural-scale density, g' = (f' - f) e^-y, so on a cell
#   g rises   where f' - f - |r1| - |r2| > 0,
#   g falls   where f' - f + |r1| + |r2| < 0,
#   g > lambda where f - |r1| > lambda e^y (e^y at the cell's right end).
# Each polynomial is bounded on a cell [m - h, m + h] by its Taylor shift
# to the midpoint m, p(m + t) = sum_j b_j t^j: between
# b_0 -/+ sum_{j >= 1} |b_j| h^j, exactly for the polynomial.  The
# stretches are those of taylor_region(): g > lambda on [a + e, b - e]
# (each half from its nearer end), g rising on [min m, a + e] and
# falling on [b - e, max m] where they are not empty; each is cut into 8
# cells, then 32 for rows not yet shown.

taylor_poly_region <- function(ext, k, ya, yb, a, b, lf, mmin, mmax) {
  P <- ext$poly
  deg <- P$deg[k]
  q <- P$q[k]
  CA <- P$A[k, , drop = FALSE]
  CB <- P$B[k, , drop = FALSE]
  e <- (b - a) / 8
  xl <- a + e
  xr <- b - e
  mid <- 0.5 * (a + b)
  # log lambda = log f_Y(a) - a.
  ll <- lf - a
  shown <- rep(FALSE, length(k))
  todo <- seq_along(k)
  for (cells in c(8L, 32L)) {
    i <- todo
    ok <- taylor_poly_cells(CA[i, , drop = FALSE], deg[i], q[i], ya[i], xl[i], mid[i], cells, 0L, ll[i]) &
      taylor_poly_cells(CB[i, , drop = FALSE], deg[i], q[i], yb[i], mid[i], xr[i], cells, 0L, ll[i]) &
      (xl[i] <= mmin[i] | taylor_poly_cells(CA[i, , drop = FALSE], deg[i], q[i], ya[i],
                                            pmin(mmin[i], xl[i]), xl[i], cells, 1L)) &
      (mmax[i] <= xr[i] | taylor_poly_cells(CB[i, , drop = FALSE], deg[i], q[i], yb[i],
                                            xr[i], pmax(mmax[i], xr[i]), cells, -1L))
    shown[i[ok]] <- TRUE
    todo <- i[!ok]
    if (!length(todo)) break
  }
  shown
}

# Whether, for each row, the stretch [lo, hi] cut into `cells` equal cells
# is shown from the polynomial C (coefficients c_1..c_K of each row at y0,
# of degree deg with remainder constant q): kind 0, g > lambda (ll = log
# lambda); 1, g rising; -1, g falling.
taylor_poly_cells <- function(C, deg, q, y0, lo, hi, cells, kind, ll = NULL) {
  n <- nrow(C)
  K <- ncol(C)
  # f in powers of d (degree K - 1), and f' - f.
  f <- C * rep(seq_len(K), each = n)
  p <- if (kind == 0L) f else {
    fd <- cbind(f[, -1L, drop = FALSE] * rep(seq_len(K - 1L), each = n), 0)
    fd - f
  }
  # The cells' midpoints and half-width, rows down and cells across.
  h <- (hi - lo) / (2 * cells)
  m <- (lo - y0) + h * rep(2 * seq_len(cells) - 1, each = n)
  hw <- rep(h, cells)
  rows <- rep(seq_len(n), cells)
  # Taylor shift of each row's polynomial to each midpoint (Horner's
  # scheme repeated): B[, j + 1] = p^(j)(m)/j!.
  B <- p[rows, , drop = FALSE]
  x <- as.vector(m)
  for (i in seq_len(K - 1L)) {
    for (j in (K - 1L):i) B[, j] <- B[, j] + x * B[, j + 1L]
  }
  spread <- 0 * x
  for (j in (K - 1L):1L) spread <- (spread + abs(B[, j + 1L])) * hw
  lower <- B[, 1L] - spread
  upper <- B[, 1L] + spread
  # The Taylor remainders at the cell's farthest point from y0.
  dmax <- abs(x) + hw
  dg <- deg[rows]
  cm <- 0.43343 * sqrt(factorial(dg)) * q[rows]
  r1 <- cm / factorial(dg) * dmax^dg
  # Rounding of the polynomial's sums: a margin of 1e-10 of their size.
  size <- abs(B[, 1L]) + spread
  ok <- if (kind == 0L) {
    lower - r1 - 1e-10 * size > exp(ll[rows] + y0[rows] + x + hw) * (1 + 1e-10)
  } else {
    r <- r1 + cm / factorial(dg - 1) * dmax^(dg - 1)
    if (kind > 0L) lower - r > 1e-10 * (size + r) else upper + r < -1e-10 * (size + r)
  }
  ok[is.na(ok)] <- FALSE
  rowSums(matrix(!ok, n)) == 0
}
