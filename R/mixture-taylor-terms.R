# The Taylor polynomials of the one-interval path (mixture-taylor.R): the
# exact evaluation of the mixture at an end (one pass of pnorm and exp over
# the draws), the coefficients of F(y0 + d) - F(y0) by the Hermite
# recurrence, more of them from the recurrence's state, their remainder
# bounds, and the rows of a block whose polynomials are extended where
# that reaches the rounding.

# With one sdlog per draw, what the expansions need of it, once a chunk:
# the draws' sdlog and weights, q for each degree K as it is first needed
# (taylor_q()) and the bins of taylor_start_bins().  An environment, so
# that these are formed once a chunk; it lives for the chunk alone.
taylor_by_draw <- function(sg_draws, w) {
  env <- new.env(parent = emptyenv())
  env$sg <- sg_draws
  env$lsg <- log(sg_draws)
  env$isg <- 1 / sg_draws
  env$w <- w
  env$q <- rep(NA_real_, taylor_max)
  env
}

# The exact evaluation at one end y0 (one per row): the tail beyond it
# (below for the lower end, above for the upper) and the Taylor
# coefficients c_1..c_K of F(y0 + d) - F(y0), an n x K matrix, with the
# state of the recurrence that gives them, from which taylor_more() adds
# terms.  G_j = phi(z) He_j(z)/sigma^(j+1) (without 1/sqrt(2 pi)) follows
# the Hermite recurrence G_j = (z/sigma) G_{j-1} - (j - 1)/sigma^2 G_{j-2}.
# With one sdlog per draw (by_draw, from taylor_by_draw()) the powers of
# sigma go into the weights instead, and P_j = phi(z) He_j(z)/(j - 1)!! follows
# P_j = rho_j z P_{j-1} - P_{j-2}, rho_j = (j - 2)!!/(j - 1)!!: one new
# matrix a term instead of two.
taylor_end <- function(y0, MU, ISG, IV, w, K, lower, by_draw = NULL, keep = FALSE,
                       tail = TRUE) {
  Z <- (y0 - MU) * ISG
  tl <- if (tail) as.vector(pnorm(Z, lower.tail = lower) %*% w)
  E <- exp(-0.5 * Z * Z)
  state <- if (is.null(by_draw)) {
    list(Z = Z * ISG, IV = IV, G1 = E * ISG, G0 = NULL, isg = NULL, w = w)
  } else {
    list(Z = Z, IV = NULL, G1 = E, G0 = NULL, isg = by_draw$isg, w = w)
  }
  end <- taylor_more(list(tail = tl, coef = matrix(0, length(y0), 0L), state = state), K)
  if (keep) return(end)
  # Without the state (three matrices of the rows' size, for many draws),
  # more terms are the same coefficients formed again, to the higher
  # degree: the same operations, so the same bits.
  end$state <- NULL
  end$again <- taylor_again(y0, MU, ISG, IV, w, lower, by_draw, tl)
  end
}

# The function that forms an end's coefficients again for rows idx to the
# degree K2 (in a frame of its own, which holds the inputs only).
taylor_again <- function(y0, MU, ISG, IV, w, lower, by_draw, tl) {
  function(idx, K2) {
    sub <- function(X) if (is.null(X) || length(idx) == nrow(MU)) X else X[idx, , drop = FALSE]
    e <- taylor_end(y0[idx], sub(MU), sub(ISG), sub(IV), w, K2, lower, by_draw, tail = FALSE)
    e$tail <- tl[idx]
    e
  }
}

# The most terms of one expansion (see taylor_rows()), and the bins of the
# start at a high coverage (taylor_start_bins()).
taylor_max <- 20L
taylor_bins <- 16L

# An end's coefficients up to degree K, continuing its recurrence: G1 holds
# G_{k-1} and G0 G_{k-2} after k coefficients, and (one sdlog per draw) w
# the weights w_s sigma_s^-k of the last.
taylor_more <- function(end, K) {
  st <- end$state
  k0 <- ncol(end$coef)
  if (K <= k0) return(end)
  n <- nrow(end$coef)
  by_draw <- !is.null(st$isg)
  raw <- matrix(0, n, K - k0)
  for (k in (k0 + 1L):K) {
    j <- k - 1L
    if (j >= 1L) {
      G2 <- if (j == 1L) st$Z * st$G1 else if (by_draw) {
        hermite_rho[j] * (st$Z * st$G1) - st$G0
      } else {
        st$Z * st$G1 - (j - 1) * (st$IV * st$G0)
      }
      st$G0 <- st$G1
      st$G1 <- G2
    }
    if (by_draw) st$w <- st$w * st$isg
    raw[, k - k0] <- st$G1 %*% st$w
  }
  k <- (k0 + 1L):K
  scale <- (-1)^(k - 1L) / factorial(k) / sqrt(2 * pi)
  if (by_draw) scale <- scale * hermite_norm[k]
  end$coef <- cbind(end$coef, raw * rep(scale, each = n))
  end$state <- st
  end
}

# (j - 1)!! for j = 0, 1, ..., taylor_max (indexed from 1), and the ratios
# rho_j = (j - 2)!!/(j - 1)!! (indexed by j).
hermite_norm <- local({
  v <- rep(1, taylor_max + 1L)
  for (j in 2:taylor_max) v[j + 1L] <- (j - 1) * v[j - 1L]
  v
})
hermite_rho <- hermite_norm[-length(hermite_norm)] / hermite_norm[-1L]

