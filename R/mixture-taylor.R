# The one-interval region of a log-normal mixture from Taylor polynomials
# at its ends: the fast path of mix_chunk() (mixture-chunk.R) for the
# common case, a region of one interval.  A row it cannot certify is left
# to the general method (mix_critical(), mix_regions()), so the fast path
# changes the cost, not the answer.
#
# The mathematics.  With Y = ln X, F the mixture's distribution function on
# the log scale and z_s = (y0 - mu_s)/sigma_s,
#   Phi(z + h) - Phi(z) = sum_{k >= 1} phi^(k-1)(z) h^k / k!,
#   phi^(j)(z) = (-1)^j He_j(z) phi(z)
# (He the probabilists' Hermite polynomials), so with h_s = d/sigma_s
#   F(y0 + d) - F(y0) = sum_k c_k d^k,
#   c_k = (-1)^(k-1)/k! sum_s w_s phi(z_s) He_{k-1}(z_s)/sigma_s^k,
# scalars computed from one exact evaluation at y0 (one pass of pnorm for
# the tail there).  The polynomial's derivative is f_Y, the density of Y,
# and the natural-scale density is g(y) = f_Y(y) e^{-y}.  The region
# [a, b] solves
#   E1 = log f_Y(a) - a - log f_Y(b) + b = 0          (equal density)
#   E2 = F(a) + (1 - F(b)) - (1 - c) = 0             (the mass outside)
# the tails summed as they are, so that a coverage near 1 keeps its digits.
# With d_a, d_b the moves from the expansion points this is Newton's method
# on two scalars per row, on the polynomials alone.  The remainders are
# bounded by Cramer's inequality |He_n(x)| e^{-x^2/4} <= 1.086435 sqrt(n!):
# |phi^(K)| <= 0.43343 sqrt(K!), so after the degree K in d
#   |mass remainder|    <= 0.43343 sqrt(K!)/(K+1)! |d|^(K+1) q,
#   |density remainder| <= 0.43343 sqrt(K!)/K!     |d|^K     q,
# q = sum_s w_s sigma_s^-(K+1).  The ends are accepted when both are below
# the rounding (1e-17 of the mass solved, 1e-16 of the density); else more
# terms of the same expansions where they would reach it (taylor_extend()),
# or else the expansion is made again at the ends found, whose moves are
# then tiny.  The start is the log-normal of the mixture's moments, or at a
# high coverage a few normals of the draws binned by sdlog
# (taylor_start_bins()).  The polynomials are formed in
# mixture-taylor-terms.R.
#
# The certificate that [a, b] is the region, {y : g(y) >= lambda},
# lambda = g(a) = g(b): each term of g is a Gaussian of y, rising left of
# its m_s and falling right of it.  With a <= min m, g rises on (-Inf, a]
# (below lambda there, at least lambda on [a, min m]); with b >= max m, so
# on the right.  On [min m, max m] each term is at least the smaller of its
# values at the ends of a cell, so the sum of those minima bounds g from
# below on the cell; the cells (one, then two and four) must all show
# g > lambda.  An interval that leaves some centres out is shown from the
# polynomials alone (mixture-taylor-poly.R), else by bounds of the terms
# over cells (taylor_region()), else when g has one mode, by the tests of
# mix_critical() (the spread of m within the smallest sigma, or
# mix_unimodal()).  A row that fails any step goes to the general method.

# Rows per block: the matrices of a block (16 x 4000 draws, 0.5 MB) stay in
# the cache, which makes each elementwise pass several times cheaper than
# on a whole chunk.
taylor_block <- 16L

# The results of rows whose region the polynomials certify, for n x S
# matrices MU and SG (rows of one chunk, no missing, invalid or point
# component): a list of each row's result (NULL where the general method
# must decide).  sg_draws: sdlog as a vector over the draws when it is
# the same for every row (NULL otherwise), for q.
mix_taylor <- function(MU, SG, w, coverage, log_scale, sg_draws) {
  n <- nrow(MU)
  by_draw <- if (!is.null(sg_draws)) taylor_by_draw(sg_draws, w)
  out <- vector("list", n)
  for (first in seq(1L, n, by = taylor_block)) {
    rows <- first:min(n, first + taylor_block - 1L)
    out[rows] <- taylor_rows(MU[rows, , drop = FALSE], SG[rows, , drop = FALSE], w,
                             coverage[rows], log_scale, by_draw)
  }
  out
}

