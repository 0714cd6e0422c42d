# The critical points of a chunk's mixture densities and their
# certificates: the one-mode tests (the spread of the centres within the
# smallest sdlog, mix_unimodal()), the bisection into cells whose bounds
# of g' and g'' show at most one critical point, and the location of each
# point by Newton's method on l'.

# ---- the critical points -------------------------------------------------------
#
# All critical points of g, for each row of P, in [min m, max m].  When the
# O(S) test holds (spread of m at most min sigma: g concave on the span),
# the only one is the mode, found by Newton's method on l' (l = log g is
# concave there too).  Otherwise the span is bisected into cells, all cells
# of all rows at once.  On a cell [l, r] each term's derivative is
# exp(LA - z^2/2) psi(z)/sigma with psi(z) = -z, times e^{-z^2/2}, and its
# second derivative the same with (z^2 - 1) e^{-z^2/2}/sigma^2, z =
# (y - m_s)/sigma_s; both functions of z have known extrema (psi at z = -1
# and 1, the other at 0 and +/- sqrt(3)), so the range of every term over
# the cell is exact, and the sums of the terms' minima and maxima bound g'
# and g'' (or, where that is loose, the centred form or the same relative to
# the largest term: cell_bounds()).  With many draws, a small cell sums only
# the terms near it and bounds the rest (mixture-near.R).  A cell whose bounds of g' exclude 0 has no critical point; one
# whose bounds of g'' exclude 0 has at most one, present when l' changes
# sign between its ends; any other cell is halved, or cut into 4 or 8
# where the centred form shows its bounds far from deciding.  No bound on the number
# of modes is assumed.  The critical points are then located in their
# cells by bracketed Newton steps on l'.  Returns a list per row of the
# points (increasing) and whether each is a maximum.

