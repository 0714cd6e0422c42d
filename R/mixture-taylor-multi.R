# The region of a log-normal mixture of a few separated clusters of draws
# (a few intervals) from Taylor polynomials at its ends: the fast path of
# mix_chunk() (mixture-chunk.R) for the rows that the one-interval path
# (mixture-taylor.R) leaves, before the general method.  A row it cannot
# certify is left to the general method, so the path changes the cost,
# not the answer.
#
# The start.  The centres m_s = mu_s - sigma_s^2 of a row, sorted, fall
# into clusters at gaps above 3 times the row's largest sigma; a row of
# one cluster, or of more than multi_clusters, is left at once.  Each
# cluster j, of weight W_j, is replaced by the log-normal of its mean and
# variance on the log scale (mu_j, v_j), whose natural-scale density is a
# Gaussian about mu_j - v_j; one level L, by bisection on all rows at
# once, gives these approximations the mass c above L (in closed form, as
# in mixture-separated.R); clusters whose approximate peak is below L drop
# out, and intervals that overlap merge.  A narrow interval (L near its
# cluster's peak) is centred on the mode of the cluster's own terms
# (Newton's method on g'), since the approximation's mode is off by more
# than its half-width.  So the start has K' intervals, 2K' ends
# y_1 < ... < y_2K'.
#
# The ends.  With P_i(d) = F(y_i + d) - F(y_i) the Taylor polynomial at
# end i (taylor_end(), the notation of mixture-taylor.R), l_i = log P_i'(d_i)
# - (y_i + d_i) the log density on the natural scale, the ends solve
#   l_i = l_1 (i = 2..2K'),
#   outside = F(y_1) + sum_gaps (F(y_2j+1) - F(y_2j)) + (1 - F(y_2K'))
#             + sum_i sgn_i P_i(d_i) = 1 - c,
# sgn_i = +1 at a lower end and -1 at an upper one: the mass outside summed
# as the tails and the gaps, each gap's mass at the expansion points a sum
# of per-component differences through the tails that do not cancel
# (seg_mass()), so that a coverage near 1 keeps its digits.  Newton's
# method on the 2K' moves: l_i + s_i delta_i = l_1 + t (s_i = l_i'), so
# delta_i = (t - (l_i - l_1))/s_i, and the mass equation, linear in t,
# gives t (each term sgn_i P_i'/s_i is positive).  The remainders of the
# polynomials are bounded as in mixture-taylor.R (Cramer's inequality);
# degree 10 from the start, 4 once re-expanded at ends whose next move is
# small.  A step beyond 3 smallest sigmas is cut there, and the
# polynomials are made again at its end (a trust region: a start some
# sigma off, as at a coverage near 1).  The masses, the tails and the
# density at the accepted ends are summed in long double: a product with
# BLAS leaves some 1e-15 of a sum of S terms, which an end beside a mode,
# of small slope, multiplies (one more Newton step on that density).  An
# end beside a mode is set by the level to its rounding over the slope:
# some ulps of it.
#
# The certificate: mixture-taylor-multi-cert.R.

# The most clusters a row may have for this path (a new group level, of
# many small clusters, is the general method's).
multi_clusters <- 6L

# The results of rows of n x S matrices MU, SG (as mix_taylor()): a list
# of each row's result, NULL where the general method must decide.
mix_taylor_multi <- function(MU, SG, w, coverage, log_scale, sg_draws) {
  n <- nrow(MU)
  out <- vector("list", n)
  starts <- multi_start(MU, SG, w, coverage)
  ne <- lengths(starts)
  by_draw <- if (!is.null(sg_draws) && any(ne > 0L)) taylor_by_draw(sg_draws, w)
  for (k in sort(unique(ne[ne > 0L]))) {
    r <- which(ne == k)
    for (blk in split(r, (seq_along(r) - 1L) %/% taylor_block)) {
      Y0 <- matrix(unlist(starts[blk], use.names = FALSE), ncol = k, byrow = TRUE)
      out[blk] <- multi_rows(MU[blk, , drop = FALSE], SG[blk, , drop = FALSE], w,
                             coverage[blk], log_scale, by_draw, Y0)
    }
  }
  out
}

