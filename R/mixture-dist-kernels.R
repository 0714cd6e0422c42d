# The numerical kernels of the mixture's distribution functions
# (mixture-dist.R): the density, the distribution function and the quantile
# of F(x) = sum_s w_s Plnorm(x; mu_s, sigma_s), for many rows at once.  A
# row is one observation at one value; its components are the columns of
# matrices of R x S (rows x draws): MU (meanlog), ISG (1/sdlog) and LW
# (log weights, -Inf for a component that takes no part: weight 0 or an
# atom, whose MU is then 0 and ISG 1 so that every term stays finite).
#
# The mathematics.  On the log scale y = log x the distribution function
# is the Gaussian mixture F(y) = sum_s w_s Phi(z_s), z_s = (y - mu_s)/sigma_s,
# with derivatives F' = sum_s w_s phi(z_s)/sigma_s and
# F'' = -sum_s w_s phi(z_s) z_s/sigma_s^2.  The upper tail S = 1 - F is the
# same sum with Phi(-z_s), so both tails are one computation with z_s
# multiplied by sgn = +1 (lower) or -1 (upper).  Every probability is held
# as a logarithm, log T = log sum_s exp(LW_s + log Phi(sgn z_s)), each term
# from pnorm(log.p = TRUE): no tail is ever formed as 1 minus the other,
# so a probability of 1e-300, or one of 1 - 1e-16 given through its upper
# tail, keeps its digits.
#
# The quantile solves g(y) = log T(y) - log t = 0 in the tail of t < 1/2
# (t the target in that tail), where g is smooth and nearly linear in the
# far tail: g' = T'/T, g'' = T''/T - g'^2.  Its root lies between the
# smallest and the largest of the components' own quantiles
# mu_s + sigma_s qnorm(p) (at the smallest, every component holds at most
# p, so F holds at most p; at the largest, at least p): a bracket that is
# kept and shrunk at every step.  The start is the root for a stride of
# about 200 of the draws (a few cheap passes), and Halley's steps on g
# from there, each from one pass over all terms (one pnorm() and two exp()
# a term), with a bisection wherever a step would leave the bracket.
# Halley's method converges cubically: a step below 1e-6 of the length
# scales of g (1/|g'|, |g'/g''|) leaves an error of the order of 1e-18 of
# them, so that step is the last; a start from the stride's root is within
# some 1e-2 of them, so two passes over all terms usually suffice (a
# step whose successor, estimated from the rate of the last two, is below
# 1e-17 of the scale is the last too).  Terms are exponentiated relative
# to the target t (exp(LW + log Phi - log t)): near the root their sum is
# 1, so that it neither overflows nor underflows whatever t (log.p = TRUE
# takes log t down to -1e5 and beyond); far from it a sum that overflows
# or vanishes gives a bisection step.

# Halley's last step, relative to the length scales of g.
mixdist_step_tol <- 1e-6
# The stride of draws whose root starts the iteration.
mixdist_start_draws <- 200L
mixdist_max_iter <- 100L

# Row maxima of a matrix with no NA: the value at max.col().
mixdist_row_max <- function(X) {
  X[cbind(seq_len(nrow(X)), max.col(X, "first"))]
}

# log(sum_s exp(L[i, s])) for each row i, with its maximum taken out.
mixdist_row_lse <- function(L) {
  m <- mixdist_row_max(L)
  out <- m
  ok <- is.finite(m)
  if (any(ok)) {
    out[ok] <- m[ok] + log(rowSums(exp(L[ok, , drop = FALSE] - m[ok])))
  }
  out
}

# The log density of log X, log sum_s w_s phi(z_s)/sigma_s, at y (a value
# per row, finite).
mixdist_log_density <- function(y, R) {
  Z <- (y - R$MU) * R$ISG
  mixdist_row_lse(R$LW + log(R$ISG) - 0.5 * Z * Z - 0.5 * log(2 * pi))
}

# log T(y): the log probability of Y <= y (upper FALSE) or of Y > y (upper
# TRUE), y a value per row (possibly infinite).
mixdist_log_cdf <- function(y, R, upper) {
  Z <- (y - R$MU) * R$ISG
  if (anyNA(Z)) Z[is.na(Z)] <- Inf   # y = mu = +-Inf: the term holds at y
  if (upper) Z <- -Z
  mixdist_row_lse(pnorm(Z, log.p = TRUE) + R$LW)
}