mix_critical <- function(P) {
  n <- length(P$mmin)
  out <- vector("list", n)
  uni <- P$spread <= P$sgmin
  # The bounds of g'' over the whole span show the rest of the common
  # case concave there (g' >= 0 at min m and <= 0 at max m, so the one
  # critical point is the mode): a posterior whose sigma varies from draw
  # to draw spreads m = mu - sigma^2 beyond min sigma.  The bounds of the
  # rows left are those of the first cell of the bisection below.
  b0 <- NR <- NULL
  if (any(!uni)) {
    rows <- which(!uni)
    uni[rows] <- mix_unimodal(P, rows)
  }
  # The bisection's span: [min m, max m] widened by the smallest sigma on
  # each side (the critical points stay inside it), so that a mode at an
  # end of the span, where l' is 0 to rounding (the other terms vanish
  # there), lies inside a cell and not on the edge that rounding may
  # certify monotone.
  span_lo <- P$mmin - P$sgmin
  span_hi <- P$mmax + P$sgmin
  if (any(!uni)) {
    rows <- which(!uni)
    b0 <- cell_bounds(P, rows, span_lo[rows], span_hi[rows])
    NR <- near_prepare(P, rows[!b0$concave])
    uni[rows[b0$concave]] <- TRUE
    b0 <- lapply(b0, `[`, !b0$concave)
  }
  if (any(uni)) {
    i <- which(uni)
    y <- mix_mode(mix_subset(P, i), P$mmin[i], P$mmax[i])
    for (k in seq_along(i)) out[[i[k]]] <- list(y = y[k], max = TRUE)
  }
  rows <- which(!uni)
  if (!length(rows)) return(out)
  # Cells: the row, the ends.
  cobs <- rows
  cl <- span_lo[rows]
  cr <- span_hi[rows]
  found_obs <- integer(0)
  found_l <- double(0)
  found_r <- double(0)
  found_rising <- logical(0)
  for (level in 1:200) {
    if (!length(cobs)) break
    b <- if (level == 1L) b0 else cell_bounds_split(P, NR, cobs, cl, cr)
    tiny <- (cr - cl) <= 1e-13 * pmax(1, abs(cl), abs(cr))
    second <- !b$monotone & (b$convex | b$concave | tiny)
    if (any(second)) {
      k <- which(second)
      # l' at the cells' ends, each end shared by two cells taken once.
      eo <- c(cobs[k], cobs[k])
      ey <- c(cl[k], cr[k])
      o <- order(eo, ey)
      first <- c(TRUE, diff(eo[o]) != 0 | diff(ey[o]) != 0)
      u <- o[first]
      du <- batched(length(u), ncol(P$M), function(j) list(d = near_dl(P, NR, eo[u][j], ey[u][j])))$d
      ed <- double(length(ey))
      ed[o] <- du[cumsum(first)]
      el <- ed[seq_along(k)]
      er <- ed[length(k) + seq_along(k)]
      has <- (el >= 0 & er <= 0 | el <= 0 & er >= 0) & !(el == 0 & er == 0 & !tiny[k])
      found_obs <- c(found_obs, cobs[k][has])
      found_l <- c(found_l, cl[k][has])
      found_r <- c(found_r, cr[k][has])
      found_rising <- c(found_rising, el[has] > 0 | er[has] < 0)
    }
    split <- which(!b$monotone & !second)
    np <- b$pieces[split]
    if (all(np == 2)) {
      mid <- 0.5 * (cl + cr)
      cobs <- c(cobs[split], cobs[split])
      cl2 <- c(cl[split], mid[split])
      cr <- c(mid[split], cr[split])
      cl <- cl2
    } else {
      # Cells cut into np equal pieces, their ends shared.
      k <- rep(split, np)
      j <- sequence(np) - 1
      n <- rep(np, np)
      cl2 <- cl[k] + (cr[k] - cl[k]) * (j / n)
      cr2 <- c(cl2[-1L], 0)
      last <- j == n - 1
      cr2[last] <- cr[k][last]
      cobs <- cobs[k]
      cl <- cl2
      cr <- cr2
    }
  }
  # Locate each critical point in its cell: l' changes sign there.
  y <- batched(length(found_obs), ncol(P$M), function(k) {
    list(y = near_root_dl(P, NR, found_obs[k], found_l[k], found_r[k], found_rising[k]))
  })$y
  for (i in rows) {
    k <- which(found_obs == i)
    o <- order(y[k])
    yk <- y[k][o]
    mk <- found_rising[k][o]  # l' rises through the point: a maximum
    # A critical point on the boundary of two cells is found in both.
    keep <- c(TRUE, diff(yk) > 1e-14 * pmax(1, abs(yk[-1L])))
    yk <- yk[keep]
    mk <- mk[keep]
    # Maxima and minima alternate, from a maximum to a maximum (g rises
    # left of min m and falls right of max m).  A degenerate critical point
    # (l' touching 0 without changing sign, met only at the rounding of a
    # cell's end) could break the pattern: of a run of one kind only the
    # first is kept, and a minimum at either end is dropped.
    run <- c(TRUE, mk[-1L] != mk[-length(mk)])
    yk <- yk[run]
    mk <- mk[run]
    while (length(mk) && !mk[1L]) {
      yk <- yk[-1L]
      mk <- mk[-1L]
    }
    while (length(mk) && !mk[length(mk)]) {
      yk <- yk[-length(yk)]
      mk <- mk[-length(mk)]
    }
    if (!length(yk)) {
      # Not reached (the span holds the mode); the mode of the span then.
      yk <- mix_mode(mix_subset(P, i), P$mmin[i], P$mmax[i])
      mk <- TRUE
    }
    out[[i]] <- list(y = yk, max = mk)
  }
  out
}

