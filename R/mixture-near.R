# The cell bounds and the signs of l' of mix_critical() from the terms
# near a cell only, for rows of many draws: the centres m_s of a row sorted
# once, a cell [l, r] evaluates the terms whose centres lie within a reach
# D of it, and every other term is covered by an explicit bound.  A term
# beyond the reach has |z| = |y - m_s|/sigma_s >= D/sigma_max = zf on the
# cell; its first three derivatives e^{LA_s} e^{-z^2/2} times z/sigma_s,
# |z^2 - 1|/sigma_s^2 and |3z - z^3|/sigma_s^3 fall in |z| beyond 1, sqrt(3)
# and sqrt(3 + sqrt(6)), so they are at most their values at zf with
# sigma_min in the denominators, and their sums follow from the prefix sums
# of e^{LA_s} over the sorted centres (doubled: a margin far above the
# rounding of a sum of positive numbers).  These bounds widen the near
# terms' bounds on both sides (cell_bounds(), far =), so each certificate
# stays one of the whole density.  The reach only decides the cost: D makes
# each far term at most e^-40 of the term nearest the cell (sigma and LA
# varying included), and zf >= sqrt(80).

# The sorted centres and prefix sums of rows `rows` of P, or NULL where the
# draws are too few for the split to pay.
near_prepare <- function(P, rows, min_draws = getOption("dravik.mix_near_min", 512L)) {
  S <- ncol(P$M)
  if (!length(rows) || S < min_draws) return(NULL)
  n <- length(rows)
  MS <- PRE <- SUF <- matrix(0, n, S)
  ORD <- matrix(0L, n, S)
  lamax <- double(n)
  for (k in seq_len(n)) {
    o <- order(P$M[rows[k], ])
    la <- P$LA[rows[k], o]
    lamax[k] <- max(la)
    e <- exp(la - lamax[k])
    ORD[k, ] <- o
    MS[k, ] <- P$M[rows[k], o]
    PRE[k, ] <- cumsum(e)
    SUF[k, ] <- rev(cumsum(rev(e)))
  }
  sg <- 1 / P$ISG[rows, , drop = FALSE]
  sgmax <- sg[cbind(seq_len(n), max.col(sg, "first"))]
  lamin <- -P$LA[rows, , drop = FALSE]
  lamin <- -lamin[cbind(seq_len(n), max.col(lamin, "first"))]
  pos <- integer(nrow(P$M))
  pos[rows] <- seq_len(n)
  list(pos = pos, ORD = ORD, MS = MS, PRE = PRE, SUF = SUF, lamax = lamax,
       dla = pmin(lamax - lamin, 700), sgmax = sgmax, sgmin = P$sgmin[rows])
}

# The near terms' sorted positions lo..hi of each cell (rows cobs, ends l
# and r), the far bound's zf, and whether the near terms are at most a
# quarter of the draws (where the split pays).  The reach makes every far
# term at most e^-gap of the term nearest the cell at the cell's nearest
# point, or with `whole` at every point of the cell.
near_windows <- function(P, NR, cobs, l, r, gap = 40, whole = FALSE) {
  S <- ncol(P$M)
  n <- length(cobs)
  lo <- hi <- integer(n)
  zf <- double(n)
  for (p in unique(NR$pos[cobs])) {
    k <- which(NR$pos[cobs] == p)
    ms <- NR$MS[p, ]
    # The distance d0 from the cell to its nearest centre.
    j <- findInterval(l[k], ms)
    inside <- findInterval(r[k], ms) > findInterval(l[k], ms, left.open = TRUE)
    left <- ifelse(j > 0L, l[k] - ms[pmax(j, 1L)], Inf)
    right <- ifelse(j < S, ms[pmin(j + 1L, S)] - r[k], Inf)
    d0 <- ifelse(inside, 0, pmin(left, right))
    if (whole) d0 <- d0 + (r[k] - l[k])
    D <- NR$sgmax[p] * sqrt((d0 / NR$sgmin[p])^2 + 2 * (NR$dla[p] + gap))
    lo[k] <- findInterval(l[k] - D, ms, left.open = TRUE) + 1L
    hi[k] <- findInterval(r[k] + D, ms)
    zf[k] <- D / NR$sgmax[p]
  }
  width <- hi - lo + 1L
  list(lo = lo, hi = hi, zf = zf, near = width <= S %/% 4L & width >= 1L)
}

# f(rows) on the cells whose near terms pay, in groups of near terms of
# like number (each group is padded to its widest), g(rows) on the others;
# both return lists of vectors, one element per cell, joined in the cells'
# order.
near_or_full <- function(wn, f, g) {
  near <- wn$near
  n <- length(near)
  parts <- list()
  if (any(near)) {
    k <- which(near)
    cls <- floor(log(wn$hi[k] - wn$lo[k] + 1) / log(1.5))
    for (ks in split(k, cls)) parts[[length(parts) + 1L]] <- list(k = ks, v = f(ks))
  }
  if (any(!near)) parts$full <- list(k = which(!near), v = g(which(!near)))
  nms <- names(parts[[1L]]$v)
  out <- lapply(nms, function(nm) {
    x <- vector(typeof(parts[[1L]]$v[[nm]]), n)
    for (pt in parts) x[pt$k] <- pt$v[[nm]]
    x
  })
  names(out) <- nms
  out
}