# One pass at y (a value per row): T/t, T'/t, T''/t for the targets lt
# (log t) and the atoms' mass A on the side of T (as T/t: At = A/t).
mixdist_pass <- function(y, R, LWt, LDt, sgn, At) {
  Z <- (y - R$MU) * R$ISG
  Zs <- if (is.null(sgn)) Z else Z * sgn
  r0 <- rowSums(exp(pnorm(Zs, log.p = TRUE) + LWt)) + At
  D <- exp(LDt - 0.5 * Z * Z)
  r1 <- rowSums(D)
  DZ <- D * Z
  r2 <- -rowSums(if (length(R$ISG) == 1L) DZ * R$ISG else DZ * R$ISG)
  if (!is.null(sgn)) {
    r1 <- r1 * sgn
    r2 <- r2 * sgn
  }
  list(r0 = r0, r1 = r1, r2 = r2)
}

# The root y of log T(y) = lt in (lo, hi] for each row, from y, by
# Halley's method kept in the bracket.  R: the matrices (LD = LW + log ISG
# - log sqrt(2 pi), the log coefficients of the density terms), upper: a
# logical per row, At: the atoms' mass over t per row, tol: the last
# step's size relative to the length scales of g.
mixdist_solve <- function(R, lt, upper, At, lo, hi, y, tol) {
  nr <- length(lt)
  out <- y
  act <- seq_len(nr)
  sgn_all <- ifelse(upper, -1, 1)
  LWt <- R$LW - lt
  LDt <- R$LD - lt
  cur <- list(MU = R$MU, ISG = R$ISG)
  idx <- act     # rows of the current matrices
  prev <- rep(NA_real_, nr)   # the last step relative to the length scale
  for (it in seq_len(mixdist_max_iter)) {
    if (!length(act)) break
    # Drop the converged rows from the matrices once they are many.
    if (length(act) < 0.5 * length(idx)) {
      keep <- match(act, idx)
      cur$MU <- cur$MU[keep, , drop = FALSE]
      if (is.matrix(cur$ISG)) cur$ISG <- cur$ISG[keep, , drop = FALSE]
      LWt <- LWt[keep, , drop = FALSE]
      LDt <- LDt[keep, , drop = FALSE]
      idx <- act
    }
    pos <- match(act, idx)
    full <- length(pos) == length(idx)
    sub <- if (full) cur else list(
      MU = cur$MU[pos, , drop = FALSE],
      ISG = if (is.matrix(cur$ISG)) cur$ISG[pos, , drop = FALSE] else cur$ISG)
    sgn <- sgn_all[act]
    if (all(sgn == 1)) sgn <- NULL
    ya <- y[act]
    ev <- mixdist_pass(ya, sub, if (full) LWt else LWt[pos, , drop = FALSE],
                       if (full) LDt else LDt[pos, , drop = FALSE], sgn, At[act])
    g <- log(ev$r0)
    g1 <- ev$r1 / ev$r0
    g2 <- ev$r2 / ev$r0 - g1 * g1
    # The bracket: the root is at y or below where the mass of T says that
    # F(y) >= p.
    above <- if (is.null(sgn)) g >= 0 else g * sgn >= 0
    above[is.na(above)] <- FALSE
    lo_a <- lo[act]
    hi_a <- hi[act]
    hi_a[above] <- ya[above]
    lo_a[!above] <- ya[!above]
    newton <- -g / g1
    den <- 1 + 0.5 * newton * g2 / g1
    step <- ifelse(is.finite(den) & den > 0.5 & den < 2, newton / den, newton)
    scale <- pmin(1 / abs(g1), abs(g1 / g2))
    yn <- ya + step
    # Converged: a step below tol of the length scale, or one whose
    # successor, estimated from the rate of the last two steps (Halley's
    # error falls as the cube; the rate is read only once the steps are
    # below a tenth of the scale), is below 1e-17 of it, or one within the
    # rounding of y (which leaves y as it is).
    u <- abs(step) / scale
    u0 <- prev[act]
    rate <- !is.na(u0) & u0 <= 0.1 & u <= u0
    done <- is.finite(step) & (u <= tol | (rate & u^4 <= 1e-17 * u0^3) |
                                 abs(step) <= 4 * .Machine$double.eps * abs(ya))
    done[g == 0] <- TRUE
    yn[g == 0] <- ya[g == 0]
    inside <- is.finite(yn) & yn > lo_a & yn <= hi_a
    yn[done] <- pmin(pmax(yn[done], lo_a[done]), hi_a[done])
    bis <- !inside & !done
    prev[act] <- ifelse(bis, NA, u)
    yn[bis] <- lo_a[bis] + 0.5 * (hi_a[bis] - lo_a[bis])
    # A bracket of a few roundings is the root: its upper end, the
    # smallest y where F(y) >= p.
    tight <- hi_a - lo_a <= 4 * .Machine$double.eps * pmax(abs(lo_a), abs(hi_a))
    yn[tight & !done] <- hi_a[tight & !done]
    done <- done | tight
    lo[act] <- lo_a
    hi[act] <- hi_a
    y[act] <- yn
    out[act[done]] <- yn[done]
    act <- act[!done]
  }
  if (length(act)) out[act] <- y[act]
  out
}

