# The numerical methods of lnormMixHdi() (mixture.R): the region of each
# observation of a chunk, from its draws.  An observation is missing (a
# row of NA), invalid (NaN), of one component (lnormHdi()'s ends), with
# point masses (mix_atoms()), or a mixture: one interval from Taylor
# polynomials at its ends (mix_taylor(), mixture-taylor.R) where it is
# certified, or else, by the general method, its critical points
# (mix_critical(), all rows of the chunk at once), then its level and
# ends (mix_regions(), outer_solve()), vectorised over observations and
# ends.
#
# The mathematics.  With y = ln x the natural-scale density at x = e^y is
#   g(y) = sum_s w_s phi((y - mu_s)/sigma_s)/sigma_s e^{-y}
#        = sum_s a_s phi((y - m_s)/sigma_s)/sigma_s,
# completing the square: m_s = mu_s - sigma_s^2 and
# log a_s = log w_s + sigma_s^2/2 - mu_s.  So the region is exp of a level
# set of a one-dimensional Gaussian mixture, worked with in log form
# (l(y) = log g(y) by log-sum-exp), so that nothing overflows.  g rises
# left of min m and falls right of max m, so every critical point lies in
# [min m, max m]; on that span each (y - m_s)^2 <= (max m - min m)^2, so
# when max m - min m <= min sigma every term is concave there, g is
# strictly concave on the span and has a single mode (the common case).
# Otherwise the critical points are found with a certificate (see
# mix_critical()).  Levels are written relative to the highest mode y*:
# l(y) = l* - delta, delta >= 0; just below the mode l(y) - l* is computed
# from the differences Q_s(y) - Q_s(y*) = -(y - y*)(y + y* - 2 m_s)/(2 sigma_s^2)
# of the terms' exponents (ell_rel()), so that a level there (a small
# coverage) keeps its digits.  The mass of the region is
#   C = sum_intervals sum_s w_s [Phi((b - mu_s)/sigma_s) - Phi((a - mu_s)/sigma_s)]
# on the original mu_s, each difference taken through the tails that do
# not cancel; the mass outside, 1 - C, is summed from the tails directly,
# so that a coverage near 1 keeps its digits.  C rises with delta:
# dC/ddelta = sum_ends f_Y(y_e)/|l'(y_e)|, with f_Y(y) = g(y) e^y the
# density of ln X, since each end moves by dy = ddelta/|l'(y)| (this is
# the dC/dlambda = -lambda sum_ends e^y/|g'(y)| of the natural scale, as
# dlambda = -lambda ddelta and g' = g l').  The outer equation in delta is
# solved by a safeguarded Newton iteration: on log C = log c in log delta
# for c <= 1/2 (log C is nearly linear in log delta near the mode, where
# C ~ sqrt(delta)), on log(1 - C) = log(1 - c) in delta above (the tails
# fall like e^-delta).  Each end is a bracketed Newton root of
# l(y) = l* - delta on a monotone piece of g.

log_sqrt_2pi <- 0.5 * log(2 * pi)

# ---- one chunk of observations ----------------------------------------------------
#
# The observations' draws as n x S matrices (one row per observation), the
# draws of weight 0 dropped.  Each observation is one of: missing (a row of
# NA), invalid (a row of NaN), one component (lnormHdi()), with atoms
# (mix_atoms(), one at a time), or a mixture (vectorised over the chunk's
# observations).

mix_chunk <- function(args, j1, j2, log_scale) {
  keep <- args$keep
  n <- j2 - j1 + 1L
  s <- length(keep)
  MU <- t(args$mu[keep, j1:j2, drop = FALSE])
  sg_draws <- NULL  # sdlog by draw, when the same for every row
  SG <- if (is.matrix(args$sg)) {
    t(args$sg[keep, j1:j2, drop = FALSE])
  } else if (length(args$sg) == 1L) {
    sg_draws <- rep(args$sg, s)
    matrix(args$sg, n, s)
  } else {
    sg_draws <- args$sg[keep]
    matrix(sg_draws, n, s, byrow = TRUE)
  }
  w <- args$w

  res <- vector("list", n)
  # The common chunk has no missing, invalid or point component: shown by
  # a few passes that allocate nothing, before any test row by row.
  cov <- if (length(args$coverage) == 1L) rep(args$coverage, n) else args$coverage[j1:j2]
  sg_range <- range(SG)
  clean <- !anyNA(MU) && !anyNA(SG) && all(is.finite(range(MU))) &&
    sg_range[1L] > spike_sdlog && sg_range[2L] < Inf
  spike <- NULL
  if (clean) {
    missing_row <- invalid_row <- atom_row <- rep(FALSE, n)
    nan_made <- FALSE
  } else {
    na <- is.na(MU) | is.na(SG)
    missing_row <- rowSums(na) > 0
    invalid <- !na & (SG < 0 | is.infinite(SG))
    invalid_row <- !missing_row & rowSums(invalid) > 0
    nan_made <- any(invalid_row)
    point <- SG == 0 | is.infinite(MU)
    atom_row <- !missing_row & !invalid_row & rowSums(point) > 0
    # Components of sdlog below 2^-500 that act as point masses
    # (mixture-edges.R).
    spike <- matrix(FALSE, n, s)
    tiny <- which(!missing_row & !invalid_row & rowSums(SG > 0 & SG <= spike_sdlog) > 0)
    for (i in tiny) spike[i, ] <- mix_spikes(MU[i, ], SG[i, ], w, cov[i], point[i, ])
    atom_row <- atom_row | rowSums(spike) > 0
  }
  done <- missing_row | invalid_row
  na_value <- function(i) {
    if (missing_row[i] && any(na[i, ] & !is.nan(MU[i, ]) & !is.nan(SG[i, ]))) NA_real_ else NaN
  }
  for (i in which(done)) {
    v <- if (invalid_row[i]) NaN else na_value(i)
    res[[i]] <- list(lower = v, upper = v, mass = v, density = v)
  }
  # One component: all weight on one draw, or all draws of the row equal
  # (tested on the rows whose first two draws are equal).
  rest <- which(!done)
  single <- rep(FALSE, n)
  if (length(rest)) {
    if (s == 1L) {
      single[rest] <- TRUE
    } else {
      cand <- rest[MU[rest, 2L] == MU[rest, 1L] & SG[rest, 2L] == SG[rest, 1L]]
      if (length(cand)) {
        same <- rowSums(MU[cand, , drop = FALSE] != MU[cand, 1L] |
                          SG[cand, , drop = FALSE] != SG[cand, 1L]) == 0
        single[cand[same]] <- TRUE
      }
    }
  }
  if (any(single)) {
    idx <- which(single)
    one <- mix_single(cov[idx], MU[idx, 1L], SG[idx, 1L], log_scale)
    for (k in seq_along(idx)) res[[idx[k]]] <- lapply(one, `[`, k)
  }
  beyond <- rep(FALSE, n)
  for (i in which(atom_row & !single)) {
    res[[i]] <- mix_atoms(cov[i], MU[i, ], SG[i, ], w, log_scale,
                          if (is.null(spike)) NULL else spike[i, ])
    beyond[i] <- isTRUE(res[[i]]$beyond)
    res[[i]]$beyond <- NULL
  }
  rest <- which(!done & !single & !atom_row)
  if (length(rest)) {
    # One interval, from Taylor polynomials at its ends and certified
    # (mixture-taylor.R); the other rows by the general method.
    all_rows <- length(rest) == n
    fast <- mix_taylor(if (all_rows) MU else MU[rest, , drop = FALSE],
                       if (all_rows) SG else SG[rest, , drop = FALSE], w, cov[rest],
                       log_scale, sg_draws)
    got <- !vapply(fast, is.null, NA)
    res[rest[got]] <- fast[got]
    rest <- rest[!got]
  }
  # In blocks of rows whose matrices stay in the cache, as in
  # mix_taylor(); each row's values do not depend on the others.
  for (r in split(rest, (seq_along(rest) - 1L) %/% taylor_block)) {
    g <- mix_general(MU[r, , drop = FALSE], SG[r, , drop = FALSE], w, cov[r], log_scale)
    res[r] <- g$res
    beyond[r] <- g$beyond
  }
  lens <- vapply(res, function(r) length(r$lower), 0L)
  list(obs = rep(as.integer(j1 - 1 + seq_len(n)), lens),
       lower = unlist(lapply(res, `[[`, "lower"), use.names = FALSE),
       upper = unlist(lapply(res, `[[`, "upper"), use.names = FALSE),
       mass = unlist(lapply(res, `[[`, "mass"), use.names = FALSE),
       density = unlist(lapply(res, `[[`, "density"), use.names = FALSE),
       nan_made = nan_made, beyond = as.integer(j1 - 1 + which(beyond)))
}