# cell_bounds() of cells, from the near terms and the far bound where
# they pay, from all terms elsewhere; in batches (batched()) by the
# number of terms each cell evaluates.
cell_bounds_split <- function(P, NR, cobs, l, r) {
  full <- function(k) {
    batched(length(k), ncol(P$M), function(j) cell_bounds(P, cobs[k[j]], l[k[j]], r[k[j]]))
  }
  if (is.null(NR)) return(full(seq_along(cobs)))
  wn <- near_windows(P, NR, cobs, l, r)
  near_or_full(wn, function(k) {
    batched(length(k), max(wn$hi[k] - wn$lo[k] + 1L), function(j) {
      kj <- k[j]
      nt <- near_terms(P, NR, cobs[kj], wn$lo[kj], wn$hi[kj], wn$zf[kj])
      cell_bounds(nt$Q, seq_along(kj), l[kj], r[kj], nt$far)
    })
  }, full)
}

# The near terms of each cell (sorted positions lo..hi) as the rows of a
# reduced P, padded to the widest with terms of weight 0 (LA = -Inf, which
# add nothing to any sum or bound), and the far bound's log coefficient.
near_terms <- function(P, NR, cobs, lo, hi, zf) {
  n <- length(cobs)
  W <- max(hi - lo + 1L)
  p <- NR$pos[cobs]
  J <- lo + matrix(0:(W - 1L), n, W, byrow = TRUE)
  pad <- J > hi
  J <- pmin(J, hi)
  # Linear indices, formed once for the four matrices.
  col <- NR$ORD[p + as.double(nrow(NR$ORD)) * (as.vector(J) - 1L)]
  idx <- cobs + as.double(nrow(P$M)) * (col - 1L)
  Q <- list(M = matrix(P$M[idx], n, W), ISG = matrix(P$ISG[idx], n, W),
            IV = matrix(P$IV[idx], n, W), LA = matrix(P$LA[idx], n, W))
  Q$LA[pad] <- -Inf
  S <- ncol(P$M)
  fs <- ifelse(lo > 1L, NR$PRE[cbind(p, pmax(lo - 1L, 1L))], 0) +
    ifelse(hi < S, NR$SUF[cbind(p, pmin(hi + 1L, S))], 0)
  list(Q = Q, far = list(lsum = log(2 * fs) + NR$lamax[p], zf = zf, sgmin = NR$sgmin[p]))
}

# l' at the points y of rows obs, for its sign: from the near terms where
# their g' exceeds the far bound (the sign is then that of the whole sum),
# from all terms elsewhere.
near_dl <- function(P, NR, obs, y) {
  full <- function(k) {
    ell_abs(y[k], P$M[obs[k], , drop = FALSE], P$IV[obs[k], , drop = FALSE],
            P$LA[obs[k], , drop = FALSE])["d"]
  }
  if (is.null(NR)) return(full(seq_along(y))$d)
  wn <- near_windows(P, NR, obs, y, y)
  near <- which(wn$near)
  if (length(near)) {
    nt <- near_terms(P, NR, obs[near], wn$lo[near], wn$hi[near], wn$zf[near])
    Q <- nt$Q
    D <- y[near] - Q$M
    DI <- D * Q$IV
    X <- Q$LA - 0.5 * D * DI
    mx <- X[cbind(seq_along(near), max.col(X, "first"))]
    E <- exp(X - mx)
    ones <- rep(1, ncol(E))
    s1 <- as.vector((E * DI) %*% ones)
    sa <- as.vector((E * abs(DI)) %*% ones)
    f <- far_bounds(nt$far, mx)$d1
    wn$near[near] <- !is.na(s1) & abs(s1) - f > 1e-12 * (sa + f)
  }
  near_or_full(wn, function(k) {
    j <- match(k, near)
    list(d = -s1[j] / as.vector(E[j, , drop = FALSE] %*% ones))
  }, full)$d
}

# mix_root_dl() on the near terms of each cell where they pay.  The far
# terms are each below e^-50 of the term nearest at every point of the
# cell, so together they move l' by less than S e^-50 (2e-16 at S = 10^6)
# times their slopes, relative to the near terms: below the rounding of
# l' itself.  (The sign changes that place a point in its cell were
# certified with the far bound.)
near_root_dl <- function(P, NR, obs, l, r, rising) {
  full <- function(k) list(y = mix_root_dl(P, obs[k], l[k], r[k], rising[k]))
  if (is.null(NR) || !length(obs)) return(full(seq_along(obs))$y)
  wn <- near_windows(P, NR, obs, l, r, gap = 50, whole = TRUE)
  near_or_full(wn, function(k) {
    nt <- near_terms(P, NR, obs[k], wn$lo[k], wn$hi[k], wn$zf[k])
    list(y = mix_root_dl(nt$Q, seq_along(k), l[k], r[k], rising[k]))
  }, full)$y
}

# The far terms' bounds of g' (d1), g'' (d2) and g''' (d3), relative to
# e^K (|3z - z^3| e^{-z^2/2} falls beyond z^2 = 3 + sqrt(6) too).
far_bounds <- function(far, K) {
  e <- exp(far$lsum - 0.5 * far$zf * far$zf - K)
  d1 <- e * far$zf / far$sgmin
  d2 <- e * (far$zf * far$zf - 1) / (far$sgmin * far$sgmin)
  d3 <- e * (far$zf * far$zf - 3) * far$zf / (far$sgmin * far$sgmin * far$sgmin)
  d1[is.na(d1)] <- Inf
  d2[is.na(d2)] <- Inf
  d3[is.na(d3)] <- Inf
  list(d1 = d1, d2 = d2, d3 = d3)
}
