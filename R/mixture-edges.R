# lnormMixHdi() at the edges of the double range: which components of an
# observation act as point masses (mix_spikes()), and whether, and in
# what units, the general method (mixture-chunk.R) can compute the rest
# (mix_reach()).  Both are decided from the draws alone, before any
# region is sought.
#
# The mathematics.  On the log scale y the natural-scale density is the
# Gaussian mixture g(y) = sum_s exp(LA_s - (y - m_s)^2/(2 sigma_s^2)),
# m_s = mu_s - sigma_s^2, LA_s = log w_s + sigma_s^2/2 - mu_s - log sigma_s
# - log sqrt(2 pi), each term at most e^{LA_s}.
#
# Spikes.  A component of sdlog sigma_s <= 2^-500 (where 1/sigma_s^2, a
# factor of every term's exponent, approaches the largest double) whose
# peak e^{LA_s} exceeds e^80 times the sum of the peaks of the components
# that are not point masses exceeds e^80 times any level lambda those can
# set (g <= that sum there).  So its part of the region is
# [m_s - sigma_s k, m_s + sigma_s k] with k >= sqrt(160) > 12.6: it holds
# its weight but for 2 Q(12.6) < 1e-35 of it, below the rounding of any
# mass and of any 1 - c >= 2^-53, and its ends lie within sigma_s k of
# e^{mu_s} (m_s = mu_s in double), below 1e-140 on the log scale for any k
# below 1e10 (k^2/2 is at most the log ratio of two densities): the
# rounding of an end at the accuracy of ?lnormMixHdi.  Such a component is
# therefore a point mass at e^{mu_s} for the region, exactly in double
# precision, provided the point masses hold less than the coverage (the
# level is then set by the other components); its row takes the level as
# its density, the density at the ends of its interval.
#
# Reach.  The general method works with 1/sigma^2 and with the sums of
# terms over cells of [min m, max m], and it forms each exponent as LA_s
# less a square of about sigma_s^2/2: it needs sdlog at most 2^100 apart,
# and sdlog at most 2^13, where the rounding of sigma^2/2 (eps sigma_s^2)
# moves an end by some eps sigma_s relative, 1e-12.  The cells' ends and
# y - m_s near a centre m_s are rounded to eps |m_s - c0| (c0 the meanlog
# of the largest weight), which must stay far below the smallest sigma:
# every |m_s - c0| and the span at most 2^42 of it, a rounding below
# 2^-10 sigma.  An observation whose sdlog all lie below 2^-100 is worked
# in units of s0, a power of 2 near its largest sdlog, about c0 (so too,
# with s0 = 1, one whose meanlog exceed 2^30 of its smallest sdlog): the
# density of z = (y - c0)/s0 is the Gaussian mixture of centres
# (m_s - c0)/s0, sdlog sigma_s/s0 and coefficients a_s e^{c0} (the
# common factor e^{c0} taken out of every term, so that their exponents
# keep their digits), whose level set maps to that of y exactly; its ends
# are c0 + s0 z and its log density that of z less log s0 and c0.  Beyond
# the reach an observation is a row of NaN, with a warning that says so.

spike_sdlog <- 2^-500
scale_sdlog <- 2^-100
reach_sdlog <- 2^13
reach_ratio <- 2^100
reach_span <- 2^42
shift_meanlog <- 2^30

# The components of one observation (vectors mu, sg, w; point: sdlog 0 or
# meanlog infinite) that act as point masses of the region at coverage c.
mix_spikes <- function(mu, sg, w, coverage, point) {
  spike <- !point & sg > 0 & sg <= spike_sdlog
  if (!any(spike)) return(spike)
  la <- log(w) + 0.5 * sg * sg - mu - log(sg)
  # A term of infinite peak (sigma^2 beyond the double range) is dominated
  # by none.
  if (any(!point & !spike & !(la < Inf))) return(rep(FALSE, length(mu)))
  # A candidate that does not dominate stays with the other components,
  # whose sum of peaks it then joins: the set shrinks to a fixed point.
  repeat {
    rest <- !point & !spike
    if (!any(rest)) return(rep(FALSE, length(mu)))
    top <- max(la[rest])
    bound <- top + log(sum(exp(la[rest] - top)))
    keep <- spike & !is.na(la) & !is.na(bound) & la >= bound + 80
    if (identical(keep, spike)) break
    spike <- keep
    if (!any(spike)) return(spike)
  }
  if (sum(w[point | spike]) >= coverage) spike[] <- FALSE
  spike
}

# For the rows of n x S matrices MU and SG (no point component): whether
# the general method can compute each, and the units of each (c0, s0).
mix_reach <- function(MU, SG, w) {
  n <- nrow(MU)
  ii <- seq_len(n)
  at <- function(X, j) X[cbind(ii, j)]
  smin <- at(SG, max.col(-SG, "first"))
  smax <- at(SG, max.col(SG, "first"))
  # The centres relative to c0, (mu_s - c0) - sigma_s^2: the region moves
  # with a common shift of meanlog (by e^c on the natural scale), so its
  # reach is decided on these, which keep the digits of sigma_s^2 where
  # m_s = mu_s - sigma_s^2 itself rounds them away (|mu_s| far above
  # sigma_s^2: draws of one huge meanlog and mixed sdlog would otherwise
  # seem to share one centre).
  c0 <- MU[, which.max(w)]
  M <- (MU - c0) - SG * SG
  span <- at(M, max.col(M, "first")) - at(M, max.col(-M, "first"))
  ok <- is.finite(span) & smax <= reach_sdlog & smax <= reach_ratio * smin &
    span <= reach_span * smin
  ok[is.na(ok)] <- FALSE
  # The cells' ends and y - m_s near a centre far from c0 are rounded to
  # eps |m_s - c0|, which must stay far below sigma.
  far <- abs(M)
  ok <- ok & at(far, max.col(far, "first")) <= reach_span * smin
  # Rows of tiny sdlog, or of meanlog far beyond them, where y - m_s would
  # lose the digits of sigma.
  amax <- at(abs(MU), max.col(abs(MU), "first"))
  small <- ok & smin < scale_sdlog
  scaled <- small | (ok & amax > shift_meanlog * smin)
  s0 <- rep(1, n)
  s0[small] <- 2^floor(log2(smax[small]))
  c0[!scaled] <- 0
  list(ok = ok, c0 = c0, s0 = s0)
}

# The row of an observation beyond the reach of the general method.
mix_beyond_row <- function() list(lower = NaN, upper = NaN, mass = NaN, density = NaN)