# The start of the ends at a high coverage, from taylor_bins normal
# components on the log scale: the draws binned by sdlog, each bin with
# its weight and the mean and variance of its draws' mixture.  At 0.99 the
# one log-normal of the mixture's moments misses the ends by about a
# tenth of the smallest sigma, and the bins by some thousandths, so that
# the polynomials reach the rounding at degree 8 instead of 15 or more.
# Newton's method on the two equations of taylor_solve() for these few
# components, all rows at once; a row that does not converge keeps its
# start (ya, yb).  D = MU - the rows' means wm, V = sigma^2 + D^2.
taylor_start_bins <- function(D, V, wm, by_draw, coverage, ya, yb) {
  if (is.null(by_draw$bin)) {
    # The bins, once a chunk (by_draw is its environment).
    ns <- length(by_draw$sg)
    bin <- integer(ns)
    bin[order(by_draw$sg)] <- (seq_len(ns) - 1L) %/% ceiling(ns / taylor_bins) + 1L
    by_draw$bin <- bin
    by_draw$W <- as.vector(rowsum(by_draw$w, bin))
  }
  W <- by_draw$W
  B <- length(W)
  n <- nrow(D)
  Wm <- matrix(W, n, B, byrow = TRUE)
  # Sums over the bins, rows down and bins across.
  bin_sum <- function(X) t(rowsum(t(X) * by_draw$w, by_draw$bin, reorder = TRUE))
  dm <- bin_sum(D) / Wm
  m <- wm + dm
  s <- sqrt(pmax(bin_sum(V) / Wm - dm * dm, 0))
  a <- ya
  b <- yb
  done <- rep(FALSE, n)
  for (it in 1:30) {
    za <- (a - m) / s
    zb <- (b - m) / s
    pa <- Wm * dnorm(za) / s
    pb <- Wm * dnorm(zb) / s
    fa <- rowSums(pa)
    fb <- rowSums(pb)
    la <- rowSums(-pa * za / s) / fa - 1
    lb <- rowSums(-pb * zb / s) / fb - 1
    e1 <- log(fa / fb) - a + b
    e2 <- rowSums(Wm * pnorm(za)) + rowSums(Wm * pnorm(zb, lower.tail = FALSE)) - (1 - coverage)
    det <- lb * fa - la * fb
    sa <- (fb * e1 - lb * e2) / det
    sb <- (fa * e1 - la * e2) / det
    bad <- !is.finite(sa) | !is.finite(sb) | !(la > 0) | !(lb < 0)
    if (any(bad)) break
    a <- a + sa
    b <- b + sb
    done <- abs(sa) + abs(sb) <= 1e-12 * (1 + abs(a) + abs(b))
    if (all(done)) break
  }
  ok <- done & is.finite(a) & is.finite(b) & a < b
  list(ya = ifelse(ok, a, ya), yb = ifelse(ok, b, yb), ok = ok)
}