# The rows idx of an end (of n rows), its state included.
taylor_rows_of <- function(end, idx, n) {
  if (length(idx) == n) return(end)
  end$tail <- end$tail[idx]
  end$coef <- end$coef[idx, , drop = FALSE]
  for (nm in c("Z", "IV", "G0", "G1")) {
    if (!is.null(end$state[[nm]])) end$state[[nm]] <- end$state[[nm]][idx, , drop = FALSE]
  }
  end
}

# q = sum_s w_s sigma_s^-(K+1) for the rows of a block, by the same
# operations for one sdlog per draw as for a matrix (whose rows give the
# same bits), so that the choices do not depend on how sdlog was given.
taylor_q <- function(K, SG, rows, all_rows, w, by_draw) {
  if (!is.null(by_draw)) {
    for (k in unique(K[is.na(by_draw$q[K])])) {
      by_draw$q[k] <- as.vector(matrix(exp(-(k + 1) * by_draw$lsg), 1L) %*% by_draw$w)
    }
    if (length(K) == 1L) rep(by_draw$q[K], length(rows)) else by_draw$q[K]
  } else {
    as.vector(exp(-(K + 1) * log(if (all_rows) SG else SG[rows, , drop = FALSE])) %*% w)
  }
}

# Whether the remainders after degree K (one per row, or one for all) at
# the moves da, db are below the rounding: 1e-17 of the mass solved and
# 1e-16 of the densities fa, fb (Cramer's bound, see above).
taylor_exact <- function(K, q, da, db, fa, fb, coverage) {
  cm <- 0.43343 * sqrt(factorial(K))
  rem_mass <- cm / factorial(K + 1) * q * (abs(da)^(K + 1) + abs(db)^(K + 1))
  ok <- rem_mass <= 1e-17 * pmin(coverage, 1 - coverage) &
    cm / factorial(K) * q * abs(da)^K <= 1e-16 * fa &
    cm / factorial(K) * q * abs(db)^K <= 1e-16 * fb
  ok[is.na(ok)] <- FALSE  # a bound that overflows (sigma near 0) shows nothing
  ok
}

# More terms of the same expansions for the rows (of a block) whose
# polynomials of degree K converged but miss the rounding: where a degree up
# to taylor_max reaches it at the moves found (with a quarter to spare),
# the coefficients to that degree (no new pass of pnorm or exp) and Newton
# again, instead of a new expansion at the ends found.  Each row has its own
# degree (the higher coefficients zero), so that its ends do not depend on
# the other rows.  Returns the solution and exactness updated, and each
# row's polynomials: coefficients (A, B: n x degree), degree and q.
taylor_extend <- function(A, B, sol, exact, K, q, ya, yb, coverage, sgmin, by_draw) {
  n <- length(ya)
  poly <- list(A = A$coef, B = B$coef, deg = rep(K, n), q = q)
  # sum_s w_s sigma_s^-(k+1) <= q sigma_min^(K-k) where sdlog is a matrix.
  q_at <- function(k, i) {
    if (!is.null(by_draw)) taylor_q(k, NULL, i, FALSE, NULL, by_draw) else q[i] / sgmin[i]^(k - K)
  }
  more <- which(sol$converged & !exact)
  if (!length(more) || K >= taylor_max) return(list(sol = sol, exact = exact, poly = poly))
  ks <- (K + 1L):taylor_max
  # (The degree is chosen on the bound by sigma_min, and checked on q.)
  fits <- vapply(ks, function(k) {
    taylor_exact(k, q[more] / sgmin[more]^(k - K), 1.25 * sol$da[more], 1.25 * sol$db[more],
                 sol$fa[more], sol$fb[more], coverage[more])
  }, logical(length(more)))
  fits <- matrix(fits, length(more))
  k2 <- ks[max.col(fits, "first")]
  keep <- rowSums(fits) > 0
  more <- more[keep]
  k2 <- k2[keep]
  if (!length(more)) return(list(sol = sol, exact = exact, poly = poly))
  cut <- function(end) {
    end <- if (is.null(end$state)) end$again(more, max(k2)) else
      taylor_more(taylor_rows_of(end, more, n), max(k2))
    end$coef[col(end$coef) > k2] <- 0
    end
  }
  A2 <- cut(A)
  B2 <- cut(B)
  sol2 <- taylor_solve(A2, B2, ya[more], yb[more], coverage[more], 3 * sgmin[more])
  q2 <- q_at(k2, more)
  ok <- sol2$converged &
    taylor_exact(k2, q2, sol2$da, sol2$db, sol2$fa, sol2$fb, coverage[more])
  for (nm in c("da", "db", "fa", "fb", "outside")) sol[[nm]][more[ok]] <- sol2[[nm]][ok]
  exact[more[ok]] <- TRUE
  wide <- function(C) cbind(C, matrix(0, n, max(k2) - K))
  poly$A <- wide(poly$A)
  poly$B <- wide(poly$B)
  poly$A[more[ok], ] <- A2$coef[ok, , drop = FALSE]
  poly$B[more[ok], ] <- B2$coef[ok, , drop = FALSE]
  poly$deg[more[ok]] <- k2[ok]
  poly$q[more[ok]] <- q2[ok]
  list(sol = sol, exact = exact, poly = poly)
}