# The start of each row: the 2K' ends (increasing) of the approximate
# region, or NULL where the row is left to the general method.
multi_start <- function(MU, SG, w, coverage) {
  n <- nrow(MU)
  starts <- vector("list", n)
  if (ncol(MU) < 2L) return(starts)
  reach <- mix_reach(MU, SG, w)
  plain <- which(reach$ok & reach$s0 == 1 & reach$c0 == 0 & coverage >= 0.2 & coverage < 1)
  if (!length(plain)) return(starts)
  kmax <- multi_clusters
  W <- MJ <- VJ <- matrix(0, n, kmax)
  nk <- integer(n)
  members <- vector("list", n)
  for (i in plain) {
    sg <- SG[i, ]
    mu <- MU[i, ]
    m <- mu - sg * sg
    o <- order(m)
    gap <- diff(m[o])
    smax <- max(sg)
    if (min(gap) >= 64 * smax) next  # components far apart: mix_separated()
    id <- cumsum(c(1L, gap > 3 * smax))
    K <- id[length(id)]
    if (K < 2L || K > kmax) next
    cl <- integer(length(m))
    cl[o] <- id
    members[[i]] <- cl
    wj <- as.vector(rowsum(w, cl, reorder = TRUE))
    mj <- as.vector(rowsum(w * mu, cl, reorder = TRUE)) / wj
    vj <- as.vector(rowsum(w * (sg * sg + (mu - mj[cl])^2), cl, reorder = TRUE)) / wj
    W[i, seq_len(K)] <- wj
    MJ[i, seq_len(K)] <- mj
    VJ[i, seq_len(K)] <- vj
    nk[i] <- K
  }
  rows <- which(nk > 0L)
  if (!length(rows)) return(starts)
  W <- W[rows, , drop = FALSE]
  SD <- sqrt(VJ[rows, , drop = FALSE])
  CJ <- MJ[rows, , drop = FALSE] - VJ[rows, , drop = FALSE]
  LA <- log(W) + 0.5 * SD * SD - MJ[rows, , drop = FALSE] - log(SD) - log_sqrt_2pi
  LA[W == 0] <- -Inf
  top <- apply(LA, 1L, max)
  target <- 1 - coverage[rows]
  # The mass outside the approximations' region at the level L falls as L
  # falls: bisection on L in [top - 300, top].
  outside_at <- function(L) {
    k <- sqrt(2 * pmax(LA - L, 0))
    inside <- pnorm(k - SD) - pnorm(-k - SD)
    rowSums(W * (1 - inside))
  }
  lo <- top - 300
  hi <- top
  for (it in 1:50) {
    mid <- 0.5 * (lo + hi)
    above <- outside_at(mid) > target
    hi[above] <- mid[above]
    lo[!above] <- mid[!above]
  }
  L <- lo
  KH <- sqrt(2 * pmax(LA - L, 0))
  for (r in seq_along(rows)) {
    keep <- which(LA[r, ] > L[r])
    if (!length(keep)) next
    # A narrow interval (the level near its cluster's peak) about the
    # mode of the cluster's own terms, by Newton's method on g' from the
    # approximate mode (which is off by a part of the cluster's sd).
    for (j in keep[KH[r, keep] < 1]) {
      i <- rows[r]
      x <- which(members[[i]] == j)
      mx <- MU[i, x] - SG[i, x]^2
      iv <- 1 / SG[i, x]^2
      lt <- log(w[x]) + 0.5 / iv - MU[i, x] + 0.5 * log(iv)
      y <- CJ[r, j]
      for (it in 1:3) {
        u <- (mx - y) * iv
        q <- lt - 0.5 * (mx - y) * u
        tq <- exp(q - max(q))
        g1 <- sum(tq * u)
        g2 <- sum(tq * (u * u - iv))
        if (!(g2 < 0)) break
        y <- y - g1 / g2
      }
      if (is.finite(y) && abs(y - CJ[r, j]) < SD[r, j]) CJ[r, j] <- y
    }
    lw <- CJ[r, keep] - SD[r, keep] * KH[r, keep]
    up <- CJ[r, keep] + SD[r, keep] * KH[r, keep]
    o <- order(lw)
    lw <- lw[o]
    up <- up[o]
    # Overlapping intervals merge.
    a <- lw[1L]
    b <- up[1L]
    ends <- double(0)
    for (j in seq_along(lw)[-1L]) {
      if (lw[j] <= b) {
        b <- max(b, up[j])
      } else {
        ends <- c(ends, a, b)
        a <- lw[j]
        b <- up[j]
      }
    }
    starts[[rows[r]]] <- c(ends, a, b)
  }
  starts
}

