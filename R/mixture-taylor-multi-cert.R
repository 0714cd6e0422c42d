# The certificate of the few-interval path (mixture-taylor-multi.R): that
# the intervals its polynomials found are the region of the row.
#
# The mathematics.  The certificate that {g >= lambda} (g the natural-scale
# density, lambda = g(y_1)) is the union of the intervals [a_j, b_j]: with e_j an eighth of
# interval j (at most a quarter of a gap beside it), g' > 0 on
# [a_j - e_j, a_j + e_j], g > lambda on [a_j + e_j, b_j - e_j] and g' < 0 on
# [b_j - e_j, b_j + e_j] (taylor_stretch(), of kinds 1, 0, -1), or, for an
# interval narrower than 2 smallest sigmas, g'' < 0 on a window about it
# reaching half the smallest sigma (multi_concave(): g strictly concave
# there with g(a_j) = g(b_j) = lambda is above lambda inside and below
# outside); g < lambda on each gap between the windows and on the parts of
# [min m, max m] outside them (g rises left of min m and falls right of
# max m).  Below the level: each term is a Gaussian of y about m_s, whose
# largest value on a cell is at m_s clamped to the cell, so their sum
# bounds g from above there (multi_below()).  Cells 1, 2, 4, 8 a stretch,
# on all rows at once; a row that fails is tried once more alone with
# cells halved where they fail (multi_certify_row()).  Its limits: a
# coverage below 0.2, rows outside the general method's plain units
# (mix_reach()) or of components far apart (mix_separated()) are left to
# the general method at once; a start whose intervals do not match the
# region (a cluster merged or dropped wrongly) fails the certificate.

# Whether {g >= lambda} is the union of the intervals of the ends E (each
# row's 2K' increasing ends), lambda = g(E[, 1]) (lf = log f_Y there),
# as the opening block says: the stretches of each row, of kinds 1, 0, -1
# (taylor_stretch()) and 2 (below the level, multi_below()).
multi_certify <- function(MU, ISG, M, w, E, lf, mmin, mmax, sgmin) {
  n <- nrow(E)
  ne <- ncol(E)
  nj <- ne / 2L
  a <- E[, 1L]
  s2 <- -lf - log_sqrt_2pi
  A <- E[, seq(1L, ne, by = 2L), drop = FALSE]
  B <- E[, seq(2L, ne, by = 2L), drop = FALSE]
  e <- (B - A) / 8
  if (nj > 1L) {
    g4 <- (A[, -1L, drop = FALSE] - B[, -nj, drop = FALSE]) / 4
    e[, -nj] <- pmin(e[, -nj], g4)
    e[, -1L] <- pmin(e[, -1L], g4)
  }
  good <- rep(TRUE, n)
  # Each stretch on the rows still shown, with cells 1, 2, 4, 8.
  cells <- function(rows, from, to, test) {
    todo <- rows[to[rows] > from[rows]]
    for (J in c(1L, 2L, 4L, 8L)) {
      if (!length(todo)) break
      todo <- todo[!test(todo, from[todo], to[todo], J)]
    }
    good[todo] <<- FALSE
  }
  kind_test <- function(kind) function(k, l, r, J) taylor_stretch(MU, ISG, M, w, k, a, s2, l, r, J, kind)
  below_test <- function(k, l, r, J) multi_below(MU, ISG, M, w, k, a, s2, l, r, J)
  concave_test <- function(k, l, r, J) multi_concave(MU, ISG, M, w, k, a, s2, l, r, J)
  # The stretch each interval's proof covers (lo, hi): as multi_certify_row().
  lo <- A - e
  hi <- B + e
  reach_l <- cbind(rep(Inf, n), if (nj > 1L) g4)
  reach_r <- cbind(if (nj > 1L) g4, rep(Inf, n))
  for (j in seq_len(nj)) {
    narrow <- B[, j] - A[, j] < 2 * sgmin
    wide <- which(good & !narrow)
    for (kind in c(1L, 0L, -1L)) {
      from <- switch(kind + 2L, B[, j] - e[, j], A[, j] + e[, j], lo[, j])
      to <- switch(kind + 2L, hi[, j], B[, j] - e[, j], A[, j] + e[, j])
      cells(wide[good[wide]], from, to, kind_test(kind))
    }
    k <- which(good & narrow)
    if (length(k)) {
      lo[k, j] <- A[k, j] - pmax(e[k, j], pmin(reach_l[k, j], 0.5 * sgmin[k]))
      hi[k, j] <- B[k, j] + pmax(e[k, j], pmin(reach_r[k, j], 0.5 * sgmin[k]))
      cells(k, lo[, j], hi[, j], concave_test)
    }
    if (!any(good)) return(good)
  }
  from <- cbind(mmin, hi)
  to <- cbind(lo, mmax)
  for (j in seq_len(ncol(from))) cells(which(good), from[, j], to[, j], below_test)
  good
}

