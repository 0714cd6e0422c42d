# The numerical methods of lnormMixHdi() (mixture.R): the region of each
# observation of a chunk, from its draws.  An observation is missing (a
# row of NA), invalid (NaN), of one component (lnormHdi()'s ends, below),
# with point masses (mix_atoms(), mixture-atoms.R), or a mixture: one
# interval from Taylor polynomials at its ends (mix_taylor(),
# mixture-taylor.R) where it is certified, a few intervals about separated
# clusters of draws the same way (mix_taylor_multi(),
# mixture-taylor-multi.R), or else, by the general method,
# its critical points (mix_critical(), mixture-critical.R, all rows of the
# chunk at once), then its level and ends (mix_regions(), outer_solve(),
# mixture-level.R), on the log density of mixture-density.R, vectorised
# over observations and ends.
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
    sg <- args$sg[keep, j1:j2, drop = FALSE]
    # A matrix whose columns are all alike is one sdlog per draw, so that
    # it gives the bits of that vector.
    if (isTRUE(all(sg == sg[, 1L]))) sg_draws <- sg[, 1L]
    t(sg)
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
  if (length(rest)) {
    # A few intervals about separated clusters of draws, the same way
    # (mixture-taylor-multi.R).
    fast <- mix_taylor_multi(MU[rest, , drop = FALSE], SG[rest, , drop = FALSE], w, cov[rest],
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
  # Components far apart against their sdlog: in closed form
  # (mixture-separated.R).
  apart <- which(reach$ok)
  apart <- apart[mix_apart(MU[apart, , drop = FALSE], SG[apart, , drop = FALSE])]
  done <- rep(FALSE, n)
  if (length(apart)) {
    sep <- mix_separated(MU[apart, , drop = FALSE], SG[apart, , drop = FALSE], w,
                         coverage[apart], log_scale, atom_mass)
    got <- !vapply(sep, is.null, NA)
    res[apart[got]] <- sep[got]
    done[apart[got]] <- TRUE
  }
  units <- reach$s0 != 1 | reach$c0 != 0
  for (ok in list(which(reach$ok & !units & !done), which(reach$ok & units & !done))) {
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
