# Mixtures of separated components: an observation whose components lie
# so far apart against their sdlog (tiny sdlog: a spike per draw) that at
# every point at most one term of the density counts.  Its region is then
# a union of one interval about each component whose peak is above the
# level, in closed form, and its level a root of one equation, at a cost
# linear in S (the cells of mix_critical() would cost S^2 there).
#
# The mathematics.  On the log scale the density is the sum of the terms
# T_s(y) = exp(LA_s - (y - m_s)^2/(2 sigma_s^2)) (mixture-chunk.R).  At a
# level L = log lambda below the peak LA_s, term s alone is at least
# lambda on [m_s - sigma_s k_s, m_s + sigma_s k_s], k_s = sqrt(2(LA_s - L)),
# whose ends are mu_s + sigma_s z with z = -(sigma_s + k_s) and
# k_s - sigma_s (m_s = mu_s - sigma_s^2), holding the mass
# w_s (Phi(k_s - sigma_s) - Phi(-k_s - sigma_s)).  The mass C(L) falls
# with L; between two consecutive peaks P_{j+1} < L <= P_j it is smooth
# in u = sqrt(P_j - L) (the youngest interval's mass grows as u), and the
# level solves log C = log c (log of the mass outside = log(1 - c) above
# coverage 1/2) by Newton's method in u, bisection its safeguard.
# dC/du = sum_s w_s (phi(k_s - sigma_s) + phi(k_s + sigma_s)) 2u/k_s.
#
# The certificate: with r_s = sigma_s sqrt(2(LA_s - L + 300 + log S)) the
# reach of term s above e^-300 lambda/S, the intervals [m_s - r_s, m_s + r_s]
# must be disjoint.  Then at any point all terms but one sum below
# e^-300 lambda, so the level set of the density is that of the terms one
# by one, to far below the rounding of its ends and masses.  A row that
# fails goes to the general method.

# Rows of n x S matrices MU, SG (within the reach of the general method)
# whose centres are at least 64 times the largest sdlog apart: a list of
# each row's result, NULL where the certificate fails.
mix_separated <- function(MU, SG, w, coverage, log_scale, atom_mass = 0) {
  n <- nrow(MU)
  out <- vector("list", n)
  for (i in seq_len(n)) {
    out[i] <- list(separated_row(MU[i, ], SG[i, ], w, coverage[i], log_scale, atom_mass))
  }
  out
}

# Whether each row's centres are far enough apart to try mix_separated().
mix_apart <- function(MU, SG) {
  if (ncol(MU) < 2L) return(rep(FALSE, nrow(MU)))
  vapply(seq_len(nrow(MU)), function(i) {
    m <- sort(MU[i, ] - SG[i, ]^2)
    min(diff(m)) >= 64 * max(SG[i, ])
  }, NA)
}

separated_row <- function(mu, sg, w, coverage, log_scale, atom_mass) {
  s <- length(mu)
  la <- log(w) + 0.5 * sg * sg - mu - log(sg) - log_sqrt_2pi
  upper_form <- mix_upper_form(coverage, atom_mass)
  target <- if (upper_form) log1p(-coverage) else log(coverage - atom_mass)
  # The masses at a level L: inside (intervals of the components above L)
  # and outside (summed from the tails), and dC/dL.
  at <- function(L) {
    on <- la > L
    k <- sqrt(2 * (la[on] - L))
    za <- -(sg[on] + k)
    zb <- k - sg[on]
    pa <- pnorm(za)
    pb <- pnorm(zb, lower.tail = FALSE)
    m <- seg_mass(za, zb, pa, pb)
    dens <- dnorm(zb) + dnorm(za)
    list(on = on, k = k, za = za, zb = zb, m = m, inside = sum(w[on] * m),
         outside = sum(w[on] * (pa + pb)) + sum(w[!on]), dk = w[on] * dens / k)
  }
  G <- function(r) if (upper_form) log(r$outside) - target else log(r$inside) - target
  peaks <- sort(unique(la), decreasing = TRUE)
  # The bracket: the last peak j whose level holds too little mass.
  lo <- 1L
  hi <- length(peaks) + 1L  # the level -Inf
  while (hi - lo > 1L) {
    mid <- (lo + hi) %/% 2L
    if (G(at(peaks[mid])) * (if (upper_form) -1 else 1) >= 0) hi <- mid else lo <- mid
  }
  top <- peaks[lo]
  umax <- if (hi <= length(peaks)) sqrt(top - peaks[hi]) else Inf
  ulo <- 0
  uhi <- umax
  u <- min(1, 0.5 * umax)
  best <- NULL
  for (it in 1:200) {
    r <- at(top - u * u)
    g <- G(r)
    if (is.null(best) || abs(g) < abs(best$g)) best <- list(r = r, u = u, g = g)
    if (!is.finite(g)) break
    if (abs(g) <= 2e-14) break
    too_much <- if (upper_form) g < 0 else g > 0
    if (too_much) uhi <- u else ulo <- u
    # dG/du: dC/du over C (lower form), -dC/du over the mass outside.
    dc <- sum(r$dk) * 2 * u
    dg <- if (upper_form) -dc / r$outside else dc / r$inside
    new <- u - g / dg
    if (!is.finite(new) || new <= ulo || new >= uhi) {
      new <- if (is.finite(uhi)) 0.5 * (ulo + uhi) else 2 * max(u, 1)
    }
    if (abs(new - u) <= 4.5e-16 * max(u, 1e-300)) break
    u <- new
  }
  r <- best$r
  L <- top - best$u * best$u
  miss <- expm1(abs(best$g)) * (if (upper_form) 1 - coverage else coverage - atom_mass) / coverage
  if (!is.finite(L) || !(miss <= 1e-9)) return(NULL)
  # The certificate: the reaches of the terms above e^-300 lambda/S apart.
  m <- mu - sg * sg
  reach <- sg * sqrt(2 * pmax(0, la - L + 300 + log(s)))
  o <- order(m)
  if (any(cummax((m + reach)[o])[-s] >= (m - reach)[o][-1L])) return(NULL)
  on <- which(r$on)
  lower <- mu[on] + sg[on] * r$za
  upper <- mu[on] + sg[on] * r$zb
  o <- order(lower)
  list(lower = if (log_scale) lower[o] else exp(lower[o]),
       upper = if (log_scale) upper[o] else exp(upper[o]),
       mass = (w[on] * r$m)[o], density = rep(if (log_scale) L else exp(L), length(on)))
}