# The rows of a block (n x S), all of 2K' ends, from the starts Y0 (n x 2K');
# by_draw: taylor_by_draw() of the sdlog by draw, when the same for every
# row (NULL otherwise).
multi_rows <- function(MU, SG, w, coverage, log_scale, by_draw, Y0) {
  n <- nrow(MU)
  ne <- ncol(Y0)
  out <- vector("list", n)
  ii <- seq_len(n)
  off <- as.double(n)
  S2 <- SG * SG
  M <- MU - S2
  mmin <- M[ii + off * (max.col(-M, "first") - 1L)]
  mmax <- M[ii + off * (max.col(M, "first") - 1L)]
  ISG <- 1 / SG
  IV <- if (is.null(by_draw)) ISG * ISG  # (taylor_end() needs it only for a matrix)
  sgmin <- if (!is.null(by_draw)) rep(min(by_draw$sg), n) else
    SG[ii + off * (max.col(-SG, "first") - 1L)]
  sgn <- rep(c(1, -1), ne / 2L)
  Y <- Y0
  deg <- rep(10L, n)
  live <- ii
  for (stage in 1:8) {
    for (K in sort(unique(deg[live]), decreasing = TRUE)) {
      rows <- live[deg[live] == K]
      all_rows <- length(rows) == n
      Mu <- if (all_rows) MU else MU[rows, , drop = FALSE]
      Is <- if (all_rows) ISG else ISG[rows, , drop = FALSE]
      Iv <- if (all_rows || is.null(IV)) IV else IV[rows, , drop = FALSE]
      Yr <- Y[rows, , drop = FALSE]
      q <- taylor_q(K, SG, rows, all_rows, w, by_draw)
      # The polynomials at every end, and the masses between consecutive
      # ends at the expansion points (seg[, i]: between ends i and i + 1).
      wr <- rep(w, each = length(rows))
      cf <- vector("list", ne)
      seg <- matrix(0, length(rows), ne - 1L)
      zp <- pp <- NULL
      zl <- vector("list", ne)
      for (i in seq_len(ne)) {
        te <- taylor_end(Yr[, i], Mu, Is, Iv, w, K, lower = sgn[i] > 0, by_draw,
                         tail = FALSE) # (the tails are summed below, in long double)
        cf[[i]] <- te$coef
        Z <- (Yr[, i] - Mu) * Is
        Pt <- pnorm(-abs(Z))
        # The tails beyond the outer ends from the smaller tails Pt, in
        # long double as the masses between ends below.
        if (i == 1L) tail_lo <- rowSums((Pt + (Z > 0) * (1 - 2 * Pt)) * wr)
        if (i == ne) tail_hi <- rowSums((Pt + (Z < 0) * (1 - 2 * Pt)) * wr)
        # Summed in long double (rowSums), so that each mass is right to
        # its rounding (a product with BLAS leaves some 1e-15 of it, which
        # would move the ends).
        if (i > 1L) seg[, i - 1L] <- rowSums(seg_mass(zp, Z, pp, Pt) * wr)
        zp <- zl[[i]] <- Z
        pp <- Pt
      }
      # An interval of the start beside its mode rather than about it (a
      # narrow interval: the approximate mode is off by more than its
      # half-width), its ends' slopes of one sign, is moved about the
      # mode by Newton's step l'/l'' from its ends (l' = 2 c_2/c_1 - 1,
      # l'' = 6 c_3/c_1 - (2 c_2/c_1)^2) and expanded again.
      if (stage == 1L) {
        c1 <- vapply(cf, function(x) x[, 1L], double(length(rows)))
        c2 <- vapply(cf, function(x) x[, 2L], double(length(rows)))
        c3 <- vapply(cf, function(x) x[, 3L], double(length(rows)))
        dim(c1) <- dim(c2) <- dim(c3) <- c(length(rows), ne)
        l1 <- 2 * c2 / c1 - 1
        l2 <- 6 * c3 / c1 - (2 * c2 / c1)^2
        odd <- seq(1L, ne, by = 2L)
        off <- !(l1[, odd, drop = FALSE] > 0) | !(l1[, odd + 1L, drop = FALSE] < 0)
        shift <- rowSums(off, na.rm = TRUE) > 0
        if (any(shift)) {
          for (j in seq_along(odd)) {
            x <- which(shift & off[, j])
            if (!length(x)) next
            ia <- odd[j]
            mode <- 0.5 * ((Yr[x, ia] - l1[x, ia] / l2[x, ia]) +
                             (Yr[x, ia + 1L] - l1[x, ia + 1L] / l2[x, ia + 1L]))
            h <- 0.5 * (Yr[x, ia + 1L] - Yr[x, ia])
            Y[rows[x], ia] <- mode - h
            Y[rows[x], ia + 1L] <- mode + h
          }
          ok <- rowSums(!is.finite(Y[rows[shift], , drop = FALSE])) == 0 &
            rowSums(t(apply(Y[rows[shift], , drop = FALSE], 1L, diff)) <= 0) == 0
          deg[rows[shift]] <- ifelse(ok, 10L, 0L)
          keep <- !shift
          if (!any(keep)) next
          rows <- rows[keep]
          all_rows <- length(rows) == n
          Mu <- Mu[keep, , drop = FALSE]
          Is <- Is[keep, , drop = FALSE]
          Yr <- Yr[keep, , drop = FALSE]
          q <- q[keep]
          cf <- lapply(cf, function(x) x[keep, , drop = FALSE])
          seg <- seg[keep, , drop = FALSE]
          tail_lo <- tail_lo[keep]
          tail_hi <- tail_hi[keep]
        }
      }
      gaps <- if (ne > 2L) rowSums(seg[, seq(2L, ne - 2L, by = 2L), drop = FALSE]) else 0
      outside0 <- (tail_lo + tail_hi) + gaps
      sol <- multi_solve(cf, Yr, sgn, outside0 - (1 - coverage[rows]), 3 * sgmin[rows])
      E <- Yr + sol$d
      cm <- 0.43343 * sqrt(factorial(K))
      ad <- abs(sol$d)
      inner <- seg[, seq(1L, ne - 1L, by = 2L), drop = FALSE] +
        (sol$p[, seq(2L, ne, by = 2L), drop = FALSE] - sol$p[, seq(1L, ne - 1L, by = 2L), drop = FALSE])
      rem_mass <- cm / factorial(K + 1) * q * rowSums(ad^(K + 1))
      rem_f <- cm / factorial(K) * q * ad^K
      ordered <- if (ne > 1L) rowSums(E[, -1L, drop = FALSE] <= E[, -ne, drop = FALSE]) == 0 else TRUE
      exact <- sol$converged & ordered &
        rem_mass <= 1e-17 * pmin(coverage[rows], 1 - coverage[rows], apply(inner, 1L, min)) &
        rowSums(rem_f > 1e-16 * sol$f) == 0
      exact[is.na(exact)] <- FALSE
      shown <- rep(FALSE, length(rows))
      if (any(exact)) {
        k <- which(exact)
        # f_Y at the ends with its leading term summed in long double (the
        # product with BLAS, in the polynomials' c_1, leaves some 1e-15 of
        # it, which an end near a small slope multiplies), and one more
        # Newton step of the equal-density equations on it.
        nk <- length(k)
        wk <- rep(w, each = nk)
        Isk <- Is[k, , drop = FALSE]
        fk <- matrix(0, nk, ne)
        for (i in seq_len(ne)) {
          Zk <- zl[[i]][k, , drop = FALSE]
          fk[, i] <- rowSums(exp(-0.5 * Zk * Zk) * Isk * wk) / sqrt(2 * pi) +
            (sol$f[k, i] - cf[[i]][k, 1L])
        }
        dk <- sol$d[k, , drop = FALSE]
        Yk <- Yr[k, , drop = FALSE]
        rel <- log(fk / fk[, 1L]) - ((Yk - Yk[, 1L]) + (dk - dk[, 1L]))
        sk <- sol$s[k, , drop = FALSE]
        u <- matrix(sgn, nk, ne, byrow = TRUE) * fk / sk
        step <- ((rowSums(u * rel) / rowSums(u)) - rel) / sk
        step[!is.finite(step)] <- 0
        sol$d[k, ] <- dk + step
        E[k, ] <- Yk + sol$d[k, , drop = FALSE]
        fs <- fk * step
        inner[k, ] <- inner[k, , drop = FALSE] +
          (fs[, seq(2L, ne, by = 2L), drop = FALSE] - fs[, seq(1L, ne - 1L, by = 2L), drop = FALSE])
        sol$f[k, ] <- fk
        Mr <- if (all_rows) M else M[rows, , drop = FALSE]
        shown[k] <- multi_certify(Mu[k, , drop = FALSE], Is[k, , drop = FALSE],
                                  Mr[k, , drop = FALSE], w, E[k, , drop = FALSE],
                                  log(sol$f[k, 1L]), mmin[rows[k]], mmax[rows[k]],
                                  sgmin[rows[k]])
        # Rows not shown by the cells of equal width: cells halved where
        # they fail, with the concavity of g about a narrow interval.
        for (i in k[!shown[k]]) {
          shown[i] <- multi_certify_row(Mu[i, , drop = FALSE], Is[i, , drop = FALSE],
                                        Mr[i, , drop = FALSE], w, E[i, ], log(sol$f[i, 1L]),
                                        mmin[rows[i]], mmax[rows[i]], sgmin[rows[i]])
        }
      }
      if (any(shown)) {
        k <- which(shown)
        # The level with the move taken first, as in mixture-taylor.R.
        ld <- (log(sol$f[k, 1L]) - sol$d[k, 1L]) - Yr[k, 1L]
        odd <- seq(1L, ne, by = 2L)
        for (j in seq_along(k)) {
          e <- E[k[j], ]
          out[[rows[k[j]]]] <- list(
            lower = if (log_scale) e[odd] else exp(e[odd]),
            upper = if (log_scale) e[odd + 1L] else exp(e[odd + 1L]),
            mass = inner[k[j], ],
            density = rep(if (log_scale) ld[j] else exp(ld[j]), ne / 2L))
        }
      }
      # Rows whose polynomials did not reach the rounding are expanded
      # again at the ends found: at degree 4 where the next move, about
      # the error of the polynomials' density over the slope, is below
      # 1e-6 of the smallest sdlog (where degree 4 reaches the rounding),
      # else (and at the ends of a step cut at the radius) at degree 10.
      again <- !exact & (sol$converged | sol$moved) & ordered & rowSums(!is.finite(E)) == 0
      again[is.na(again)] <- FALSE
      Y[rows[again], ] <- E[again, , drop = FALSE]
      nxt <- rem_f / (sol$f * abs(sol$s))
      near <- rowSums(!(nxt <= 1e-6 * sgmin[rows])) == 0
      deg[rows[again]] <- ifelse(sol$moved[again] | !near[again], 10L, 4L)
      deg[rows[!again]] <- 0L
    }
    live <- which(deg > 0L & vapply(out, is.null, NA))
    if (!length(live)) break
  }
  out
}