# Whether g has a single critical point in [min m, max m], for rows of P,
# by a certificate on the log density l = log g that costs a few passes
# over the draws (FALSE where it cannot tell; the bisection then decides).
# With t_s(y) the terms' shares at y, d_s(y) = (m_s - y)/sigma_s^2 the
# slopes of their exponents and v_s = 1/sigma_s^2,
#   l' = E_t[d],  l'' = Var_t(d) - E_t[v] = E_t[(d - c)^2 - v] - (E_t[d] - c)^2
# for any c, so l'' <= max_s ((d_s - c)^2 - v_s) =: U(y, c).  Each d_s is
# affine in y; with c affine in y too (any values c_a, c_b at the ends of a
# cell [a, b]) each (d_s - c)^2 - v_s is convex in y, and so is their
# maximum: on the cell l'' <= L = max(U(a, c_a), U(b, c_b)).  The c at
# each point is sought by a few steps of bisection on the convex function
# c -> U(y, c) (any c gives a true bound).  The span is cut into K equal
# cells; the signs of l' at their ends must run + ... + - ... -, and each
# cell be shown free of a zero of l' (l' >= l'(b) - (b - a) max(L, 0) > 0
# on a cell of positive ends, l' <= l'(a) + (b - a) max(L, 0) < 0 on one of
# negative ends, or L < 0 with ends of one sign), except the one cell where
# l' changes sign, which must have L < 0: l' falls strictly there, so it
# has one zero.  Then g has one critical point, its mode.  The margins
# cover the rounding of l' and of the bounds.
mix_unimodal <- function(P, rows, K = 4L, steps = 4L) {
  n <- length(rows)
  ii <- seq_len(n)
  off <- as.double(n)  # linear indices of one element per row
  M <- P$M[rows, , drop = FALSE]
  IV <- P$IV[rows, , drop = FALSE]
  LA <- P$LA[rows, , drop = FALSE]
  mmin <- P$mmin[rows]
  mmax <- P$mmax[rows]
  vmax <- 1 / P$sgmin[rows]^2
  ones <- rep(1, ncol(M))
  size <- 1 + abs(mmin) + abs(mmax)
  Y <- dl <- U <- marg <- matrix(0, n, K + 1L)
  for (j in 0:K) {
    y <- if (j == K) mmax else mmin + (mmax - mmin) * (j / K)
    Y[, j + 1L] <- y
    D <- y - M
    DI <- D * IV  # -d_s
    hi <- DI[ii + off * (max.col(DI, "first") - 1L)]
    lo <- DI[ii + off * (max.col(-DI, "first") - 1L)]
    if (j == 0L || j == K) {
      # At min m every d_s >= 0, some > 0 (the spread is positive), so
      # l' > 0; at max m, l' < 0: only their signs are used.
      dl[, j + 1L] <- if (j == 0L) Inf else -Inf
      mu <- 0.5 * (lo + hi)
    } else {
      Q <- LA - 0.5 * D * DI
      mx <- Q[ii + off * (max.col(Q, "first") - 1L)]
      E <- exp(Q - mx)
      mu <- as.vector((E * DI) %*% ones) / as.vector(E %*% ones)
      dl[, j + 1L] <- -mu
    }
    da <- pmax(abs(hi), abs(lo))
    marg[, j + 1L] <- 1e-11 * da
    best <- rep(Inf, n)
    for (k in 0:steps) {
      cc <- if (k == 0L) mu else 0.5 * (lo + hi)
      W <- (DI - cc)^2 - IV
      idx <- ii + off * (max.col(W, "first") - 1L)
      best <- pmin(best, W[idx])
      # The largest term's centre below c: U falls towards it.
      down <- DI[idx] < cc
      hi[down] <- cc[down]
      lo[!down] <- cc[!down]
    }
    U[, j + 1L] <- best + 1e-9 * abs(best) + 1e-12 * size * vmax * da
  }
  a <- seq_len(K)
  b <- a + 1L
  L <- pmax(U[, a, drop = FALSE], U[, b, drop = FALSE])
  concave <- !is.na(L) & L < 0
  slack <- pmax(L, 0) * (Y[, b, drop = FALSE] - Y[, a, drop = FALSE]) * (1 + 1e-12)
  pos <- !is.na(dl) & dl > marg
  neg <- !is.na(dl) & dl < -marg
  signs <- rowSums(!(pos | neg)) == 0 &
    rowSums(pos[, b, drop = FALSE] & !pos[, a, drop = FALSE]) == 0
  rise <- pos[, a, drop = FALSE] & pos[, b, drop = FALSE] &
    (concave | dl[, b, drop = FALSE] - marg[, b, drop = FALSE] > slack)
  fall <- neg[, a, drop = FALSE] & neg[, b, drop = FALSE] &
    (concave | -dl[, a, drop = FALSE] - marg[, a, drop = FALSE] > slack)
  turn <- pos[, a, drop = FALSE] & neg[, b, drop = FALSE] & concave
  ok <- signs & rowSums(!(rise | fall | turn)) == 0
  ok & !is.na(ok)
}

