# The cell bounds of mix_critical() from the terms near a cell only, for
# rows of many draws: the centres m_s of a row sorted once, a cell [l, r]
# evaluates the terms whose centres lie within a reach D of it, and every
# other term is covered by an explicit bound.  A term beyond the reach has
# |z| = |y - m_s|/sigma_s >= D/sigma_max = zf on the cell; its derivative
# e^{LA_s} z e^{-z^2/2}/sigma_s and second derivative e^{LA_s} |z^2 - 1|
# e^{-z^2/2}/sigma_s^2 fall in |z| beyond 1 and sqrt(3), so they are at most
# e^{LA_s} zf e^{-zf^2/2}/sigma_min and e^{LA_s} (zf^2 - 1) e^{-zf^2/2}/
# sigma_min^2, and their sums by the prefix sums of e^{LA_s} over the sorted
# centres (doubled: a margin far above the rounding of a sum of positive
# numbers).  These bounds widen the near terms' bounds of g' and g'' on both
# sides (cell_bounds(), far =), so each certificate stays one of the whole
# density.  The reach only decides the cost: D makes a far term at least
# e^-40 of the term nearest the cell (sigma and LA varying included).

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

# cell_bounds() of cells (rows cobs, ends l and r), those whose near terms
# are at most a quarter of the draws from the near terms and the far bound,
# the others from all terms.
cell_bounds_split <- function(P, NR, cobs, l, r) {
  if (is.null(NR)) return(cell_bounds(P, cobs, l, r))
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
    D <- NR$sgmax[p] * sqrt((d0 / NR$sgmin[p])^2 + 2 * (NR$dla[p] + 40))
    lo[k] <- findInterval(l[k] - D, ms, left.open = TRUE) + 1L
    hi[k] <- findInterval(r[k] + D, ms)
    zf[k] <- D / NR$sgmax[p]
  }
  width <- hi - lo + 1L
  near <- width <= S %/% 4L & width >= 1L
  out <- list(monotone = logical(n), convex = logical(n), concave = logical(n))
  if (any(!near)) {
    k <- which(!near)
    b <- cell_bounds(P, cobs[k], l[k], r[k])
    for (nm in names(out)) out[[nm]][k] <- b[[nm]]
  }
  if (any(near)) {
    k <- which(near)
    b <- cell_bounds_near(P, NR, cobs[k], l[k], r[k], lo[k], hi[k], zf[k])
    for (nm in names(out)) out[[nm]][k] <- b[[nm]]
  }
  out
}

# The near terms of each cell (sorted positions lo..hi) as the rows of a
# reduced P, padded to the widest with terms of weight 0 (LA = -Inf, which
# add nothing to either bound), and the far bound's log coefficient.
cell_bounds_near <- function(P, NR, cobs, l, r, lo, hi, zf) {
  n <- length(cobs)
  W <- max(hi - lo + 1L)
  p <- NR$pos[cobs]
  J <- lo + matrix(0:(W - 1L), n, W, byrow = TRUE)
  pad <- J > hi
  J <- pmin(J, hi)
  col <- NR$ORD[cbind(rep(p, W), as.vector(J))]
  idx <- cbind(rep(cobs, W), col)
  Q <- list(M = matrix(P$M[idx], n, W), ISG = matrix(P$ISG[idx], n, W),
            IV = matrix(P$IV[idx], n, W), LA = matrix(P$LA[idx], n, W))
  Q$LA[pad] <- -Inf
  S <- ncol(P$M)
  fs <- ifelse(lo > 1L, NR$PRE[cbind(p, pmax(lo - 1L, 1L))], 0) +
    ifelse(hi < S, NR$SUF[cbind(p, pmin(hi + 1L, S))], 0)
  far <- list(lsum = log(2 * fs) + NR$lamax[p], zf = zf, sgmin = NR$sgmin[p])
  cell_bounds(Q, seq_len(n), l, r, far)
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
