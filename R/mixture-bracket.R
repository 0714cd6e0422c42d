# The monotone pieces of each row's density between its critical points,
# and the bracket of the level between consecutive critical levels, with
# the starts of the ends (mix_regions(), mixture-level.R): the masses at
# the critical levels, all rows and levels at once, and each end started
# from the ends already known on its piece.

# The pieces of each row (nk critical points at hk, relative to y*, their
# critical levels lev): piece j (0..K) between critical points j and
# j + 1, with the critical levels of its ends (Inf at infinity), rising
# (dir 1) and falling (-1) in turn.
mix_pieces <- function(nk, hk, lev) {
  n <- length(nk)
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
  list(obs = pobs, lo = plo, hi = phi, llo = llo, lhi = lhi, dir = pdir)
}

# The bracket of delta of each row, between consecutive critical levels,
# and G at its ends where known (NA otherwise).
level_bracket <- function(R, pieces, lev, cobs, nk, coverage, atom_mass) {
  n <- length(nk)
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
    known <- NULL
    repeat {
      open <- which(hi - lo > 1L)
      if (!length(open)) break
      mid <- (lo[open] + hi[open]) %/% 2L
      lval <- vapply(seq_along(open), function(k) levs[[open[k]]][mid[k]], 0)
      i <- multi[open]
      m <- mass_at_levels(R, pieces, i, lval, known)
      known <- list(p = c(known$p, m$known$p), lev = c(known$lev, m$known$lev),
                    h = c(known$h, m$known$h))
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
  list(dlo = dlo, dhi = dhi, g_lo = g_lo, g_hi = g_hi)
}

# The start of the level and of the ends on the active pieces act (the
# log-normal of the mixture's mean and variance on the log scale, whose
# half-width k gives delta ~ k^2/2, clipped to the bracket).
level_start <- function(P, R, pieces, act, coverage, atom_mass, dlo, dhi) {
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
  list(delta = delta, ends = ends)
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
# `known` holds the ends found on pieces at earlier levels (piece p, level
# lev, end h), which start the ends of the same pieces (returned with
# those found here).
mass_at_levels <- function(R, pieces, lobs, lval, known = NULL) {
  # In batches of rows whose pieces times draws stay near four chunks.
  s <- ncol(R$LAL)
  np <- tabulate(pieces$obs, nbins = max(pieces$obs))[lobs]
  batch <- cumsum(np) %/% max(1, 1048576 %/% s)
  parts <- lapply(split(seq_along(lobs), batch), function(k) {
    mass_at_levels_batch(R, pieces, lobs[k], lval[k], known)
  })
  join <- function(nm) unlist(lapply(parts, `[[`, nm), use.names = FALSE)
  list(total = join("total"), outside = join("outside"),
       known = list(p = join("kp"), lev = join("klev"), h = join("kh")))
}

mass_at_levels_batch <- function(R, pieces, lobs, lval, known = NULL) {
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
  sel <- which(!fixed)
  if (length(sel)) {
    h[sel] <- level_guess(pieces, ep[sel], lval[eo][sel], h[sel], known)
    sol <- inner_solve(ref_rows(Re, sel), h[sel], lo[sel], hi[sel], pieces$dir[ep][sel],
                       lval[eo][sel])
    h[sel] <- sol$h
  }
  out <- level_mass(Re, eo, h, rep(1, length(h)), lval[eo])
  c(out, list(kp = ep[sel], klev = lval[eo][sel], kh = h[sel]))
}

# Starts of the ends on pieces ep at levels lv: on a monotone piece the end
# moves monotonically with the level, so the nearest levels known on either
# side (the piece's critical points, or ends found earlier: `known`)
# bracket it, and the start interpolates between them linearly in the
# level; where one side is unknown (a tail), the default start h stays.
level_guess <- function(pieces, ep, lv, h, known) {
  for (q in seq_along(ep)) {
    p <- ep[q]
    kl <- c(pieces$llo[p], pieces$lhi[p])
    kh <- c(pieces$lo[p], pieces$hi[p])
    if (!is.null(known)) {
      j <- which(known$p == p)
      kl <- c(kl, known$lev[j])
      kh <- c(kh, known$h[j])
    }
    ok <- is.finite(kl) & is.finite(kh)
    kl <- kl[ok]
    kh <- kh[ok]
    a <- kl > lv[q]
    b <- kl < lv[q]
    if (!any(a) || !any(b)) next
    ia <- which(a)[which.min(kl[a])]
    ib <- which(b)[which.max(kl[b])]
    g <- kh[ia] + (kh[ib] - kh[ia]) * ((kl[ia] - lv[q]) / (kl[ia] - kl[ib]))
    if (is.finite(g) && g > min(kh[ia], kh[ib]) && g < max(kh[ia], kh[ib])) h[q] <- g
  }
  h
}