# f(k) on batches k of 1..n whose rows times the s draws stay within a
# fixed 2^20 elements (8 MB a matrix), so that a density of many modes,
# whose cells are many, keeps its memory bounded; f returns a list of
# vectors, one element per row, which are joined.  (A fixed size, not the
# chunk size option, so that a worker batches as the calling process does.)
batched <- function(n, s, f) {
  size <- max(1L, 1048576L %/% s)
  if (n <= size) return(f(seq_len(n)))
  parts <- lapply(split(seq_len(n), (seq_len(n) - 1L) %/% size), f)
  out <- lapply(names(parts[[1L]]), function(nm) unlist(lapply(parts, `[[`, nm), use.names = FALSE))
  names(out) <- names(parts[[1L]])
  out
}

# Whether g' > 0 or < 0 throughout each cell (rows cobs of P, ends l and r:
# monotone), and whether g'' > 0 (convex) or < 0 (concave) throughout, by
# either of two bounds: each certifies what it certifies; and the pieces
# to cut a cell into that neither decides (cell_bounds_centred()).  `far`, where
# given, bounds terms left out of P (cell_bounds_near()).
cell_bounds <- function(P, cobs, l, r, far = NULL) {
  a <- cell_bounds_terms(P, cobs, l, r, far)
  # The ratio form bounds each term's range by a product of ranges, which
  # contains the exact range used by the terms' bounds: it can gain only
  # where the terms' values far from the largest one underflow, on cells
  # wide against the terms.  A cell no wider than the row's narrowest term
  # skips it.
  sgmin <- if (is.null(far)) P$sgmin[cobs] else far$sgmin
  todo <- which(!a$monotone & !a$convex & !a$concave & r - l > sgmin)
  if (length(todo)) {
    b <- cell_bounds_ratio(P, cobs[todo], l[todo], r[todo], if (!is.null(far)) lapply(far, `[`, todo))
    a$monotone[todo] <- b$monotone
    a$convex[todo] <- b$convex
    a$concave[todo] <- b$concave
  }
  a
}

# Rows k of X, without a copy when they are all of its rows in order.
rows_of <- function(X, k) {
  all_rows <- length(k) == nrow(X) && k[1L] == 1L && !is.unsorted(k, strictly = TRUE)
  if (all_rows) X else X[k, , drop = FALSE]
}