# The general method on rows of n x S matrices (no point component): the
# rows within its reach (mixture-edges.R), in their units; the others a
# row of NaN, flagged in `beyond`.
mix_general <- function(MU, SG, w, coverage, log_scale, atom_mass = 0) {
  n <- nrow(MU)
  reach <- mix_reach(MU, SG, w)
  res <- vector("list", n)
  for (i in which(!reach$ok)) res[[i]] <- mix_beyond_row()
  # The rows in their own units apart from the others, so that each row's
  # values do not depend on the rows beside it.
  units <- reach$s0 != 1 | reach$c0 != 0
  for (ok in list(which(reach$ok & !units), which(reach$ok & units))) {
    if (!length(ok)) next
    all_rows <- length(ok) == n
    P <- mix_prepare(if (all_rows) MU else MU[ok, , drop = FALSE],
                     if (all_rows) SG else SG[ok, , drop = FALSE], w,
                     reach$c0[ok], reach$s0[ok])
    res[ok] <- mix_regions(P, mix_critical(P), coverage[ok], log_scale, atom_mass)
  }
  # Rows whose level cannot be resolved (mix_regions()).
  lost <- vapply(res, function(r) isTRUE(r$beyond), NA)
  for (i in which(lost)) res[[i]] <- mix_beyond_row()
  list(res = res, beyond = !reach$ok | lost)
}

# One log-normal component per observation: lnormHdi()'s ends, bit for bit,
# its mass (c, from the ends) and the density at the lower end.  A point
# mass (sdlog 0, or meanlog infinite) has mass 1 and infinite density.
mix_single <- function(coverage, mu, sg, log_scale) {
  ends <- lnormHdi(coverage, mu, sg, log = log_scale)
  ly <- if (log_scale) ends else lnormHdi(coverage, mu, sg, log = TRUE)
  a <- ly[, 1L]
  b <- ly[, 2L]
  za <- (a - mu) / sg
  zb <- (b - mu) / sg
  point <- sg == 0 | is.infinite(mu)
  # Where the ends lose the digits of their distance to mu (sdlog far
  # below |meanlog|, or sigma^2 beyond the double range) the standardised
  # ends come from the half-width k itself: (a - mu)/sigma = -(sigma + k),
  # (b - mu)/sigma = k - sigma = h, and the density from the upper end,
  # ln U = mu + sigma h, which stays finite.
  # So too for a coverage below 2^-20, whose ends' rounding is a large
  # part of their distance.
  lost <- which(!point & !(sg >= 2^-30 * pmax(1, abs(mu)) & sg <= 2^13 & coverage >= 2^-20))
  ld <- -a - log(sg) - log_sqrt_2pi - 0.5 * za * za
  if (length(lost)) {
    hw <- half_width(coverage[lost], sg[lost])
    za[lost] <- -(sg[lost] + hw$k)
    zb[lost] <- hw$h
    ld[lost] <- -(mu[lost] + sg[lost] * hw$h) - log(sg[lost]) - log_sqrt_2pi -
      0.5 * hw$h * hw$h
  }
  mass <- seg_mass(za, zb, pnorm(-abs(za)), pnorm(-abs(zb)))
  # Where the ends lost their digits the mass is the coverage, which k solves.
  mass[lost] <- coverage[lost]
  mass[point] <- 1
  ld[point] <- Inf
  list(lower = unname(ends[, 1L]), upper = unname(ends[, 2L]), mass = mass,
       density = if (log_scale) ld else exp(ld))
}

# The mass Phi(zb) - Phi(za) (za <= zb) of each component from the smaller
# tails pa = Phi(-|za|) and pb = Phi(-|zb|): a difference of upper tails
# right of the component's median, of lower tails left of it, and one
# minus both tails across it, so that no difference of numbers near 1 is
# taken.
seg_mass <- function(za, zb, pa, pb) {
  m <- 1 - pa - pb
  right <- za >= 0
  left <- zb <= 0
  if (any(right)) m[right] <- (pa - pb)[right]
  if (any(left)) m[left] <- (pb - pa)[left]
  # Across the median with an end near it (a small coverage), 1 - pa - pb
  # keeps only the rounding of the tails: (Phi(zb) - 1/2) + (1/2 - Phi(za))
  # instead, each to full relative accuracy.
  near <- !right & !left & (zb < 0.5 | za > -0.5)
  near[is.na(near)] <- FALSE
  if (any(near)) m[near] <- half_mass(-za[near]) + half_mass(zb[near])
  m
}

# Phi(z) - 1/2 for z >= 0, to full relative accuracy: the series
# phi(0) sum_n (-1)^n z^(2n+1)/(2^n n! (2n+1)) below 1/2 (13 terms leave
# less than 1e-17 of it), 1/2 - Phi(-z) above (no digit lost).
half_mass <- function(z) {
  out <- 0.5 - pnorm(-z)
  low <- z < 0.5
  if (any(low)) {
    x <- z[low]
    x2 <- -0.5 * x * x
    term <- x
    total <- x
    for (k in 1:12) {
      term <- term * x2 / k
      total <- total + term / (2 * k + 1)
    }
    out[low] <- total / sqrt(2 * pi)
  }
  out
}

# ---- the mixture's log density ------------------------------------------------
#
# Matrices of one row per observation (n x S): M = m_s, IV = 1/sigma^2,
# LA = log a_s - log sigma_s - log sqrt(2 pi), the log coefficient of each
# term exp(LA - (y - m)^2 IV / 2); MU and ISG = 1/sigma for the masses.

mix_prepare <- function(MU, SG, w, c0 = rep(0, nrow(MU)), s0 = rep(1, nrow(MU))) {
  n <- nrow(MU)
  S2 <- SG * SG
  LW <- matrix(log(w), n, ncol(MU), byrow = TRUE)
  scaled <- any(s0 != 1 | c0 != 0)
  if (scaled) {
    # In the units z = (y - c0)/s0 (mixture-edges.R): the same coefficients
    # a_s, centres and sdlog in z.  wm and wv, for the starts, in z too.
    LA <- LW + 0.5 * S2 - (MU - c0) - log(SG / s0) - log_sqrt_2pi
    M <- ((MU - c0) - S2) / s0
    MU <- (MU - c0) / s0
    SG <- SG / s0
    S2 <- SG * SG
  } else {
    M <- MU - S2
    LA <- LW + 0.5 * S2 - MU - log(SG) - log_sqrt_2pi
  }
  mmax <- M[cbind(seq_len(n), max.col(M, "first"))]
  mmin <- M[cbind(seq_len(n), max.col(-M, "first"))]
  sgmin <- SG[cbind(seq_len(n), max.col(-SG, "first"))]
  wm <- as.vector(MU %*% w) / sum(w)
  wv <- as.vector((S2 + (MU - wm)^2) %*% w) / sum(w)
  list(M = M, IV = 1 / S2, LA = LA, MU = MU, ISG = 1 / SG, SG = SG, w = w,
       mmin = mmin, mmax = mmax, spread = mmax - mmin, sgmin = sgmin,
       wm = wm, wv = wv, scaled = scaled, c0 = c0, s0 = s0,
       # The start of the mode: the mode of the moment-matched log-normal,
       # or in z (a Gaussian there, the factor e^{-y} flat) its mean.
       start = if (scaled) wm else wm - wv)
}