# The quantiles of rows with no atom taken into account in R (the atoms'
# mass on the side of T is At * t): y for each row, given the targets
# (lt, upper), the conditional target of the continuous part (ltc, where
# the bracket of the components' quantiles applies) and an outer bracket
# (lo, hi) from the atoms (-Inf, Inf without).
mixdist_quantile_rows <- function(R, lt, upper, At, ltc, lo, hi) {
  zp <- ifelse(upper, qnorm(ltc, lower.tail = FALSE, log.p = TRUE),
               qnorm(ltc, log.p = TRUE))
  SG <- 1 / R$ISG
  Q <- R$MU + SG * zp
  out <- R$LW == -Inf
  if (any(out)) {
    Qmin <- Q
    Qmin[out] <- Inf
    Q[out] <- -Inf
  } else {
    Qmin <- Q
  }
  lo <- pmax(lo, -mixdist_row_max(-Qmin))
  hi <- pmin(hi, mixdist_row_max(Q))
  # The start: the root for a stride of the draws (their weights made to
  # sum to 1), from the weighted mean of their quantiles.
  s <- ncol(R$MU)
  pick <- if (s > 2L * mixdist_start_draws) {
    unique(round(seq(1, s, length.out = mixdist_start_draws)))
  }
  Rs <- if (is.null(pick)) R else list(
    MU = R$MU[, pick, drop = FALSE],
    ISG = if (is.matrix(R$ISG)) R$ISG[, pick, drop = FALSE] else R$ISG,
    LW = R$LW[, pick, drop = FALSE], LD = R$LD[, pick, drop = FALSE])
  norm <- mixdist_row_lse(Rs$LW)
  ok <- is.finite(norm)
  Rs$LW <- Rs$LW - ifelse(ok, norm, 0)
  Rs$LD <- Rs$LD - ifelse(ok, norm, 0)
  Ws <- exp(Rs$LW)
  Qs <- if (is.null(pick)) Q else Q[, pick, drop = FALSE]
  Qs[Ws == 0] <- 0
  y0 <- rowSums(Ws * Qs)
  y0[!ok | !is.finite(y0)] <- (lo + 0.5 * (hi - lo))[!ok | !is.finite(y0)]
  y0 <- pmin(pmax(y0, lo), hi)
  if (!is.null(pick)) {
    # The stride's root lies between its components' quantiles, and so in
    # the bracket of all of them (or at its end, for a bracket narrowed by
    # atoms); it is only a start.  Rows whose stride holds no component
    # start from the bracket's midpoint.
    y0s <- mixdist_solve(Rs, ltc, upper, rep(0, length(lt)), lo, hi, y0, 1e-4)
    y0 <- ifelse(ok & is.finite(y0s), pmin(pmax(y0s, lo), hi), y0)
  }
  mixdist_solve(R, lt, upper, At, lo, hi, y0, mixdist_step_tol)
}