# The bounds of g' and g'' on cells from the ranges of the terms
# themselves, each scaled by the largest term on the cell: tight where the
# terms overlap, loose beside a distant group (cell_bounds_ratio()).
cell_bounds_terms <- function(P, cobs, l, r, far = NULL) {
  M <- rows_of(P$M, cobs)
  ISG <- rows_of(P$ISG, cobs)
  LA <- rows_of(P$LA, cobs)
  ZL <- (l - M) * ISG
  ZR <- (r - M) * ISG
  # The smallest |z| on the cell (ZL <= ZR: 0 where the cell holds m_s).
  zmin <- pmax(ZL, 0) - pmin(ZR, 0)
  X <- LA - 0.5 * zmin * zmin
  K <- X[cbind(seq_along(cobs), max.col(X, "first"))]
  # (0.5 z^2 is exact from z^2: the squares are formed once.)
  ZL2 <- ZL * ZL
  ZR2 <- ZR * ZR
  EL <- exp(LA - 0.5 * ZL2 - K)
  ER <- exp(LA - 0.5 * ZR2 - K)
  nr <- length(cobs)
  at_row <- function(X) (X - 1L) %% nr + 1L  # the row of linear indices X
  pl <- -ZL * EL
  pr <- -ZR * ER
  cand_hi <- pmax(pl, pr)
  cand_lo <- pmin(pl, pr)
  m1 <- which(ZL <= -1 & ZR >= -1)
  p1 <- which(ZL <= 1 & ZR >= 1)
  cand_hi[m1] <- exp(LA[m1] - 0.5 - K[at_row(m1)])
  cand_lo[p1] <- -exp(LA[p1] - 0.5 - K[at_row(p1)])
  ones <- rep(1, ncol(M))
  gmax <- as.vector((cand_hi * ISG) %*% ones)
  gmin <- as.vector((cand_lo * ISG) %*% ones)
  gabs <- as.vector((pmax(cand_hi, -cand_lo) * ISG) %*% ones)  # lo <= hi
  ql <- (ZL2 - 1) * EL
  qr <- (ZR2 - 1) * ER
  c_hi <- pmax(ql, qr)
  c_lo <- pmin(ql, qr)
  z0 <- which(zmin == 0)
  c_lo[z0] <- -exp(LA[z0] - K[at_row(z0)])
  s3 <- which(zmin <= sqrt(3) & pmax(-ZL, ZR) >= sqrt(3))  # z = -sqrt(3) or sqrt(3) inside
  c_hi[s3] <- 2 * exp(LA[s3] - 1.5 - K[at_row(s3)])
  IV <- ISG * ISG
  hmax <- as.vector((c_hi * IV) %*% ones)
  hmin <- as.vector((c_lo * IV) %*% ones)
  habs <- as.vector((pmax(c_hi, -c_lo) * IV) %*% ones)
  if (!is.null(far)) {
    f <- far_bounds(far, K)
    gmin <- gmin - f$d1
    gmax <- gmax + f$d1
    gabs <- gabs + f$d1
    hmin <- hmin - f$d2
    hmax <- hmax + f$d2
    habs <- habs + f$d2
  }
  margin <- 1e-12
  out <- list(monotone = gmin > margin * gabs | gmax < -margin * gabs,
              convex = hmin > margin * habs, concave = hmax < -margin * habs,
              pieces = rep(2, length(cobs)))
  # The centred form, for cells no wider than the broadest term (it was
  # never decisive on wider ones).
  todo <- which(!out$monotone & !out$convex & !out$concave)
  if (length(todo)) {
    isg_min <- -ISG[todo, , drop = FALSE]
    isg_min <- -isg_min[cbind(seq_along(todo), max.col(isg_min, "first"))]
    todo <- todo[(r[todo] - l[todo]) * isg_min <= 2]
  }
  if (length(todo)) {
    sub <- function(X) rows_of(X, todo)
    c2 <- cell_bounds_centred(sub(M), sub(ISG), sub(LA), sub(ZL), sub(ZR), sub(EL), sub(ER),
                              K[todo], 0.5 * (l[todo] + r[todo]), 0.5 * (r[todo] - l[todo]),
                              pmax(abs(hmin), abs(hmax))[todo], gabs[todo], habs[todo],
                              if (!is.null(far)) lapply(far, `[`, todo))
    for (nm in names(out)) out[[nm]][todo] <- c2[[nm]]
  }
  out
}

# The centred form, second order in the cell's width where the ranges of
# the terms (first order, and loose where terms of both signs overlap) are
# not enough: with c the cell's centre and h its half width,
#   g'(y) in g'(c) +/- h max|g''|,   g''(y) in g''(c) +/- h max|g'''|
# on the cell, max|g''| from the terms' ranges above (hb) and max|g'''| from
# theirs: each term's third derivative is e^{LA - z^2/2} (3z - z^3)/sigma^3,
# whose factor in z has its extrema at z^2 = 3 -/+ sqrt(6).  Terms left out
# (far) widen each value by their bounds.
cell_bounds_centred <- function(M, ISG, LA, ZL, ZR, EL, ER, K, centre, hw, hb, gabs, habs, far) {
  ZC <- (centre - M) * ISG
  EC <- exp(LA - 0.5 * ZC * ZC - K)
  ones <- rep(1, ncol(M))
  IV <- ISG * ISG
  g1 <- as.vector((-ZC * EC * ISG) %*% ones)
  g2 <- as.vector(((ZC * ZC - 1) * EC * IV) %*% ones)
  tl <- (3 - ZL * ZL) * ZL * EL
  tr <- (3 - ZR * ZR) * ZR * ER
  t_hi <- pmax(tl, tr)
  t_lo <- pmin(tl, tr)
  nr <- nrow(M)
  for (z in c(-1, 1) * rep(sqrt(3 + c(-1, 1) * sqrt(6)), each = 2)) {
    k <- which(ZL <= z & ZR >= z)
    if (!length(k)) next
    v <- (3 - z * z) * z * exp(LA[k] - 0.5 * z * z - K[(k - 1L) %% nr + 1L])
    t_hi[k] <- pmax(t_hi[k], v)
    t_lo[k] <- pmin(t_lo[k], v)
  }
  tb <- as.vector((pmax(t_hi, -t_lo) * IV * ISG) %*% ones)
  e1 <- e2 <- 0
  if (!is.null(far)) {
    f <- far_bounds(far, K)
    e1 <- f$d1
    e2 <- f$d2
    tb <- tb + f$d3
  }
  w1 <- e1 + hw * hb
  w2 <- e2 + hw * tb
  margin <- 1e-12
  sure <- function(x) !is.na(x) & x
  # The number of pieces an undecided cell is cut into (2, 4 or 8): the
  # widths h hb and h tb shrink about with h, so a test short by a factor f
  # passes on cells about f times narrower (or, where the widths fall
  # faster than h, wider: a piece then certifies at once), and the levels
  # between, which would certify few of their cells, are skipped.  Which
  # cells are cut affects only the cost.
  short <- pmin(hw * hb / (abs(g1) - e1), hw * tb / (abs(g2) - e2))
  short[is.na(short) | short < 0] <- Inf
  list(monotone = sure(abs(g1) - w1 > margin * (gabs + w1)),
       convex = sure(g2 - w2 > margin * (habs + w2)),
       concave = sure(-g2 - w2 > margin * (habs + w2)),
       pieces = 2^pmin(pmax(floor(log2(short)), 1), 3))
}