# Whether g < lambda on the stretch [from, to] of the rows k, cut into J
# equal cells: on each cell the sum of the terms' largest values (each at
# its m_s clamped to the cell), relative to lambda, below 1 by a margin
# for their rounding.
multi_below <- function(MU, ISG, M, w, k, a, s2, from, to, J) {
  all_rows <- length(k) == nrow(MU)
  Mu <- if (all_rows) MU else MU[k, , drop = FALSE]
  Is <- if (all_rows) ISG else ISG[k, , drop = FALSE]
  Mk <- if (all_rows) M else M[k, , drop = FALSE]
  ak <- a[k]
  sk <- s2[k]
  ok <- rep(TRUE, length(k))
  lo <- from
  for (j in seq_len(J)) {
    hi <- if (j == J) to else from + (to - from) * (j / J)
    P <- pmin(pmax(Mk, lo), hi)
    Z <- (P - Mu) * Is
    bound <- as.vector((exp(-0.5 * Z * Z + (ak - P) + sk) * Is) %*% w)
    ok <- ok & !is.na(bound) & bound < 1 - 1e-10
    lo <- hi
  }
  ok
}

# The certificate of multi_certify() for one row (1 x S matrices), with
# cells halved where they fail (at most multi_cells tests a row): each
# interval's window [a_j - e_j, b_j + e_j] shown by g'' < 0 on it (g
# strictly concave there with g(a_j) = g(b_j) = lambda: above lambda
# inside, below outside), else by the kinds 1, 0, -1 of multi_certify();
# each stretch between windows (and beside them, within [min m, max m])
# by cells each below the level (multi_below()), or with g monotone on it
# and its value at the end where g is highest below the level.
multi_cells <- 200L

