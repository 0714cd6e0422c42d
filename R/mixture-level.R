# The level and the ends of the region of each row of a chunk, from its
# critical points (mixture-critical.R): the monotone pieces and the
# bracket of the level between critical levels (mixture-bracket.R), the
# outer iteration on the level's mass (outer_solve()), whose inner roots
# are those of mixture-density.R, the masses of the intervals and the rows
# of the result.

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
  pieces <- mix_pieces(nk, hk, lev)
  br <- level_bracket(R, pieces, lev, cobs, nk, coverage, atom_mass)
  dlo <- br$dlo
  dhi <- br$dhi
  # The ends at a level inside the bracket: the pieces whose critical
  # levels straddle it.
  act <- pmin(pieces$llo, pieces$lhi) <= dlo[pieces$obs] &
    pmax(pieces$llo, pieces$lhi) >= dhi[pieces$obs] & !(pieces$llo == Inf & pieces$lhi == Inf)
  st <- level_start(P, R, pieces, act, coverage, atom_mass, dlo, dhi)
  delta <- st$delta
  ends <- st$ends
  one <- which(nk == 1L)
  if (length(one)) {
    st <- joint_start(R, ends, one, coverage, delta, atom_mass)
    delta <- st$delta
    ends$h <- st$h
  }
  res <- outer_solve(R, ends, coverage, delta, dlo, dhi, atom_mass, br$g_lo, br$g_hi)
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
    cs <- critical_step(G, ifelse(upper_form[a], dG, dG / de[a]), de[a], delta_lo[a],
                        delta_hi[a], upper_form[a], v[a], new, step)
    new <- cs$new
    step <- cs$step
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
      v_new <- secant_step(v_lo[k], v_hi[k], g_lo[k], g_hi[k], delta_lo[k], upper_form[k])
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

# The step of outer_solve() next to a critical level tlo (below) or thi
# (above) other than the mode's, where the mass has a square-root
# singularity: in s = sqrt(|delta - level|), in which the mass is smooth.
# G and gd = dG/ddelta at the levels dd (unknowns v, in log delta or delta
# as upper_form says); new and step are the Newton steps, replaced where
# the step in s applies.
critical_step <- function(G, gd, dd, tlo, thi, upper_form, v, new, step) {
  span <- ifelse(is.finite(thi), thi - tlo, pmax(tlo, 1))
  near_lo <- tlo > 0 & dd - tlo < 0.25 * span
  near_hi <- is.finite(thi) & thi - dd < 0.25 * span & !near_lo
  if (any(near_lo | near_hi)) {
    s <- sqrt(ifelse(near_lo, dd - tlo, thi - dd))
    s_new <- ifelse(near_lo, s - G / (gd * 2 * s), s + G / (gd * 2 * s))
    d_new <- ifelse(near_lo, tlo + s_new * s_new, thi - s_new * s_new)
    v_new <- ifelse(upper_form, d_new, log(pmax(d_new, 0)))
    use <- (near_lo | near_hi) & is.finite(v_new) & s_new > 0
    new[use] <- v_new[use]
    step[use] <- (v_new - v)[use]
  }
  list(new = new, step = step)
}

# The secant step of outer_solve() between the bracket's ends v_lo, v_hi
# (G there g_lo, g_hi): in s = sqrt(delta - level) from a critical level
# delta_lo > 0 below (where the mass is smooth in s), else in the unknown.
secant_step <- function(v_lo, v_hi, g_lo, g_hi, delta_lo, upper_form) {
  dl_ <- ifelse(upper_form, v_lo, exp(v_lo))
  dh_ <- ifelse(upper_form, v_hi, exp(v_hi))
  root <- delta_lo > 0
  x_lo <- ifelse(root, sqrt(pmax(dl_ - delta_lo, 0)), v_lo)
  x_hi <- ifelse(root, sqrt(pmax(dh_ - delta_lo, 0)), v_hi)
  x <- x_lo - g_lo * (x_hi - x_lo) / (g_hi - g_lo)
  d_new <- delta_lo + x * x
  ifelse(root, ifelse(upper_form, d_new, log(pmax(d_new, 0))), x)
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