# The bounds of g' and g'' relative to the largest term.  With Q_s(y) = LA_s - (y - m_s)^2/(2 sigma_s^2)
# each term is e^{Q_s}, so
#   g'(y)  = e^{Q_d(y)} sum_s r_s(y) (m_s - y)/sigma_s^2,
#   g''(y) = e^{Q_d(y)} sum_s r_s(y) ((y - m_s)^2/sigma_s^4 - 1/sigma_s^2),
# with r_s = e^{Q_s - Q_d} relative to the term d largest at the cell's
# centre.  Q_s - Q_d is a quadratic in y, whose range over the cell is known
# exactly (its ends and its vertex), and so are those of the linear and
# quadratic factors; each product's range is bounded by the products of the
# ranges.  Relative to the largest term, a term far away weighs nothing,
# so a cell wide beside a distant group is certified at once (bounding the
# terms themselves, whose values at a wide cell's far end underflow, split
# such cells without end).  A bound that is not finite certifies nothing.
cell_bounds_ratio <- function(P, cobs, l, r, far = NULL) {
  M <- rows_of(P$M, cobs)
  IV <- rows_of(P$IV, cobs)
  LA <- rows_of(P$LA, cobs)
  n <- length(cobs)
  centre <- 0.5 * (l + r)
  hw <- 0.5 * (r - l)
  D <- centre - M  # y - m_s at the centre; y = centre + u, |u| <= hw
  Qc <- LA - 0.5 * IV * D * D
  idx <- cbind(seq_len(n), max.col(Qc, "first"))
  LAd <- LA[idx]
  IVd <- IV[idx]
  Dd <- D[idx]
  dLA <- LA - LAd
  ediff <- function(u) dLA - 0.5 * IV * (D + u)^2 + 0.5 * IVd * (Dd + u)^2
  eL <- ediff(-hw)
  eR <- ediff(hw)
  emax <- pmax(eL, eR)
  emin <- pmin(eL, eR)
  # The vertex of Q_s - Q_d: a maximum for a term narrower than d, a
  # minimum for a broader one.
  den <- IV - IVd
  us <- (IVd * Dd - IV * D) / den
  inside <- den != 0 & abs(us) < hw
  inside[is.na(inside)] <- FALSE
  if (any(inside)) {
    ev <- ediff(us)
    top <- inside & den > 0
    bot <- inside & den < 0
    emax[top] <- pmax(emax[top], ev[top])
    emin[bot] <- pmin(emin[bot], ev[bot])
  }
  rmax <- exp(emax)
  rmin <- exp(emin)
  ones <- rep(1, ncol(M))
  # g': the factor (m_s - y)/sigma_s^2 = -(D + u) IV, linear in u.
  plo <- -(D + hw) * IV
  phi <- -(D - hw) * IV
  lo <- pmin(rmin * plo, rmax * plo)
  hi <- pmax(rmin * phi, rmax * phi)
  gmin <- as.vector(lo %*% ones)
  gmax <- as.vector(hi %*% ones)
  gabs <- as.vector(pmax(abs(lo), abs(hi)) %*% ones)
  # g'': the factor IV ((y - m)^2 IV - 1), rising with (y - m)^2.
  aD <- abs(D)
  dmin <- pmax(aD - hw, 0)
  dmax <- aD + hw
  qlo <- IV * (dmin * dmin * IV - 1)
  qhi <- IV * (dmax * dmax * IV - 1)
  lo2 <- pmin(rmin * qlo, rmax * qlo)
  hi2 <- pmax(rmin * qhi, rmax * qhi)
  hmin <- as.vector(lo2 %*% ones)
  hmax <- as.vector(hi2 %*% ones)
  habs <- as.vector(pmax(abs(lo2), abs(hi2)) %*% ones)
  if (!is.null(far)) {
    # Relative to the smallest e^{Q_d} on the cell.
    f <- far_bounds(far, LAd - 0.5 * IVd * (abs(Dd) + hw)^2)
    gmin <- gmin - f$d1
    gmax <- gmax + f$d1
    gabs <- gabs + f$d1
    hmin <- hmin - f$d2
    hmax <- hmax + f$d2
    habs <- habs + f$d2
  }
  # A margin for the rounding of the bounds themselves.
  margin <- 1e-10
  sure <- function(x) !is.na(x) & x
  list(monotone = sure(gmin > margin * gabs | gmax < -margin * gabs),
       convex = sure(hmin > margin * habs), concave = sure(hmax < -margin * habs))
}