mix_subset <- function(P, rows) {
  out <- P
  for (nm in c("M", "IV", "LA", "MU", "ISG", "SG")) out[[nm]] <- P[[nm]][rows, , drop = FALSE]
  for (nm in c("mmin", "mmax", "spread", "sgmin", "wm", "wv", "c0", "s0", "start")) {
    out[[nm]] <- P[[nm]][rows]
  }
  out
}

# l(y) = log g(y), l'(y) and (with second = TRUE) l''(y) at one y per row,
# by log-sum-exp over the terms.
ell_abs <- function(y, M, IV, LA, second = FALSE) {
  ones <- rep(1, ncol(M))
  D <- y - M
  DI <- D * IV
  Q <- LA - 0.5 * D * DI
  mx <- Q[cbind(seq_along(y), max.col(Q, "first"))]
  E <- exp(Q - mx)
  s0 <- as.vector(E %*% ones)
  s1 <- as.vector((E * DI) %*% ones)
  out <- list(l = mx + log(s0), d = -s1 / s0)
  if (second) {
    s2 <- as.vector((E * DI * DI) %*% ones)
    s3 <- as.vector((E * IV) %*% ones)
    out$d2 <- s2 / s0 - (s1 / s0)^2 - s3 / s0
  }
  out
}

# The reference of the levels: the mode y* (given), l* = l(y*), and the
# matrices of the relative evaluation: LAL = log a_s - log sigma_s -
# log sqrt(2 pi) - l* (a term's log coefficient relative to l*), DS = y* - m_s,
# YM = y* - mu_s.
mix_reference <- function(P, ystar) {
  D <- ystar - P$M
  Q <- P$LA - 0.5 * D * D * P$IV
  mx <- Q[cbind(seq_along(ystar), max.col(Q, "first"))]
  lstar <- mx + log(as.vector(exp(Q - mx) %*% rep(1, ncol(Q))))
  list(ystar = ystar, lstar = lstar, LAL = P$LA - lstar, DS = D,
       IV = P$IV, YM = ystar - P$MU, ISG = P$ISG, w = P$w, scaled = isTRUE(P$scaled),
       c0 = P$c0, s0 = P$s0)
}

ref_rows <- function(R, rows) {
  out <- R
  for (nm in c("LAL", "DS", "IV", "YM", "ISG")) {
    out[[nm]] <- R[[nm]][rows, , drop = FALSE]
  }
  out$ystar <- R$ystar[rows]
  out$lstar <- R$lstar[rows]
  if (R$scaled) {
    out$c0 <- R$c0[rows]
    out$s0 <- R$s0[rows]
  }
  out
}


# F(h) = l(y* + h) - l* + delta and l'(y* + h), one h per row of R.  Each
# term's exponent relative to l* is LA - l* - (y - m)^2/(2 sigma^2), with
# y - m = (y* - m) + h: the terms near y (those that count) have small
# exponents and keep their digits, whatever the distance to y*.  Just below
# the mode (delta < 1/2) the sum of the terms' ratios to their value at y*
# is taken as 1 + sum PS expm1(dQ), with PS = exp(LAL - (y* - m)^2/(2 sigma^2))
# the terms' shares at y* and dQ = -h (y* - m + h/2)/sigma^2, whose
# logarithm (log1p) keeps the digits of a level close to l*; further down,
# as a plain sum.  The terms are at most g(y*) = e^{l*} (y* is the highest
# mode), so the sum does not overflow; where it underflows, a shift by its
# largest term takes over.
ell_rel <- function(R, h, delta) {
  ones <- rep(1, ncol(R$LAL))
  Dh <- R$DS + h
  DI <- Dh * R$IV
  X <- R$LAL - 0.5 * Dh * DI
  E <- exp(X)
  s0 <- as.vector(E %*% ones)
  s1 <- as.vector((E * DI) %*% ones)
  f <- log(s0)
  d <- -s1 / s0
  near <- delta < 0.5 & s0 > 0.25
  if (any(near)) {
    hn <- h[near]
    dQ <- -(R$IV[near, , drop = FALSE] * hn) * (R$DS[near, , drop = FALSE] + 0.5 * hn)
    DSn <- R$DS[near, , drop = FALSE]
    PS <- exp(R$LAL[near, , drop = FALSE] - 0.5 * DSn * DSn * R$IV[near, , drop = FALSE])
    Tn <- PS * expm1(dQ)
    # A term far below its value at y* that grows beyond e^709 times:
    # exp(X) - PS, with no digits to lose.
    big <- is.nan(Tn) | is.infinite(Tn)
    if (any(big)) Tn[big] <- (E[near, , drop = FALSE] - PS)[big]
    f[near] <- log1p(as.vector(Tn %*% ones))
  }
  small <- !(s0 > 1e-280)
  if (any(small)) {
    Xs <- X[small, , drop = FALSE]
    mx <- Xs[cbind(seq_len(nrow(Xs)), max.col(Xs, "first"))]
    Es <- exp(Xs - mx)
    t0 <- as.vector(Es %*% ones)
    f[small] <- mx + log(t0)
    d[small] <- -as.vector((Es * DI[small, , drop = FALSE]) %*% ones) / t0
  }
  list(f = f + delta, d = d)
}

# A point beyond which F < 0 on the left (side -1) or right (side 1) of
# y*, for each row at its delta: each term is below e^{-delta}/(e S) there.
tail_bound <- function(R, delta, side) {
  s <- ncol(R$LAL)
  # (y - m)^2 >= 2 sigma^2 (LAL + delta + log S + 1) puts the term below.
  r <- sqrt(pmax(0, 2 / R$IV * (R$LAL + (delta + log(s) + 1))))
  if (side < 0) {
    B <- -R$DS - r
    B[cbind(seq_along(delta), max.col(-B, "first"))]
  } else {
    B <- -R$DS + r
    B[cbind(seq_along(delta), max.col(B, "first"))]
  }
}