taylor_rows <- function(MU, SG, w, coverage, log_scale, by_draw) {
  n <- nrow(MU)
  out <- vector("list", n)
  ii <- seq_len(n)
  off <- as.double(n)
  S2 <- SG * SG
  M <- MU - S2
  mmin <- M[ii + off * (max.col(-M, "first") - 1L)]
  mmax <- M[ii + off * (max.col(M, "first") - 1L)]
  # Start: the ends of the log-normal of the mixture's mean and variance on
  # the log scale.  A coverage below 0.2 (ends near the mode, where the
  # equal-density condition needs the relative levels of the general
  # method) goes to the general method at once.
  wm <- as.vector(MU %*% w)
  wv <- as.vector((S2 + (MU - wm)^2) %*% w)
  live <- which(coverage >= 0.2 & is.finite(wm) & is.finite(wv))
  if (!length(live)) return(out)
  ya <- yb <- rep(NA_real_, n)
  e0 <- lnormHdi(coverage[live], wm[live], sqrt(wv[live]), log = TRUE)
  ya[live] <- e0[, 1L]
  yb[live] <- e0[, 2L]
  # Each row's degree of its first expansion: 10 (a move of some 5% of
  # sigma leaves a remainder below the rounding), 8 from the start of
  # taylor_start_bins() at a coverage of 0.95 or more.
  deg <- rep(10L, n)
  high <- live[coverage[live] >= 0.95]
  if (length(high) && !is.null(by_draw) && length(by_draw$sg) >= 16L * taylor_bins) {
    D <- if (length(high) == n) MU - wm else MU[high, , drop = FALSE] - wm[high]
    st <- taylor_start_bins(D, (if (length(high) == n) S2 else S2[high, , drop = FALSE]) + D * D,
                            wm[high], by_draw, coverage[high], ya[high], yb[high])
    ya[high] <- st$ya
    yb[high] <- st$yb
    deg[high[st$ok]] <- 8L
  }
  rm(S2)
  ISG <- 1 / SG
  IV <- if (is.null(by_draw)) ISG * ISG  # (taylor_end() needs it only for a matrix)
  sgmin <- if (!is.null(by_draw)) rep(min(by_draw$sg), n) else
    SG[ii + off * (max.col(-SG, "first") - 1L)]
  # Each row's degree of its next expansion: as above from a start, 4 once
  # the polynomials have converged (the next move is at the level of the
  # last remainder).
  for (stage in 1:8) {
    for (K in sort(unique(deg[live]), decreasing = TRUE)) {
      rows <- live[deg[live] == K]
      all_rows <- length(rows) == n
      Mu <- if (all_rows) MU else MU[rows, , drop = FALSE]
      Is <- if (all_rows) ISG else ISG[rows, , drop = FALSE]
      Iv <- if (all_rows || is.null(IV)) IV else IV[rows, , drop = FALSE]
      q <- taylor_q(K, SG, rows, all_rows, w, by_draw)
      # The recurrences' state is kept for more terms where it is small.
      keep <- length(rows) * as.double(ncol(MU)) <= 2^18
      A <- taylor_end(ya[rows], Mu, Is, Iv, w, K, lower = TRUE, by_draw, keep)
      B <- taylor_end(yb[rows], Mu, Is, Iv, w, K, lower = FALSE, by_draw, keep)
      sol <- taylor_solve(A, B, ya[rows], yb[rows], coverage[rows], 3 * sgmin[rows])
      exact <- sol$converged &
        taylor_exact(K, q, sol$da, sol$db, sol$fa, sol$fb, coverage[rows])
      # Rows that miss the rounding by a little: more terms of the same
      # expansions (taylor_extend()).  `poly` holds each row's polynomials.
      ext <- taylor_extend(A, B, sol, exact, K, q, ya[rows], yb[rows], coverage[rows],
                           sgmin[rows], by_draw)
      sol <- ext$sol
      exact <- ext$exact
      a <- ya[rows] + sol$da
      b <- yb[rows] + sol$db
      exact <- exact & a < b
      # The region: [a, b] when it holds every centre and g stays above the
      # level between them, or when g has one mode (the certificate of
      # mix_unimodal(), for an interval that leaves some centres out).
      hold <- exact & a < mmin[rows] & b > mmax[rows]
      shown <- rep(FALSE, length(rows))
      if (any(hold)) {
        k <- which(hold)
        shown[k] <- taylor_above(Mu[k, , drop = FALSE], Is[k, , drop = FALSE], w,
                                 mmin[rows[k]], mmax[rows[k]], a[k], log(sol$fa[k]))
      }
      if (any(exact & !hold)) {
        k <- which(exact & !hold)
        # From the polynomials alone where they reach (mixture-taylor-poly.R),
        # else by bounds over the draws.
        shown[k] <- taylor_poly_region(ext, k, ya[rows[k]], yb[rows[k]], a[k], b[k],
                                       log(sol$fa[k]), mmin[rows[k]], mmax[rows[k]])
        k <- k[!shown[k]]
      }
      if (length(k <- which(exact & !hold & !shown))) {
        shown[k] <- taylor_region(Mu[k, , drop = FALSE], Is[k, , drop = FALSE],
                                  (if (all_rows) M else M[rows, , drop = FALSE])[k, , drop = FALSE],
                                  w, mmin[rows[k]], mmax[rows[k]], a[k], b[k], log(sol$fa[k]))
        if (!all(shown[k])) {
          k <- k[!shown[k]]
          P <- mix_prepare(Mu[k, , drop = FALSE], SG[rows[k], , drop = FALSE], w)
          uni <- P$spread <= P$sgmin
          if (any(!uni)) uni[!uni] <- mix_unimodal(P, which(!uni))
          shown[k] <- uni
        }
      }
      if (any(shown)) {
        k <- which(shown)
        lf <- log(sol$fa[k])
        # The level log f_Y(a) - a with the move (not rounded to the
        # spacing of a) taken first: one rounding, at the spacing of the
        # level, however large |y|.
        ld <- (lf - sol$da[k]) - ya[rows[k]]
        for (j in seq_along(k)) {
          out[[rows[k[j]]]] <- list(
            lower = if (log_scale) a[k[j]] else exp(a[k[j]]),
            upper = if (log_scale) b[k[j]] else exp(b[k[j]]),
            mass = 1 - sol$outside[k[j]], density = if (log_scale) ld[j] else exp(ld[j]))
        }
      }
      # Rows whose polynomials did not reach the rounding: expanded again
      # at the ends found.
      again <- !exact & sol$converged & is.finite(a) & is.finite(b) & a < b
      again[is.na(again)] <- FALSE
      ya[rows[again]] <- a[again]
      yb[rows[again]] <- b[again]
      deg[rows[again]] <- 4L
      deg[rows[!again]] <- 0L
    }
    live <- which(deg > 0L & vapply(out, is.null, NA))
    if (!length(live)) break
  }
  out
}