# A root of l' in each cell [l, r] of row obs, where l' changes sign:
# Newton steps on l' with l'', a step leaving the bracket replaced by
# bisection; `rising` says whether l' > 0 left of the root (a maximum).
# The iteration stops once a step is below 1e-8 of the cell: the error
# after it is of the order of its square over the cell, far below
# rounding; the critical points only bound the pieces, and the highest one
# is the reference of the levels, whose error counts to second order.
mix_root_dl <- function(P, obs, l, r, rising) {
  n <- length(obs)
  if (!n) return(double(0))
  y <- 0.5 * (l + r)
  tol <- 1e-8 * (r - l)
  active <- seq_len(n)
  for (it in 1:100) {
    e <- ell_abs(y[active], P$M[obs[active], , drop = FALSE], P$IV[obs[active], , drop = FALSE],
                 P$LA[obs[active], , drop = FALSE], second = TRUE)
    ya <- y[active]
    la <- l[active]
    ra <- r[active]
    left <- ifelse(rising[active], e$d > 0, e$d < 0)  # the root lies right of y
    la[left] <- ya[left]
    ra[!left & e$d != 0] <- ya[!left & e$d != 0]
    new <- ya - e$d / e$d2
    bad <- !is.finite(new) | new <= la | new >= ra
    new[bad] <- 0.5 * (la[bad] + ra[bad])
    new[e$d == 0] <- ya[e$d == 0]
    moved <- abs(new - ya)
    y[active] <- new
    l[active] <- la
    r[active] <- ra
    scale <- pmax(abs(new), 1e-300)
    conv <- (moved <= tol[active] & !bad) | e$d == 0 | ra - la <= 4e-16 * scale
    active <- active[!conv]
    if (!length(active)) break
  }
  y
}

# The mode of rows whose g is concave on [lo, hi] (to the accuracy of
# mix_root_dl()).
mix_mode <- function(P, lo, hi) {
  y <- pmin(pmax(P$start, lo), hi)
  n <- length(y)
  tol <- 1e-8 * pmax(hi - lo, P$sgmin)
  active <- seq_len(n)
  for (it in 1:100) {
    e <- ell_abs(y[active], P$M[active, , drop = FALSE], P$IV[active, , drop = FALSE],
                 P$LA[active, , drop = FALSE], second = TRUE)
    ya <- y[active]
    up <- e$d > 0
    lo[active][up] <- ya[up]
    hi[active][!up] <- ya[!up]
    new <- ya - e$d / e$d2
    bad <- !is.finite(new) | new < lo[active] | new > hi[active]
    new[bad] <- 0.5 * (lo[active][bad] + hi[active][bad])
    new[e$d == 0] <- ya[e$d == 0]
    moved <- abs(new - ya)
    y[active] <- new
    conv <- (moved <= tol[active] & !bad) | e$d == 0 |
      hi[active] - lo[active] <= 4e-16 * pmax(abs(new), 1e-300)
    active <- active[!conv]
    if (!length(active)) break
  }
  y
}
