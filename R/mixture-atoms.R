# Observations with point masses: components of sdlog 0, of infinite
# meanlog, or spikes of sdlog below 2^-500 (mixture-edges.R).  The atoms
# hold their part of the coverage first; the rest is the level set of the
# other components, by the general method (mix_general(), mixture-chunk.R).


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