# Newton's method on (d_a, d_b) for E1 = E2 = 0 on the polynomials, all
# rows at once (a row stops when its steps reach the rounding; a stopped
# row moves no more, so that its ends do not depend on the other rows).
# The polynomials are meant for small moves: a row whose ends would move
# by more than `radius` (3 smallest sigmas: a start far from any
# one-interval region, as beside a second mode) stops unconverged, for the
# general method.  Returns the moves, whether they converged, f_Y at the
# ends and the mass outside.
taylor_solve <- function(A, B, ya, yb, coverage, radius) {
  n <- length(ya)
  K <- ncol(A$coef)
  d0 <- (A$tail + B$tail) - (1 - coverage)
  da <- db <- rep(0, n)
  converged <- rep(FALSE, n)
  active <- seq_len(n)
  poly <- taylor_horner
  for (it in 1:40) {
    pa <- poly(A$coef[active, , drop = FALSE], da[active])
    pb <- poly(B$coef[active, , drop = FALSE], db[active])
    r <- pa$f / pb$f
    r[!(r > 0)] <- NA  # a density below 0: the polynomials are far off (bad below)
    e1 <- log(r) - (ya[active] + da[active]) + (yb[active] + db[active])
    e2 <- d0[active] + pa$p - pb$p
    la <- pa$f1 / pa$f - 1
    lb <- pb$f1 / pb$f - 1
    det <- -(la * pb$f) + lb * pa$f
    sa <- (pb$f * e1 - lb * e2) / det
    sb <- (pa$f * e1 - la * e2) / det
    bad <- !is.finite(sa) | !is.finite(sb) | !(la > 0) | !(lb < 0) | !(pa$f > 0) |
      !(pb$f > 0) | abs(da[active] + sa) > radius[active] |
      abs(db[active] + sb) > radius[active]
    sa[bad] <- 0
    sb[bad] <- 0
    da[active] <- da[active] + sa
    db[active] <- db[active] + sb
    small <- abs(sa) <= 2e-16 * pmax(1, abs(ya[active])) &
      abs(sb) <= 2e-16 * pmax(1, abs(yb[active]))
    converged[active[!bad & small]] <- TRUE
    done <- bad | small
    active <- active[!done]
    if (!length(active)) break
  }
  pa <- poly(A$coef, da)
  pb <- poly(B$coef, db)
  list(da = da, db = db, converged = converged, fa = pa$f, fb = pb$f,
       outside = (A$tail + pa$p) + (B$tail - pb$p))
}