# Newton's method on the moves d (n x 2K') for the equations of the
# opening block, on the polynomials cf (a list over the ends), all rows at
# once; d0: the mass outside at the expansion points less 1 - c.  A row
# stops when its steps reach the rounding, or unconverged when a density
# or a slope has the wrong sign or a move would pass the radius.
# Returns the moves, whether they converged, P_i(d_i) and f_Y at the ends.
multi_solve <- function(cf, Y, sgn, d0, radius) {
  n <- nrow(Y)
  ne <- ncol(Y)
  d <- matrix(0, n, ne)
  converged <- moved <- rep(FALSE, n)
  active <- seq_len(n)
  at <- function(rows) {
    P <- Fd <- F1 <- matrix(0, length(rows), ne)
    for (i in seq_len(ne)) {
      pl <- taylor_horner(cf[[i]][rows, , drop = FALSE], d[rows, i])
      P[, i] <- pl$p
      Fd[, i] <- pl$f
      F1[, i] <- pl$f1
    }
    list(P = P, f = Fd, f1 = F1)
  }
  sg <- matrix(sgn, n, ne, byrow = TRUE)
  for (it in 1:40) {
    pa <- at(active)
    na <- length(active)
    f <- pa$f
    r <- f / f[, 1L]
    r[!(r > 0)] <- NA
    da <- d[active, , drop = FALSE]
    Y0 <- Y[active, , drop = FALSE]
    rel <- log(r) - ((Y0 - Y0[, 1L]) + (da - da[, 1L]))  # l_i - l_1
    s <- pa$f1 / f - 1
    sga <- sg[seq_len(na), , drop = FALSE]
    e2 <- d0[active] + rowSums(sga * pa$P)
    u <- sga * f / s
    t <- (rowSums(u * rel) - e2) / rowSums(u)
    step <- (t - rel) / s
    bad <- rowSums(!is.finite(step) | !(sga * s > 0) | !(f > 0)) > 0
    step[bad, ] <- 0
    # Polynomials that fail after some steps (far from their point):
    # expanded again at the last moves.
    if (it > 1L) moved[active[bad]] <- TRUE
    # A step beyond the radius is cut to it, and the row stops there, to
    # be expanded again.
    da <- d[active, , drop = FALSE]
    far <- !bad & rowSums(abs(da + step) > radius[active]) > 0
    if (any(far)) {
      room <- (radius[active] - abs(da)) / abs(step)
      room[!is.finite(room)] <- Inf
      cut <- pmin(1, apply(room, 1L, min))
      step[far, ] <- step[far, , drop = FALSE] * cut[far]
      moved[active[far]] <- TRUE
    }
    d[active, ] <- da + step
    # Converged when each step is within the rounding of its end, or of
    # the level over the slope there (an end near a mode, where l' is
    # small, is set by the level to no better).
    small <- rowSums(abs(step) > 2e-16 * pmax(1, abs(Y[active, , drop = FALSE])) +
                       4e-16 / abs(s)) == 0
    converged[active[!bad & !far & small]] <- TRUE
    active <- active[!(bad | far | small)]
    if (!length(active)) break
  }
  fin <- at(seq_len(n))
  list(d = d, converged = converged, moved = moved, p = fin$P, f = fin$f, s = fin$f1 / fin$f - 1)
}
