# The observations of the mixture's distribution functions (mixture-dist.R)
# and their rows for the kernels of mixture-dist-kernels.R: the draws read
# once (mix_draws()), each observation's kind (missing or invalid draws, one
# component, atoms), the matrices of a chunk of rows, and the atoms, which
# the kernels leave out and which are added here.
#
# Atoms.  A component of sdlog 0 is a point mass at y = mu (on the log
# scale), one of meanlog -Inf or Inf a point mass at y = -Inf or Inf.  F
# steps by the atom's weight there and is right-continuous.  The quantile
# inf{y : F(y) >= p} is found among the atoms first: with the atoms
# a_1 < ... < a_m, F(a_i) = Fc(a_i) + (the atoms' mass up to a_i), Fc the
# continuous part, and the root is a_i where F(a_i-) < p <= F(a_i);
# otherwise it lies in the gap (a_i, a_{i+1}) where F(a_i) < p <= F(a_{i+1}-),
# and there F = Fc + A with A constant: the continuous part is solved for
# p - A within the gap.  The same holds for the upper tail with S.

# The draws and each observation's kind.
mixdist_setup <- function(meanlog, sdlog, weights, call) {
  d <- mix_draws(meanlog, sdlog, weights, call)
  keep <- d$keep
  n <- d$n
  s <- length(keep)
  tmu <- t(d$mu[keep, , drop = FALSE])
  tsg <- if (is.matrix(d$sg)) t(d$sg[keep, , drop = FALSE]) else
    if (length(d$sg) == 1L) d$sg else d$sg[keep]
  tw <- if (isTRUE(d$by_obs)) t(d$w) else d$w
  status <- rep("ok", n)
  mu1 <- sg1 <- rep(NA_real_, n)
  pos <- if (is.matrix(tw)) tw > 0
  # Each check is made on all draws at once first; only an observation
  # that fails it is looked at alone.
  masked <- function(X) if (is.null(pos)) X else X & pos
  per_obs <- function(X) {
    if (is.matrix(X)) return(rowSums(masked(X)) > 0)
    if (length(X) == 1L) return(rep(X, n))
    rowSums(masked(matrix(X, n, s, byrow = TRUE))) > 0
  }
  any_na <- if (anyNA(tmu) || anyNA(tsg)) per_obs(is.na(tmu)) | per_obs(is.na(tsg)) else
    rep(FALSE, n)
  if (any(any_na)) {
    real_na <- per_obs(is.na(tmu) & !is.nan(tmu)) | per_obs(is.na(tsg) & !is.nan(tsg))
    status[any_na] <- ifelse(real_na[any_na], "na", "nan")
  }
  sg_bad <- !is.na(tsg) & (tsg < 0 | tsg == Inf)
  bad <- !any_na & (if (any(sg_bad)) per_obs(sg_bad) else FALSE)
  status[bad] <- "bad"
  clean <- status == "ok"
  sg_zero <- !is.na(tsg) & tsg == 0
  mu_inf <- !is.na(tmu) & abs(tmu) == Inf
  atom <- clean & ((if (any(sg_zero)) per_obs(sg_zero) else FALSE) |
                     (if (any(mu_inf)) per_obs(mu_inf) else FALSE))
  # One component: one draw of positive weight, or all of them equal.
  if (any(clean)) {
    first <- if (is.null(pos)) rep(1L, n) else max.col(pos, "first")
    ii <- cbind(seq_len(n), first)
    m1 <- tmu[ii]
    s1 <- if (is.matrix(tsg)) tsg[ii] else if (length(tsg) == 1L) rep(tsg, n) else tsg[first]
    same <- !per_obs(tmu != m1)
    if (is.matrix(tsg)) same <- same & !per_obs(tsg != s1) else
      if (length(tsg) > 1L) same <- same & !per_obs(matrix(tsg, n, s, byrow = TRUE) != s1)
    one <- clean & !is.na(same) & same
    status[one] <- "one"
    mu1[one] <- m1[one]
    sg1[one] <- s1[one]
  }
  atom <- atom & status == "ok"
  full <- function(v) if (is.matrix(v)) v else matrix(v, n, s, byrow = TRUE)
  atoms <- vector("list", n)
  for (j in which(atom)) {
    sgj <- full(tsg)[j, ]
    sel <- (sgj == 0 | abs(tmu[j, ]) == Inf) & (if (is.null(pos)) TRUE else pos[j, ])
    w <- if (is.matrix(tw)) tw[j, sel] else tw[sel]
    a <- tmu[j, sel]
    ua <- sort(unique(a))
    atoms[[j]] <- list(a = ua, m = as.double(rowsum(w, match(a, ua), reorder = TRUE)))
  }
  element <- as.character(d$element)
  named <- !identical(element, as.character(seq_len(n)))
  list(n = n, s = s, tmu = tmu, tsg = tsg, tw = tw, status = status, mu1 = mu1, sg1 = sg1,
       atom = atom, atoms = atoms,
       vector = is.null(dim(meanlog)) && !inherits(meanlog, "rvar"),
       rownames = if (named) element)
}