# The polynomial of coefficients cf (rows x K) at the moves d: P(d),
# P'(d) = f_Y and P''(d), by Horner's rule.
taylor_horner <- function(cf, d) {
  K <- ncol(cf)
  p <- cf[, K] * d
  p1 <- K * cf[, K]
  p2 <- K * (K - 1) * cf[, K]
  for (k in (K - 1L):1L) {
    if (k >= 2L) p2 <- p2 * d + k * (k - 1) * cf[, k]
    p1 <- p1 * d + k * cf[, k]
    p <- (p + cf[, k]) * d
  }
  list(p = p, f = p1, f1 = if (K >= 2L) p2 else 0 * d)
}

# Whether g > lambda on [min m, max m] for each row (lambda = f_Y(a) e^{-a},
# lf = log f_Y(a)), by the sums of the terms' smaller values at the ends
# of cells: one cell, then two, then four for the rows not yet shown.
taylor_above <- function(MU, ISG, w, mmin, mmax, a, lf) {
  n <- length(a)
  shown <- rep(FALSE, n)
  # A term at p relative to lambda: w phi(z) e^{-p}/sigma over
  # f_Y(a) e^{-a}, with phi(z) = e^{-z^2/2}/sqrt(2 pi).
  shift <- a - lf - 0.5 * log(2 * pi)
  todo <- seq_len(n)
  for (J in c(1L, 2L, 4L)) {
    k <- todo
    Mk <- if (length(k) == n) MU else MU[k, , drop = FALSE]
    Ik <- if (length(k) == n) ISG else ISG[k, , drop = FALSE]
    at <- function(p) {
      Z <- (p - Mk) * Ik
      exp(-0.5 * Z * Z + (shift[k] - p))
    }
    good <- rep(TRUE, length(k))
    lo <- at(mmin[k])
    for (j in seq_len(J)) {
      hi <- at(if (j == J) mmax[k] else mmin[k] + (mmax[k] - mmin[k]) * (j / J))
      bound <- as.vector((pmin(lo, hi) * Ik) %*% w)
      good <- good & !is.na(bound) & bound > 1 + 1e-10
      lo <- hi
    }
    shown[k[good]] <- TRUE
    todo <- k[!good]
    if (!length(todo)) break
  }
  shown
}

# Whether {g >= lambda} is [a, b] for each row, for an interval that
# leaves some centres m_s outside (lambda = f_Y(a) e^{-a}, lf = log f_Y(a)),
# by bounds of the terms over cells, with e = (b - a)/8:
#   g' > 0 on [min m, a + e]  (when a + e > min m; every term rises left
#                              of min m), so g < lambda left of a and
#                              g > lambda on (a, a + e];
#   g > lambda on [a + e, b - e];
#   g' < 0 on [b - e, max m]  (the same on the right).
# Each term (a Gaussian of y about m_s, of sd sigma_s) is at least the
# smaller of its values at a cell's ends; its derivative lies between its
# values at the ends, but for the extremes at m_s - sigma_s (the largest)
# and m_s + sigma_s (the smallest) when the cell holds them.  The sums of
# these bounds, against margins for their rounding, certify each cell;
# rows not shown with 2 cells a stretch are tried with 4, then 8.
taylor_region <- function(MU, ISG, M, w, mmin, mmax, a, b, lf) {
  n <- length(a)
  s2 <- -lf - log_sqrt_2pi
  e <- (b - a) / 8
  xl <- a + e
  xr <- b - e
  # Each stretch on the rows still shown: kind 0 (g above lambda), 1 (g
  # rising), -1 (g falling).
  good <- rep(TRUE, n)
  # The terms at a + e and b - e, which end two stretches each, formed once.
  at <- function(p) {
    Z <- (p - MU) * ISG
    list(E = exp(-0.5 * Z * Z + (a - p) + s2) * ISG)
  }
  at_xl <- at(xl)
  at_xr <- at(xr)
  for (kind in c(0L, 1L, -1L)) {
    from <- switch(kind + 2L, xr, xl, mmin)
    to <- switch(kind + 2L, mmax, xr, xl)
    pre_from <- switch(kind + 2L, at_xr, at_xl, NULL)
    pre_to <- switch(kind + 2L, NULL, at_xr, at_xl)
    todo <- which(good & to > from)
    for (J in c(1L, 2L, 4L, 8L)) {
      if (!length(todo)) break
      rows_of <- function(x) if (is.null(x)) NULL else lapply(x, function(X) X[todo, , drop = FALSE])
      ok <- taylor_stretch(MU, ISG, M, w, todo, a, s2, from[todo], to[todo], J, kind,
                           rows_of(pre_from), rows_of(pre_to))
      good[todo[ok]] <- TRUE
      todo <- todo[!ok]
    }
    good[todo] <- FALSE
  }
  good
}

