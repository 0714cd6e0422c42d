# The log density of a chunk's mixtures on the log scale, absolute
# (ell_abs()) and relative to the highest mode (ell_rel()), and the ends
# of the region at a given level: the roots of l(y) = l* - delta on the
# monotone pieces of the density (inner_solve()).  The mathematics is
# that of mixture-chunk.R's opening.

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