# The matrices of the rows of observations jj (repeated for each value):
# MU, ISG (1/sdlog, one number when that is common and positive), LW (log
# weights) and LD (LW + log ISG - log sqrt(2 pi)); a component of weight 0
# or an atom has LW -Inf, MU 0 and ISG 1.
mixdist_rows <- function(st, jj) {
  r <- length(jj)
  s <- st$s
  MU <- st$tmu[jj, , drop = FALSE]
  if (is.matrix(st$tw)) {
    LW <- log(st$tw[jj, , drop = FALSE])
    drop <- LW == -Inf
  } else {
    LW <- matrix(log(st$tw), r, s, byrow = TRUE)   # the draws kept: every weight > 0
    drop <- NULL
  }
  sg <- st$tsg
  common <- length(sg) == 1L && sg > 0 && sg < Inf
  ISG <- if (is.matrix(sg)) 1 / sg[jj, , drop = FALSE] else
    if (common) 1 / sg else matrix(1 / sg, r, s, byrow = TRUE)
  if (any(st$atom[jj])) {
    at <- abs(MU) == Inf | (if (common) FALSE else ISG == Inf)
    drop <- if (is.null(drop)) at else drop | at
  }
  if (!is.null(drop) && any(drop)) {
    LW[drop] <- -Inf
    MU[drop] <- 0
    if (!is.matrix(ISG)) ISG <- matrix(ISG, r, s)
    ISG[drop] <- 1
  }
  list(MU = MU, ISG = ISG, LW = LW, LD = LW + (log(ISG) - 0.5 * log(2 * pi)))
}

# The rows `sel` (logical or indices) of a set of rows.
mixdist_subrows <- function(R, sel) {
  if (is.logical(sel) && all(sel)) return(R)
  lapply(R, function(X) if (is.matrix(X)) X[sel, , drop = FALSE] else X)
}

# Whether y (a value per row) is an atom of the row's observation jj.
mixdist_atoms_at <- function(st, jj, y) {
  hit <- rep(FALSE, length(jj))
  for (i in which(st$atom[jj])) hit[i] <- y[i] %in% st$atoms[[jj[i]]]$a
  hit
}

# The atoms' mass at or below y (upper FALSE), or above y (upper TRUE), a
# value per row.
mixdist_atoms_mass <- function(st, jj, y, upper) {
  out <- rep(0, length(jj))
  for (i in which(st$atom[jj])) {
    at <- st$atoms[[jj[i]]]
    out[i] <- sum(at$m[if (upper) at$a > y[i] else at$a <= y[i]])
  }
  out
}

# log T(y), T the probability of the tail asked (upper: Y > y), for rows R of
# observations jj: the tail's terms summed as logarithms, with the atoms'
# mass; a tail above 1/2 is taken as the complement of the other.
mixdist_log_tail <- function(R, st, jj, y, upper) {
  tail <- function(rows, up) {
    v <- mixdist_log_cdf(y[rows], mixdist_subrows(R, rows), up)
    if (any(st$atom[jj[rows]])) {
      A <- mixdist_atoms_mass(st, jj[rows], y[rows], up)
      v <- ifelse(A > 0, pmax(v, log(A)) + log1p(exp(-abs(v - log(A)))), v)
    }
    v
  }
  all <- seq_along(jj)
  v <- tail(all, upper)
  big <- which(v > -log(2))
  if (length(big)) v[big] <- log1mexp(pmin(tail(big, !upper), 0))
  v
}

# The log quantiles of rows R of observations jj at targets lt (log, in the
# tail `upper`).
mixdist_quantile_chunk <- function(R, st, jj, lt, upper) {
  r <- length(jj)
  At <- rep(0, r)
  ltc <- lt
  lo <- rep(-Inf, r)
  hi <- rep(Inf, r)
  y <- rep(NA_real_, r)
  for (i in which(st$atom[jj])) {
    g <- mixdist_atom_gap(mixdist_subrows(R, i), st$atoms[[jj[i]]], lt[i], upper[i])
    if (!is.null(g$y)) {
      y[i] <- g$y
    } else {
      At[i] <- g$A / exp(lt[i])
      ltc[i] <- g$ltc
      lo[i] <- g$lo
      hi[i] <- g$hi
    }
  }
  go <- is.na(y)
  if (any(go)) {
    y[go] <- mixdist_quantile_rows(mixdist_subrows(R, go), lt[go], upper[go], At[go],
                                   ltc[go], lo[go], hi[go])
  }
  y
}

# The atom at which the quantile of one row lies (list(y)), or the gap of
# atoms where it lies: list(lo, hi, A, ltc), A the atoms' mass on the side
# of the tail, ltc the log target of the continuous part, conditional on it.
mixdist_atom_gap <- function(R1, at, lt, upper) {
  a <- at$a
  m <- at$m
  t <- exp(lt)
  wc <- sum(exp(R1$LW))
  # The continuous part's tail at each atom.
  fc <- if (wc > 0) exp(mixdist_log_cdf(a, mixdist_subrows(R1, rep(1L, length(a))), upper)) else
    rep(0, length(a))
  # Each sum is formed from its parts, never as a difference, so that a
  # tail far below an atom's mass keeps its digits.
  if (!upper) {
    cum <- cumsum(m)
    at_a <- fc + cum               # F(a_i)
    before <- fc + c(0, cum[-length(cum)])   # F(a_i-)
    reached <- at_a >= t
    i <- sum(!reached)
    if (i < length(a) && !(before[i + 1] >= t)) return(list(y = a[i + 1]))
    A <- if (i) cum[i] else 0
  } else {
    above <- c(rev(cumsum(rev(m)))[-1], 0)   # mass of the atoms above a_i
    at_a <- fc + above             # S(a_i)
    before <- at_a + m             # S(a_i-)
    reached <- at_a <= t
    i <- sum(!reached)
    if (i < length(a) && !(before[i + 1] <= t)) return(list(y = a[i + 1]))
    A <- if (i < length(a)) above[i + 1] + m[i + 1] else 0
  }
  if (!(wc > 0)) return(list(y = a[min(i + 1, length(a))]))
  list(lo = if (i) a[i] else -Inf, hi = if (i < length(a)) a[i + 1] else Inf, A = A,
       ltc = log(max(t - A, 0)) - log(wc))
}