# Whether the rows k of a stretch [from, to] cut into J equal cells are
# shown (kind 0: g > lambda; 1: g' > 0; -1: g' < 0), as taylor_region()
# says; pre_from and pre_to, where given, hold the terms at the ends.
taylor_stretch <- function(MU, ISG, M, w, k, a, s2, from, to, J, kind,
                           pre_from = NULL, pre_to = NULL) {
  all_rows <- length(k) == nrow(MU)
  Mu <- if (all_rows) MU else MU[k, , drop = FALSE]
  Is <- if (all_rows) ISG else ISG[k, , drop = FALSE]
  Mk <- if (all_rows) M else M[k, , drop = FALSE]
  ak <- a[k]
  sk <- s2[k]
  # A term relative to lambda at the points p (one per row): w_s phi(z)
  # e^{-p}/sigma_s over f_Y(a) e^{-a}, and (for kind != 0) its derivative.
  term <- function(p, pre = NULL) {
    Z <- (p - Mu) * Is
    E <- if (is.null(pre)) exp(-0.5 * Z * Z + (ak - p) + sk) * Is else pre$E
    if (kind != 0L) -E * (Z * Is + 1) else E
  }
  # The derivative's extremes, at p = m_s -/+ sigma_s, where
  # z = (p - mu_s)/sigma_s = -/+ 1 - sigma_s; for the elements X.
  extreme <- function(X, sign) {
    r <- (X - 1L) %% nrow(Mk) + 1L
    sx <- 1 / Is[X]
    z <- sign - sx
    p <- Mk[X] + sign * sx
    -sign * exp(-0.5 * z * z + (ak[r] - p) + sk[r]) * Is[X]^2
  }
  ok <- rep(TRUE, length(k))
  prev <- term(from, pre_from)
  zp <- from - Mk
  for (j in seq_len(J)) {
    p <- if (j == J) to else from + (to - from) * (j / J)
    cur <- if (j == J) term(p, pre_to) else term(p)
    if (kind == 0L) {
      good <- as.vector(pmin(prev, cur) %*% w) > 1 + 1e-10
    } else {
      zc <- p - Mk
      B <- if (kind > 0L) pmin(prev, cur) else pmax(prev, cur)
      # The extreme inside the cell: the smallest derivative (at m + sigma)
      # on a rising stretch, the largest (m - sigma) on a falling one.
      sg <- 1 / Is
      X <- which(if (kind > 0L) zp <= sg & zc >= sg else zp <= -sg & zc >= -sg)
      if (length(X)) B[X] <- extreme(X, kind)
      sb <- as.vector(B %*% w)
      ab <- as.vector(abs(B) %*% w)
      good <- if (kind > 0L) sb > 1e-10 * ab else sb < -1e-10 * ab
      zp <- zc
    }
    ok <- ok & !is.na(good) & good
    prev <- cur
  }
  ok
}