# Roots h of F(h) = 0 (one per row of R), each on a piece where F is
# monotone: rising (dir 1) or falling (dir -1) from lo to hi (either may be
# infinite: a tail piece, bounded by tail_bound() when needed).  Newton
# steps from h, a step that leaves the bracket replaced by bisection.  A
# root is done when a Newton step moves it by less than 1e-14 of itself
# (the next would move it by rounding alone), or when the steps stop
# shrinking at the level of rounding.  The rows still at work are taken
# out of R only when they are fewer than half of those in hand, so that
# few copies are made.  Returns h and l' there (from the last pass).
inner_solve <- function(R, h, lo, hi, dir, delta) {
  n <- length(h)
  d <- rep(NA_real_, n)
  active <- seq_len(n)
  held <- seq_len(n)  # the rows of R in Ra
  Ra <- R
  prev <- rep(Inf, n)
  for (it in 1:200) {
    if (length(active) < 0.5 * length(held)) {
      Ra <- ref_rows(Ra, match(active, held))
      held <- active
    }
    at <- match(active, held)
    Rw <- if (length(at) == length(held)) Ra else ref_rows(Ra, at)
    ha <- h[active]
    e <- ell_rel(Rw, ha, delta[active])
    lo_a <- lo[active]
    hi_a <- hi[active]
    f <- e$f
    d[active] <- e$d
    below <- dir[active] * f < 0  # the root lies above h
    lo_a[below] <- ha[below]
    above <- !below & f != 0
    hi_a[above] <- ha[above]
    step <- -f / e$d
    new <- ha + step
    bad <- !is.finite(new) | (new <= lo_a) | (new >= hi_a)
    bad[f == 0] <- FALSE
    new[f == 0] <- ha[f == 0]
    if (any(bad)) {
      # A bracket end at infinity is first bounded.
      inf_lo <- bad & is.infinite(lo_a)
      if (any(inf_lo)) {
        lo_a[inf_lo] <- pmin(tail_bound(ref_rows(Rw, which(inf_lo)), delta[active][inf_lo], -1),
                             ha[inf_lo] - 1e-300)
      }
      inf_hi <- bad & is.infinite(hi_a)
      if (any(inf_hi)) {
        hi_a[inf_hi] <- pmax(tail_bound(ref_rows(Rw, which(inf_hi)), delta[active][inf_hi], 1),
                             ha[inf_hi] + 1e-300)
      }
      # Bisect towards the side of the Newton step.
      toward <- ifelse(is.finite(step) & step > 0, hi_a, lo_a)
      toward[!is.finite(step)] <- 0.5 * (lo_a + hi_a)[!is.finite(step)]
      new[bad] <- 0.5 * (ha[bad] + toward[bad])
    }
    # A Newton step onto or past a bracket end that is within rounding of
    # h is the rounding floor: h is the root.
    floor <- bad & is.finite(step) & abs(step) <= 1e-13 * pmax(abs(ha), 1e-300)
    new[floor] <- ha[floor]
    moved <- abs(new - ha)
    h[active] <- new
    lo[active] <- lo_a
    hi[active] <- hi_a
    scale <- pmax(abs(new), 1e-300)
    # Newton's steps shrink quadratically: the step after this one would
    # be about moved^2 / prev^2 times this one.  When that is below 1e-17
    # of h (and the steps are shrinking fast, deep in that regime), h
    # with this step is the root to rounding, and the pass that would
    # confirm it is saved.
    quad <- !bad & is.finite(prev[active]) & moved <= 1e-9 * scale &
      moved <= 1e-3 * prev[active] & moved^3 <= 1e-17 * scale * prev[active]^2
    conv <- f == 0 | floor | quad | (!bad & (moved <= 1e-14 * scale |
                                               (moved >= prev[active] & moved <= 1e-8 * scale))) |
      (hi_a - lo_a) <= 4e-16 * scale
    prev[active] <- ifelse(bad, Inf, moved)
    active <- active[!conv]
    if (!length(active)) break
  }
  list(h = h, d = d)
}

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
# and g'' (or, where that is loose, the same relative to the largest term:
# cell_bounds()).  A cell whose bounds of g' exclude 0 has no critical point; one
# whose bounds of g'' exclude 0 has at most one, present when l' changes
# sign between its ends; any other cell is halved.  No bound on the number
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
  b0 <- NULL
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
    b <- if (level == 1L) b0 else
      batched(length(cobs), ncol(P$M), function(k) cell_bounds(P, cobs[k], cl[k], cr[k]))
    tiny <- (cr - cl) <= 1e-13 * pmax(1, abs(cl), abs(cr))
    second <- !b$monotone & (b$convex | b$concave | tiny)
    if (any(second)) {
      k <- which(second)
      ends_dl <- function(y) {
        batched(length(k), ncol(P$M), function(j) {
          ell_abs(y[j], P$M[cobs[k][j], , drop = FALSE], P$IV[cobs[k][j], , drop = FALSE],
                  P$LA[cobs[k][j], , drop = FALSE])["d"]
        })$d
      }
      el <- ends_dl(cl[k])
      er <- ends_dl(cr[k])
      has <- (el >= 0 & er <= 0 | el <= 0 & er >= 0) & !(el == 0 & er == 0 & !tiny[k])
      found_obs <- c(found_obs, cobs[k][has])
      found_l <- c(found_l, cl[k][has])
      found_r <- c(found_r, cr[k][has])
      found_rising <- c(found_rising, el[has] > 0 | er[has] < 0)
    }
    split <- !b$monotone & !second
    mid <- 0.5 * (cl + cr)
    cobs <- c(cobs[split], cobs[split])
    cl2 <- c(cl[split], mid[split])
    cr <- c(mid[split], cr[split])
    cl <- cl2
  }
  # Locate each critical point in its cell: l' changes sign there.
  y <- batched(length(found_obs), ncol(P$M), function(k) {
    list(y = mix_root_dl(P, found_obs[k], found_l[k], found_r[k], found_rising[k]))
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
# either of two bounds: each certifies what it certifies.
cell_bounds <- function(P, cobs, l, r) {
  a <- cell_bounds_terms(P, cobs, l, r)
  todo <- which(!a$monotone & !a$convex & !a$concave)
  if (length(todo)) {
    b <- cell_bounds_ratio(P, cobs[todo], l[todo], r[todo])
    a$monotone[todo] <- b$monotone
    a$convex[todo] <- b$convex
    a$concave[todo] <- b$concave
  }
  a
}

# The bounds of g' and g'' on cells from the ranges of the terms
# themselves, each scaled by the largest term on the cell: tight where the
# terms overlap, loose beside a distant group (cell_bounds_ratio()).
cell_bounds_terms <- function(P, cobs, l, r) {
  M <- P$M[cobs, , drop = FALSE]
  ISG <- P$ISG[cobs, , drop = FALSE]
  LA <- P$LA[cobs, , drop = FALSE]
  ZL <- (l - M) * ISG
  ZR <- (r - M) * ISG
  zmin <- pmin(abs(ZL), abs(ZR))
  zmin[ZL <= 0 & ZR >= 0] <- 0
  X <- LA - 0.5 * zmin * zmin
  K <- X[cbind(seq_along(cobs), max.col(X, "first"))]
  EL <- exp(LA - 0.5 * ZL * ZL - K)
  ER <- exp(LA - 0.5 * ZR * ZR - K)
  E1 <- exp(LA - 0.5 - K)
  pl <- -ZL * EL
  pr <- -ZR * ER
  cand_hi <- pmax(pl, pr)
  cand_lo <- pmin(pl, pr)
  m1 <- ZL <= -1 & ZR >= -1
  p1 <- ZL <= 1 & ZR >= 1
  cand_hi[m1] <- E1[m1]
  cand_lo[p1] <- -E1[p1]
  ones <- rep(1, ncol(M))
  gmax <- as.vector((cand_hi * ISG) %*% ones)
  gmin <- as.vector((cand_lo * ISG) %*% ones)
  gabs <- as.vector((pmax(abs(cand_hi), abs(cand_lo)) * ISG) %*% ones)
  ql <- (ZL * ZL - 1) * EL
  qr <- (ZR * ZR - 1) * ER
  c_hi <- pmax(ql, qr)
  c_lo <- pmin(ql, qr)
  z0 <- ZL <= 0 & ZR >= 0
  c_lo[z0] <- -exp(LA[z0] - K[row(LA)[z0]])
  s3 <- (ZL <= -sqrt(3) & ZR >= -sqrt(3)) | (ZL <= sqrt(3) & ZR >= sqrt(3))
  c_hi[s3] <- 2 * exp(LA[s3] - 1.5 - K[row(LA)[s3]])
  IV <- ISG * ISG
  hmax <- as.vector((c_hi * IV) %*% ones)
  hmin <- as.vector((c_lo * IV) %*% ones)
  habs <- as.vector((pmax(abs(c_hi), abs(c_lo)) * IV) %*% ones)
  margin <- 1e-12
  list(monotone = gmin > margin * gabs | gmax < -margin * gabs,
       convex = hmin > margin * habs, concave = hmax < -margin * habs)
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
cell_bounds_ratio <- function(P, cobs, l, r) {
  M <- P$M[cobs, , drop = FALSE]
  IV <- P$IV[cobs, , drop = FALSE]
  LA <- P$LA[cobs, , drop = FALSE]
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

# ---- the region of each row ------------------------------------------------------
#
# From the critical points: the reference y* (the highest maximum), the
# critical levels delta_k = l* - l(y_k) of the others, and the monotone
# pieces between them: (-Inf, y_1], [y_1, y_2], ..., [y_K, Inf), rising
# and falling in turn.  At a level delta the pieces whose two critical
# levels lie on either side of it hold one end each; between consecutive
# critical levels that set is fixed and the mass smooth.  The bracket of
# delta is found by the mass at the critical levels (all rows and levels at
# once), and the level then by outer_solve().

mix_regions <- function(P, crit, coverage, log_scale, atom_mass = 0) {
  n <- length(coverage)
  nk <- vapply(crit, function(cr) length(cr$y), 0L)
  cy <- unlist(lapply(crit, `[[`, "y"), use.names = FALSE)
  cmax <- unlist(lapply(crit, `[[`, "max"), use.names = FALSE)
  cobs <- rep(seq_len(n), nk)
  # The reference: the highest maximum (by l, then the relative levels).
  best <- cumsum(nk) - nk + 1L
  several <- which(nk > 1L)
  if (length(several)) {
    sel <- which(cobs %in% several & cmax)
    labs <- batched(length(sel), ncol(P$M), function(k) {
      ell_abs(cy[sel[k]], P$M[cobs[sel[k]], , drop = FALSE], P$IV[cobs[sel[k]], , drop = FALSE],
              P$LA[cobs[sel[k]], , drop = FALSE])["l"]
    })$l
    for (i in several) {
      k <- which(cobs[sel] == i)
      best[i] <- sel[k[which.max(labs[k])]]
    }
  }
  R <- mix_reference(P, cy[best])
  # A coverage so small that the region, of width about c/f_Y(y*) about
  # the highest mode, lies within 2^-45 max(|y*|, min sigma) of it (in the
  # row's units: the solve below, relative to y*, would meet only the
  # rounding of the ends and of the mode): the region is
  # the mode to the accuracy of the ends, with mass c and the mode's
  # density.
  scaled <- isTRUE(P$scaled)
  ypos <- if (scaled) P$c0 + P$s0 * R$ystar else R$ystar
  width <- exp(log(coverage - atom_mass) - (R$lstar + if (scaled) P$s0 * R$ystar else R$ystar)) *
    (if (scaled) P$s0 else 1)
  modal <- !is.na(width) & width <= 2^-45 * (if (scaled) P$s0 else 1) *
    pmax(abs(R$ystar), P$sgmin)
  if (any(modal)) {
    ld <- if (scaled) R$lstar - log(P$s0) - P$c0 else R$lstar
    out <- vector("list", n)
    for (i in which(modal)) {
      out[[i]] <- list(lower = if (log_scale) ypos[i] else exp(ypos[i]),
                       upper = if (log_scale) ypos[i] else exp(ypos[i]),
                       mass = coverage[i] - atom_mass,
                       density = if (log_scale) ld[i] else exp(ld[i]))
    }
    rest <- which(!modal)
    if (length(rest)) {
      out[rest] <- mix_regions(mix_subset(P, rest), crit[rest], coverage[rest], log_scale,
                               atom_mass)
    }
    return(out)
  }
  hk <- cy - R$ystar[cobs]
  lev <- -batched(length(cobs), ncol(P$M), function(k) {
    ell_rel(ref_rows(R, cobs[k]), hk[k], rep(0, length(k)))["f"]
  })$f
  lev[best] <- 0
  lev <- pmax(lev, 0)
  # The pieces of each row: piece j (0..K) between critical points j and
  # j + 1, with the critical levels of its ends (Inf at infinity).
  pobs <- rep(seq_len(n), nk + 1L)
  pstart <- cumsum(c(0L, nk + 1L))[seq_len(n)]
  pj <- seq_along(pobs) - pstart[pobs] - 1L
  offs <- cumsum(c(0L, nk))[seq_len(n)]
  at <- function(j, v, outside) {
    ok <- j >= 1L & j <= nk[pobs]
    out <- rep(outside, length(j))
    out[ok] <- v[offs[pobs[ok]] + j[ok]]
    out
  }
  plo <- at(pj, hk, -Inf)
  phi <- at(pj + 1L, hk, Inf)
  llo <- at(pj, lev, Inf)
  lhi <- at(pj + 1L, lev, Inf)
  pdir <- ifelse(pj %% 2L == 0L, 1, -1)
  pieces <- list(obs = pobs, lo = plo, hi = phi, llo = llo, lhi = lhi, dir = pdir)

  # The bracket of delta: between consecutive critical levels of the row.
  upper_form <- mix_upper_form(coverage, atom_mass)
  dlo <- rep(0, n)
  dhi <- rep(Inf, n)
  g_lo <- rep(NA_real_, n)
  g_hi <- rep(NA_real_, n)
  multi <- which(nk > 1L)
  if (length(multi)) {
    # The mass rises with delta, so the bracket is found by bisection over
    # each row's sorted critical levels, all rows at once: index 0 stands
    # for delta = 0, L + 1 for infinity.  G (the log mass, or the log mass
    # outside, over its target) at the two levels found is kept for the
    # secant steps of outer_solve().
    levs <- lapply(multi, function(i) sort(unique(lev[cobs == i & lev > 0])))
    lo <- rep(0L, length(multi))
    hi <- lengths(levs) + 1L
    repeat {
      open <- which(hi - lo > 1L)
      if (!length(open)) break
      mid <- (lo[open] + hi[open]) %/% 2L
      lval <- vapply(seq_along(open), function(k) levs[[open[k]]][mid[k]], 0)
      i <- multi[open]
      m <- mass_at_levels(R, pieces, i, lval)
      g <- ifelse(upper_form[i], log(m$outside) - log1p(-coverage[i]),
                  log(m$total) - log(coverage[i] - atom_mass))
      # A level whose mass is the coverage within the tolerance of the
      # iteration counts as enough: the level is then the top of the
      # bracket below it, where an interval about to be born at it (with
      # a mass below the rounding of the others) plays no part.
      enough <- ifelse(upper_form[i], g <= 1e-13, g >= -1e-13)
      hi[open[enough]] <- mid[enough]
      g_hi[i[enough]] <- g[enough]
      lo[open[!enough]] <- mid[!enough]
      g_lo[i[!enough]] <- g[!enough]
    }
    for (k in seq_along(multi)) {
      dlo[multi[k]] <- if (lo[k] > 0L) levs[[k]][lo[k]] else 0
      dhi[multi[k]] <- if (hi[k] <= length(levs[[k]])) levs[[k]][hi[k]] else Inf
    }
  }
  # The ends at a level inside the bracket: the pieces whose critical
  # levels straddle it.
  act <- pmin(pieces$llo, pieces$lhi) <= dlo[pieces$obs] &
    pmax(pieces$llo, pieces$lhi) >= dhi[pieces$obs] & !(pieces$llo == Inf & pieces$lhi == Inf)
  # Start: the log-normal of the mixture's mean and variance on the log
  # scale, whose half-width k gives delta ~ k^2/2, clipped to the bracket.
  sd0 <- sqrt(P$wv)
  cv0 <- (coverage - atom_mass) / (1 - atom_mass)
  if (isTRUE(P$scaled)) {
    # In z the factor e^{-y} is flat over the region: a Gaussian's ends.
    k0 <- qnorm(0.5 * (1 - cv0), lower.tail = FALSE)
    e0 <- cbind(P$wm - sd0 * k0, P$wm + sd0 * k0)
  } else {
    e0 <- lnormHdi(cv0, P$wm, sd0, log = TRUE)
    k0 <- (P$wm - sd0 * sd0 - e0[, 1L]) / sd0
  }
  delta <- 0.5 * k0 * k0
  inside <- delta > dlo & delta < dhi
  delta[!inside] <- ifelse(is.finite(dhi[!inside]), 0.5 * (dlo[!inside] + dhi[!inside]),
                           dlo[!inside] + 1)
  delta <- pmax(delta, 1e-300)
  h0 <- piece_start(pieces, act, e0 - R$ystar)
  ends <- list(obs = pieces$obs[act], lo = pieces$lo[act], hi = pieces$hi[act],
               dir = pieces$dir[act], h = h0)
  one <- which(nk == 1L)
  if (length(one)) {
    st <- joint_start(R, ends, one, coverage, delta, atom_mass)
    delta <- st$delta
    ends$h <- st$h
  }
  res <- outer_solve(R, ends, coverage, delta, dlo, dhi, atom_mass, g_lo, g_hi)
  out <- mix_result(R, res, log_scale)
  # The level is known to its rounding, eps max(delta, |l*|) in log
  # density.  Where the mass still misses the coverage by more than 1e-9
  # of it at the best level, it jumps across one rounding step of the
  # level: an interval born at a critical level within that rounding (a
  # mode of tiny weight far off, whose height puts delta near 1e8 and its
  # rounding near 1e-8, with a mass step of some 1e-4 at the mode below).
  # The region at that coverage is beyond double precision.
  for (i in which(res$miss > 1e-9)) out[[i]] <- c(mix_beyond_row(), beyond = TRUE)
  out
}

# A start of outer_solve() for the rows of one mode (rows; their ends are
# ends$obs's pairs, the lower end first): Newton's method on the level and
# both ends at once, rather than on the level with the ends solved at each
# step.  The unknowns are delta and the ends h_L < 0 < h_U; the equations
#   F_L = l(y* + h_L) - l* + delta = 0,  F_U = l(y* + h_U) - l* + delta = 0,
#   G = log C - log c (or, above coverage 1/2, log(1 - C) - log(1 - c)) = 0.
# dF/dh = l'(h) at each end and dF/ddelta = 1; dC/dh_U = f_Y(y_U) and
# dC/dh_L = -f_Y(y_L), f_Y the density of ln X (the mass between the ends
# grows with each end's move outwards by the density there).  Eliminating
# the ends' steps, dh = -(F + ddelta)/l'(h), leaves one linear equation in
# ddelta:
#   ddelta (a_L - a_U) = a_U F_U - a_L F_L - G/kappa,
# a = f_Y/l' at each end (a_L > 0 > a_U), kappa = dG/dC (1/C, or
# -1/(1 - C)).  Each pass costs one evaluation of l and l' and one of the
# normal tails at each end, vectorised over the rows.  A step that leaves
# delta > 0, h_L < 0 < h_U is halved until it does not.  The passes stop
# once the steps are below 1e-8 relative (Newton's error is then of the
# order of their square), after at most 8; a row whose iterate is not
# finite keeps its first start.  This is only a start: outer_solve()
# confirms it with its own stopping rules and safeguards, so the accuracy
# is theirs whatever the start.
joint_start <- function(R, ends, rows, coverage, delta, atom_mass) {
  sel <- which(ends$obs %in% rows)
  eobs <- ends$obs[sel]
  h0 <- ends$h
  h <- h0[sel]
  li <- seq(1L, length(sel), by = 2L)  # the lower ends (dir 1), then the upper
  ui <- li + 1L
  obs <- eobs[li]
  d0 <- delta
  de <- delta[obs]
  Rw <- ref_rows(R, eobs)
  upper_form <- mix_upper_form(coverage[obs], atom_mass)
  target <- ifelse(upper_form, log1p(-coverage[obs]), log(coverage[obs] - atom_mass))
  live <- rep(TRUE, length(obs))
  done <- rep(FALSE, length(obs))
  for (it in 1:8) {
    e <- ell_rel(Rw, h, rep(de, each = 2L))
    m <- level_mass(Rw, eobs, h, e$d, rep(de, each = 2L))
    G <- ifelse(upper_form, log(m$outside), log(m$total)) - target
    Gk <- ifelse(upper_form, -G * m$outside, G * m$total)  # G/kappa
    fy <- if (Rw$scaled) exp(Rw$lstar + Rw$s0 * (Rw$ystar + h) + e$f - rep(de, each = 2L)) else
      exp(Rw$lstar + Rw$ystar + h + e$f - rep(de, each = 2L))
    aL <- fy[li] / e$d[li]
    aU <- fy[ui] / e$d[ui]
    dd <- (aU * e$f[ui] - aL * e$f[li] - Gk) / (aL - aU)
    dl <- -(e$f[li] + dd) / e$d[li]
    du <- -(e$f[ui] + dd) / e$d[ui]
    ok <- is.finite(dd) & is.finite(dl) & is.finite(du)
    live <- live & ok
    # A row stopped (converged or failed) moves no more, so that its start
    # is the same whatever the other rows of the chunk.
    still <- live & !done
    dd[!still] <- 0
    dl[!still] <- 0
    du[!still] <- 0
    t <- rep(1, length(obs))
    for (k in 1:60) {
      out <- !(de + t * dd > 0 & h[li] + t * dl < 0 & h[ui] + t * du > 0)
      if (!any(out)) break
      t[out] <- 0.5 * t[out]
    }
    de <- de + t * dd
    h[li] <- h[li] + t * dl
    h[ui] <- h[ui] + t * du
    done <- done | (still & abs(dd) <= 1e-8 * de & abs(dl) <= 1e-8 * abs(h[li]) &
                      abs(du) <= 1e-8 * abs(h[ui]) & t == 1)
    if (all(done | !live)) break
  }
  good <- live & is.finite(de) & de > 0 & h[li] < 0 & h[ui] > 0
  d0[obs[good]] <- de[good]
  keep <- rep(good, each = 2L)
  h0[sel[keep]] <- h[keep]
  list(delta = d0, h = h0)
}

# Starting points of the ends on the active pieces: inside a finite piece
# its middle; on a tail piece the start end of the moment-matched
# log-normal (e0, relative to y*) when it lies in the piece, else one step
# beyond the piece's critical point.
piece_start <- function(pieces, act, e0) {
  lo <- pieces$lo[act]
  hi <- pieces$hi[act]
  obs <- pieces$obs[act]
  h <- 0.5 * (lo + hi)
  left <- is.infinite(lo)
  right <- is.infinite(hi)
  h[left] <- pmin(e0[obs[left], 1L], hi[left] - 1e-3 * pmax(1, abs(hi[left])))
  h[right] <- pmax(e0[obs[right], 2L], lo[right] + 1e-3 * pmax(1, abs(lo[right])))
  h
}

# The mass of the region of row lobs at the level lval (a critical level):
# the ends on every piece whose critical levels enclose it (an end at a
# critical point when the level is its own).
mass_at_levels <- function(R, pieces, lobs, lval) {
  # In batches of rows whose pieces times draws stay near four chunks.
  s <- ncol(R$LAL)
  np <- tabulate(pieces$obs, nbins = max(pieces$obs))[lobs]
  batch <- cumsum(np) %/% max(1, 1048576 %/% s)
  if (all(batch == batch[1L])) return(mass_at_levels_batch(R, pieces, lobs, lval))
  parts <- lapply(split(seq_along(lobs), batch), function(k) {
    mass_at_levels_batch(R, pieces, lobs[k], lval[k])
  })
  list(total = unlist(lapply(parts, `[[`, "total"), use.names = FALSE),
       outside = unlist(lapply(parts, `[[`, "outside"), use.names = FALSE))
}

mass_at_levels_batch <- function(R, pieces, lobs, lval) {
  # Problems: one per (row, level); ends: the pieces of that row active.
  pidx <- split(seq_along(pieces$obs), factor(pieces$obs))
  eo <- integer(0)
  ep <- integer(0)
  for (k in seq_along(lobs)) {
    p <- pidx[[as.character(lobs[k])]]
    a <- p[pmin(pieces$llo[p], pieces$lhi[p]) <= lval[k] &
             pmax(pieces$llo[p], pieces$lhi[p]) >= lval[k]]
    eo <- c(eo, rep(k, length(a)))
    ep <- c(ep, a)
  }
  lo <- pieces$lo[ep]
  hi <- pieces$hi[ep]
  h <- ifelse(is.finite(lo) & is.finite(hi), 0.5 * (lo + hi), ifelse(is.finite(lo), lo + 1, hi - 1))
  h[pieces$llo[ep] == lval[eo]] <- lo[pieces$llo[ep] == lval[eo]]
  h[pieces$lhi[ep] == lval[eo]] <- hi[pieces$lhi[ep] == lval[eo]]
  fixed <- pieces$llo[ep] == lval[eo] | pieces$lhi[ep] == lval[eo]
  Re <- ref_rows(R, lobs[eo])
  if (any(!fixed)) {
    sel <- which(!fixed)
    sol <- inner_solve(ref_rows(Re, sel), h[sel], lo[sel], hi[sel], pieces$dir[ep][sel],
                       lval[eo][sel])
    h[sel] <- sol$h
  }
  level_mass(Re, eo, h, rep(1, length(h)), lval[eo])
}

# The level of each problem (observation) and its ends, given fixed pieces:
# ends$obs (the problem of each end, the ends of a problem together and in
# order of position), lo/hi/dir (the piece), h (a start); delta_lo and
# delta_hi bracket delta (between two critical levels).  After each step
# of the level the ends start from their first-order move,
# dh = -ddelta/l'(h).  Returns delta, the ends' h, and each interval's mass.
outer_solve <- function(R, ends, coverage, delta, delta_lo, delta_hi, atom_mass = 0,
                        g_lo = rep(NA_real_, length(coverage)),
                        g_hi = rep(NA_real_, length(coverage))) {
  n <- length(coverage)
  upper_form <- mix_upper_form(coverage, atom_mass)
  target <- ifelse(upper_form, log1p(-coverage), log(coverage - atom_mass))
  # The unknown: log delta (lower form) or delta (upper form).
  v <- ifelse(upper_form, delta, log(delta))
  v_lo <- ifelse(upper_form, delta_lo, log(delta_lo))
  v_hi <- ifelse(upper_form, delta_hi, log(delta_hi))
  v <- pmin(pmax(v, v_lo), v_hi)
  bad_start <- !(v > v_lo & v < v_hi)
  v[bad_start] <- ifelse(is.finite(v_lo[bad_start]) & is.finite(v_hi[bad_start]),
                         0.5 * (v_lo[bad_start] + v_hi[bad_start]),
                         ifelse(is.finite(v_lo[bad_start]), v_lo[bad_start] + 1,
                                v_hi[bad_start] - 1))
  h <- ends$h
  eobs <- ends$obs
  elo <- ends$lo
  ehi <- ends$hi
  edir <- ends$dir
  # The end rows of the matrices, taken out once (and again only when the
  # problems at work are fewer than half of those in hand).
  Re <- ref_rows(R, eobs)
  held <- seq_along(eobs)
  active <- seq_len(n)
  dl <- rep(NA_real_, length(h))
  prev_step <- rep(Inf, n)
  last_end <- rep(0, n)
  prev_g <- rep(Inf, n)
  interval_mass <- vector("list", n)
  # The best pass of each problem (the smallest |G|): at the floor of its
  # rounding an ill-conditioned level wanders, and the last pass need not
  # be the best.
  best_g <- rep(Inf, n)
  best_v <- v
  best_h <- h
  de_prev <- rep(NA_real_, n)
  for (it in 1:100) {
    de <- ifelse(upper_form, v, exp(v))
    erows <- which(eobs %in% active)
    if (length(erows) < 0.5 * length(held)) {
      Re <- ref_rows(Re, match(erows, held))
      held <- erows
    }
    at <- match(erows, held)
    Rw <- if (length(at) == length(held)) Re else ref_rows(Re, at)
    # The first-order move of the ends with the level.
    moved_level <- is.finite(de_prev[eobs[erows]]) & is.finite(dl[erows])
    if (any(moved_level)) {
      k <- erows[moved_level]
      guess <- h[k] - (de[eobs[k]] - de_prev[eobs[k]]) / dl[k]
      inside <- is.finite(guess) & guess > elo[k] & guess < ehi[k]
      h[k[inside]] <- guess[inside]
    }
    sol <- inner_solve(Rw, h[erows], elo[erows], ehi[erows], edir[erows], de[eobs[erows]])
    h[erows] <- sol$h
    dl[erows] <- sol$d
    de_prev[active] <- de[active]
    m <- level_mass(Rw, eobs[erows], h[erows], sol$d, de[eobs[erows]])
    a <- m$obs
    G <- ifelse(upper_form[a], log(m$outside) - target[a], log(m$total) - target[a])
    better <- !(abs(G) >= best_g[a])
    if (any(better)) {
      for (k in which(better)) interval_mass[[a[k]]] <- m$inside[[k]]
      best_g[a[better]] <- abs(G[better])
      best_v[a[better]] <- v[a[better]]
      eb <- erows[eobs[erows] %in% a[better]]
      best_h[eb] <- h[eb]
    }
    dG <- ifelse(upper_form[a], -m$deriv / m$outside, de[a] * m$deriv / m$total)
    # The mass rises with delta: G rises in log delta (lower form) and
    # falls in delta (upper form).
    too_much <- ifelse(upper_form[a], G < 0, G > 0)
    v_hi[a][too_much] <- v[a][too_much]
    g_hi[a][too_much] <- G[too_much]
    v_lo[a][!too_much & G != 0] <- v[a][!too_much & G != 0]
    g_lo[a][!too_much & G != 0] <- G[!too_much & G != 0]
    # The Illinois rule: an end kept twice running counts at half its G
    # in the secant steps below, which keeps them superlinear.
    end <- ifelse(too_much, 1, -1)
    twice <- end == last_end[a]
    g_lo[a][twice & end == 1] <- 0.5 * g_lo[a][twice & end == 1]
    g_hi[a][twice & end == -1] <- 0.5 * g_hi[a][twice & end == -1]
    last_end[a] <- end
    step <- -G / dG
    # log C rises in log delta with a slope of 1/2 at the mode (C ~ sqrt
    # delta) and less further down, so a step of more than 2|G| (plus a
    # margin) overshoots: from a start far down the flanks, where C has
    # almost saturated, Newton's step would take delta to 0.
    cap <- !upper_form[a] & is.finite(step) & abs(step) > 3 * abs(G) + 1
    step[cap] <- sign(step[cap]) * (3 * abs(G[cap]) + 1)
    new <- v[a] + step
    # Next to a critical level other than the mode's the mass has a
    # square-root singularity (an interval is born at a local maximum's
    # level, two merge at a local minimum's), where Newton's method creeps.
    # There the step is taken in s = sqrt(|delta - level|), in which the
    # mass is smooth.
    dd <- de[a]
    gd <- ifelse(upper_form[a], dG, dG / dd)  # dG/ddelta
    tlo <- delta_lo[a]
    thi <- delta_hi[a]
    span <- ifelse(is.finite(thi), thi - tlo, pmax(tlo, 1))
    near_lo <- tlo > 0 & dd - tlo < 0.25 * span
    near_hi <- is.finite(thi) & thi - dd < 0.25 * span & !near_lo
    if (any(near_lo | near_hi)) {
      s <- sqrt(ifelse(near_lo, dd - tlo, thi - dd))
      s_new <- ifelse(near_lo, s - G / (gd * 2 * s), s + G / (gd * 2 * s))
      d_new <- ifelse(near_lo, tlo + s_new * s_new, thi - s_new * s_new)
      v_new <- ifelse(upper_form[a], d_new, log(pmax(d_new, 0)))
      use <- (near_lo | near_hi) & is.finite(v_new) & s_new > 0
      new[use] <- v_new[use]
      step[use] <- (v_new - v[a])[use]
    }
    out <- !is.finite(new) | new <= v_lo[a] | new >= v_hi[a]
    out[G == 0] <- FALSE
    new[G == 0] <- v[a][G == 0]
    # A step out of the bracket: a secant step between the bracket's ends
    # where G is known at both, in s = sqrt(delta - level) from a critical
    # level below (where the mass is smooth in s), else in the unknown.
    # So too when the last step cut |G| by less than 4 times: between the
    # square root of a sliver's mass and the smooth rest, neither Newton
    # step is quadratic, and the secant steps are superlinear.
    slow <- abs(G) > 0.25 * prev_g[a]
    prev_g[a] <- abs(G)
    sec <- (out | slow) & is.finite(g_lo[a]) & is.finite(g_hi[a]) & is.finite(v_lo[a]) &
      is.finite(v_hi[a]) & g_lo[a] != g_hi[a]
    if (any(sec)) {
      k <- a[sec]
      dl_ <- ifelse(upper_form[k], v_lo[k], exp(v_lo[k]))
      dh_ <- ifelse(upper_form[k], v_hi[k], exp(v_hi[k]))
      root <- delta_lo[k] > 0
      x_lo <- ifelse(root, sqrt(pmax(dl_ - delta_lo[k], 0)), v_lo[k])
      x_hi <- ifelse(root, sqrt(pmax(dh_ - delta_lo[k], 0)), v_hi[k])
      x <- x_lo - g_lo[k] * (x_hi - x_lo) / (g_hi[k] - g_lo[k])
      d_new <- delta_lo[k] + x * x
      v_new <- ifelse(root, ifelse(upper_form[k], d_new, log(pmax(d_new, 0))), x)
      ok <- is.finite(v_new) & v_new > v_lo[k] & v_new < v_hi[k]
      new[sec][ok] <- v_new[ok]
      out[sec][ok] <- FALSE
      step[sec][ok] <- (v_new - v[k])[ok]
    }
    if (any(out)) {
      # Half way to the bracket's end on the side of the step (or, at an
      # end at infinity, a step of the size of the unknown, at least 1).
      up <- !is.finite(step) | step > 0
      up[!is.finite(step)] <- G[!is.finite(step)] * ifelse(upper_form[a], 1, -1)[!is.finite(step)] > 0
      end <- ifelse(up, v_hi[a], v_lo[a])
      far <- v[a] + ifelse(up, 1, -1) * pmax(1, abs(v[a]))
      mid <- ifelse(is.finite(end), 0.5 * (v[a] + end), far)
      new[out] <- mid[out]
    }
    moved <- abs(new - v[a])
    # Done when the mass is within 2e-14 of its target, relative (the
    # floor of its rounding is some 1e-15), or the level at its rounding.
    conv <- abs(G) <= 2e-14 | (!out & moved <= 4.5e-16 * pmax(1, abs(v[a]))) |
      (!out & moved >= prev_step[a] & prev_step[a] < 1e-10 * pmax(1, abs(v[a])) &
         abs(G) < 1e-11) |
      (v_hi[a] - v_lo[a]) <= 4.5e-16 * pmax(abs(v[a]), 1e-300)
    prev_step[a] <- ifelse(out, Inf, moved)
    # A converged problem keeps the level, ends and masses of this pass:
    # its last step was at the rounding of the level.
    v[a][!conv] <- new[!conv]
    active <- a[!conv]
    if (!length(active)) break
  }
  de <- ifelse(upper_form, best_v, exp(best_v))
  # The best miss of the mass, relative to the coverage (G is relative to
  # the mass outside in the upper form).
  miss <- expm1(best_g) * ifelse(upper_form, 1 - coverage, coverage - atom_mass) / coverage
  list(delta = de, h = best_h, obs = eobs, mass = interval_mass, miss = miss)
}

# Whether the level is solved on the mass outside the region (the smaller
# of the two: near coverage 1) rather than on the mass inside; atoms hold
# part of the coverage outside the level set.
mix_upper_form <- function(coverage, atom_mass) {
  1 - coverage < coverage - atom_mass
}

# The masses of the region of each problem at its ends (Re: the end rows,
# eobs: their problems, in order of position within each): the intervals'
# masses (in the order of the ends, which pair up), their total, the mass
# outside (the tails and the gaps, summed directly), and dC/ddelta.
level_mass <- function(Re, eobs, h, d, delta) {
  Z <- (Re$YM + h) * Re$ISG
  Pt <- pnorm(-abs(Z))
  w <- Re$w
  first <- !duplicated(eobs)
  last <- !duplicated(eobs, fromLast = TRUE)
  obs <- eobs[first]
  # Segments between consecutive ends of a problem: odd ones inside.
  k <- which(!last)
  pos <- seq_along(eobs) - match(eobs, eobs) + 1L
  inside <- pos[k] %% 2L == 1L
  seg <- if (length(k)) {
    as.vector(seg_mass(Z[k, , drop = FALSE], Z[k + 1L, , drop = FALSE],
                       Pt[k, , drop = FALSE], Pt[k + 1L, , drop = FALSE]) %*% w)
  } else double(0)
  # The tails: Phi(z) below the first end, 1 - Phi(z) above the last.
  zf <- Z[first, , drop = FALSE]
  pf <- Pt[first, , drop = FALSE]
  lower_tail <- as.vector((pf + (zf > 0) * (1 - 2 * pf)) %*% w)
  zl <- Z[last, , drop = FALSE]
  pl <- Pt[last, , drop = FALSE]
  upper_tail <- as.vector((pl + (zl < 0) * (1 - 2 * pl)) %*% w)
  f <- factor(eobs[k], levels = obs)
  total <- as.vector(rowsum(c(seg[inside], 0 * obs), c(as.integer(f[inside]), seq_along(obs)),
                            reorder = TRUE))
  gaps <- as.vector(rowsum(c(seg[!inside], 0 * obs), c(as.integer(f[!inside]), seq_along(obs)),
                           reorder = TRUE))
  # dC/ddelta: sum over the ends of f_Y(y)/|l'(y)|, f_Y(y) = exp(l* - delta + y).
  fy <- if (Re$scaled) exp(Re$lstar + Re$s0 * (Re$ystar + h) - delta) / abs(d) else
    exp(Re$lstar + Re$ystar - delta + h) / abs(d)
  deriv <- as.vector(rowsum(fy, match(eobs, obs), reorder = TRUE))
  inside_list <- split(seg[inside], f[inside])
  list(obs = obs, total = total, outside = lower_tail + gaps + upper_tail, deriv = deriv,
       inside = unname(inside_list))
}

# The rows of each problem from the solved level: the ends on the chosen
# scale, the masses and the density (the level l* - delta, natural or log),
# a list per problem.
mix_result <- function(R, res, log_scale) {
  y <- if (R$scaled) R$c0[res$obs] + R$s0[res$obs] * (R$ystar[res$obs] + res$h) else
    R$ystar[res$obs] + res$h
  n <- length(R$ystar)
  # The density of y is that of z over s0.
  ld <- if (R$scaled) R$lstar - res$delta - log(R$s0) - R$c0 else R$lstar - res$delta
  by <- split(y, factor(res$obs, levels = seq_len(n)))
  lapply(seq_len(n), function(i) {
    ye <- by[[i]]
    a <- ye[c(TRUE, FALSE)]
    b <- ye[c(FALSE, TRUE)]
    list(lower = if (log_scale) a else exp(a), upper = if (log_scale) b else exp(b),
         mass = res$mass[[i]], density = rep(if (log_scale) ld[i] else exp(ld[i]), length(a)))
  })
}

# An observation with atoms: components of sdlog 0 (a point mass at
# e^mu) or of infinite meanlog (a point mass at 0 or at infinity).  Their
# density is infinite, so they belong to the region first: when they hold
# the coverage the region is all of them; otherwise it is they and the
# level set of the other components that holds the rest of the coverage,
# c - (the atoms' mass), with the same mass 1 - c outside.  An atom inside
# an interval adds to its mass; any other is a row of its own.
mix_atoms <- function(coverage, mu, sg, w, log_scale, spike = NULL) {
  atom <- sg == 0 | is.infinite(mu)
  if (!is.null(spike)) atom <- atom | spike
  loc <- sort(unique(mu[atom]))
  aw <- vapply(loc, function(l) sum(w[atom & mu == l]), 0)
  # A spike (mixture-edges.R) has the finite density of the level at the
  # ends of its interval; a point mass of sdlog 0 infinite density.
  is_spike <- if (is.null(spike)) rep(FALSE, length(loc)) else
    vapply(loc, function(l) !any(atom & mu == l & !spike), NA)
  wa <- sum(aw)
  if (wa >= coverage || all(atom)) {
    x <- if (log_scale) loc else exp(loc)
    return(list(lower = x, upper = x, mass = aw, density = rep(Inf, length(loc))))
  }
  # On the log scale, where the ends are finite, and exp() of it after.
  g <- mix_general(matrix(mu[!atom], 1L), matrix(sg[!atom], 1L), w[!atom], coverage,
                   TRUE, atom_mass = wa)
  if (g$beyond) return(c(mix_beyond_row(), beyond = TRUE))
  r <- g$res[[1L]]
  ya <- r$lower
  yb <- r$upper
  lower <- r$lower
  upper <- r$upper
  mass <- r$mass
  density <- r$density
  for (k in seq_along(loc)) {
    j <- which(ya <= loc[k] & loc[k] <= yb)
    if (length(j)) {
      mass[j[1L]] <- mass[j[1L]] + aw[k]
    } else {
      lower <- c(lower, loc[k])
      upper <- c(upper, loc[k])
      mass <- c(mass, aw[k])
      density <- c(density, if (is_spike[k]) r$density[1L] else Inf)
    }
  }
  o <- order(lower)
  if (!log_scale) {
    lower <- exp(lower)
    upper <- exp(upper)
    density <- exp(density)
  }
  list(lower = lower[o], upper = upper[o], mass = mass[o], density = density[o])
}