multi_certify_row <- function(MU, ISG, M, w, E, lf, mmin, mmax, sgmin) {
  ne <- length(E)
  nj <- ne / 2L
  a <- E[1L]
  s2 <- -lf - log_sqrt_2pi
  A <- E[seq(1L, ne, by = 2L)]
  B <- E[seq(2L, ne, by = 2L)]
  e <- (B - A) / 8
  if (nj > 1L) {
    g4 <- (A[-1L] - B[-nj]) / 4
    e[-nj] <- pmin(e[-nj], g4)
    e[-1L] <- pmin(e[-1L], g4)
  }
  budget <- multi_cells
  value <- function(p) {
    z <- (p - MU) * ISG
    sum(w * exp(-0.5 * z * z + (a - p) + s2) * ISG)
  }
  stretch <- function(l, r, kind) taylor_stretch(MU, ISG, M, w, 1L, a, s2, l, r, 1L, kind)
  below <- function(l, r) {
    multi_below(MU, ISG, M, w, 1L, a, s2, l, r, 1L) ||
      (stretch(l, r, -1L) && value(l) < 1 - 1e-10) ||
      (stretch(l, r, 1L) && value(r) < 1 - 1e-10)
  }
  concave <- function(l, r) multi_concave(MU, ISG, M, w, 1L, a, s2, l, r, 1L)
  prove <- function(l, r, test, depth) {
    budget <<- budget - 1L
    if (budget < 0L) return(FALSE)
    if (test(l, r)) return(TRUE)
    mid <- 0.5 * (l + r)
    depth > 0L && mid > l && mid < r && prove(l, mid, test, depth - 1L) &&
      prove(mid, r, test, depth - 1L)
  }
  # The stretch each interval's proof covers: [a_j - e_j, b_j + e_j], or
  # for a narrow interval (beside a mode) a concave window reaching
  # further out, up to half the smallest sdlog (at most a quarter of a
  # gap), where g falls fast enough for the cells of the gap.
  lo <- A - e
  hi <- B + e
  kinds <- function(j) {
    for (x in list(c(lo[j], A[j] + e[j], 1), c(A[j] + e[j], B[j] - e[j], 0),
                   c(B[j] - e[j], hi[j], -1))) {
      shown <- FALSE
      for (J in c(1L, 2L, 4L, 8L)) {
        shown <- taylor_stretch(MU, ISG, M, w, 1L, a, s2, x[1L], x[2L], J, as.integer(x[3L]))
        if (shown) break
      }
      if (!shown) return(FALSE)
    }
    TRUE
  }
  reach_l <- c(Inf, if (nj > 1L) g4)
  reach_r <- c(if (nj > 1L) g4, Inf)
  for (j in seq_len(nj)) {
    narrow <- B[j] - A[j] < 2 * sgmin
    ok <- !narrow && kinds(j)
    if (!ok && narrow) {
      xl <- max(e[j], min(reach_l[j], 0.5 * sgmin))
      xr <- max(e[j], min(reach_r[j], 0.5 * sgmin))
      ok <- prove(A[j] - xl, B[j] + xr, concave, 3L)
      if (ok) {
        lo[j] <- A[j] - xl
        hi[j] <- B[j] + xr
      }
    }
    # Concavity is tried on at most 8 cells (a wide interval about a
    # cluster of spread centres is not concave).
    if (!ok) ok <- prove(lo[j], hi[j], concave, 3L)
    if (!ok && narrow) ok <- kinds(j)
    if (!ok) return(FALSE)
  }
  from <- c(mmin, hi)
  to <- c(lo, mmax)
  for (j in seq_along(from)) {
    if (to[j] > from[j] && !prove(from[j], to[j], below, 20L)) return(FALSE)
  }
  TRUE
}

# Whether g'' < 0 on the stretch [from, to] of the rows k, cut into J
# equal cells: each term T_s is a Gaussian about m_s, T_s'' = T_s h_s with
# h_s = ((y - m_s)^2/sigma_s^2 - 1)/sigma_s^2; on a cell T_s h_s is at
# most (the smallest T_s)(the largest h_s) where that h_s is negative,
# else (the largest T_s, at m_s clamped to the cell)(the largest h_s).
multi_concave <- function(MU, ISG, M, w, k, a, s2, from, to, J) {
  all_rows <- length(k) == nrow(MU)
  Mu <- if (all_rows) MU else MU[k, , drop = FALSE]
  Is <- if (all_rows) ISG else ISG[k, , drop = FALSE]
  Mk <- if (all_rows) M else M[k, , drop = FALSE]
  ak <- a[k]
  sk <- s2[k]
  term <- function(p) {
    Z <- (p - Mu) * Is
    exp(-0.5 * Z * Z + (ak - p) + sk) * Is
  }
  ok <- rep(TRUE, length(k))
  l <- from
  tl <- term(l)
  ul <- (l - Mk) * Is
  for (j in seq_len(J)) {
    r <- if (j == J) to else from + (to - from) * (j / J)
    tr <- term(r)
    ur <- (r - Mk) * Is
    hmax <- (pmax(ul * ul, ur * ur) - 1) * Is * Is
    up <- hmax > 0
    Tb <- pmin(tl, tr)
    if (any(up)) Tb[up] <- term(pmin(pmax(Mk, l), r))[up]
    B <- Tb * hmax
    total <- as.vector(B %*% w)
    ok <- ok & !is.na(total) & total < -1e-10 * as.vector(abs(B) %*% w)
    l <- r
    tl <- tr
    ul <- ur
  }
  ok
}
