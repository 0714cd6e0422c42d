# Highest-density intervals at the edges of the double range.  The elements
# of a chunk that the compiled routine cannot deliver to full accuracy are
# recognised by edge_elements() and computed here, in R and vectorised over
# the elements, by edge_hdi().
#
#  DESCRIPTION
#
#    For coverage c, meanlog mu and sdlog s the interval is
#
#        L = exp(mu - s^2 - s k),   U = exp(mu - s^2 + s k),
#        U - L = exp(mu - s^2) 2 sinh(s k),
#
#    with the half-width k >= 0 the root of the coverage equation
#
#        F(k) = Phi(k - s) - Phi(-k - s) = c.
#
#    The compiled routine solves Phi(k - s) + Phi(k + s) = 1 + c and forms
#    (e^{sk} - e^{-sk}) exp(mu - s^2).  That is accurate in everyday use but
#    not at the edges: 1 + c drops the digits of a small c (all of them
#    below 2^-53) and those of 1 - c near 1 (all of them at 1 - 2^-53);
#    e^{sk} - e^{-sk} cancels for small s k; the two factors overflow or
#    underflow on their own for large s or |mu|, and mu - s^2 + s k cancels
#    (error eps s^2) for large s.
#
#  ACCURACY
#
#    The goal for each width and end q, for the exact values of the double
#    inputs, every finite mu, s >= 0 and 0 <= c < 1: a relative error of at
#    most max(1e-12, 16 eps kappa*_q), eps = 2^-53, where
#
#        kappa*_q = |m dlnq/dc| + |mu dlnq/dmu| + |s dlnq/ds|,
#        m = min(c, 1 - c),
#
#    is the condition number of q in the inputs as a user writes them: the
#    coverage term counts a relative rounding of the smaller of c and
#    1 - c (near 1 the user writes 1 - c, 1 - 1e-12 say, exactly; a
#    rounding of c itself would there change 1 - c by up to 100%).  Inf
#    where q overflows, and 0 or a subnormal where it underflows.  Below,
#    "ratio" is error / that bound.  The ratios quoted were measured against
#    mpmath at 90 digits, by dev/fixtures/accuracy-sample.R and accuracy.py
#    (random samples), bench/accuracy.R and on the rows of
#    tests/testthat/fixtures/edges.csv (dev/fixtures/edges.py).
#
#  THE REGION OF THE ROUTINE
#
#    An element stays with the routine when
#
#        0.01 <= c <= 0.99,  c s >= 0.004,  0.004 <= s <= 20,  |mu| <= 300
#
#    (the face s = 0.004 lies beyond the face c s = 0.004 for c <= 0.99).
#    Inside it k <= z + s with z = Phi^{-1}((1 + c)/2) <= 2.6, so e^{sk} is
#    finite, exp(mu - s^2) >= e^{-700} is normal, U <= exp(mu + s z) is
#    finite, L = exp(mu - s^2) e^{-sk} is a product of normal numbers, and
#    the rounding of mu - s^2 + s k is at most eps 700; s k >= c s sqrt(pi/2)
#    >= 0.005 (k >= z >= c sqrt(pi/2)) keeps the cancellation of
#    e^{sk} - e^{-sk} below about 3 eps / (s k), 7e-14.  Both coverage faces
#    bound the rounding of 1 + c and of G(k) = Phi(k - s) + Phi(k + s), a
#    few eps absolute, which the slope G' = phi(k - s) + phi(k + s) turns
#    into an error of k and s k turns into a relative error of q of about
#    3 eps s / G'.  It is largest at s = 20, and there G' is smallest at
#    the coverage faces: phi(Phi^{-1}(0.01)) = phi(Phi^{-1}(0.99)) = 0.027,
#    an error of about 2.5e-13 against the bound's floor 1e-12.  Beyond
#    c = 0.99 the error grows like 1 / (1 - c) while kappa* grows only like
#    s sqrt(2 ln(1 / (1 - c))): at 1 - 3 2^-53 and s = 19.9 the routine's
#    width is 73% low.
#
#    The box was established empirically, for the raw routine with its
#    default tolerance 1e-10 and with the ends formed from its width as the
#    chunk driver forms them (interval_ends()): on 400000 random elements
#    inside it, dense near its faces and corners (coverage on 0.01 and 0.99
#    and within 1e-3 below 0.99, sdlog on the faces s = 0.004 / c and
#    s = 20, meanlog on +-300), the largest ratio was 0.279 (the width at
#    c = 0.98969, mu = -300, s = 18.9); it is 0.155 at c = 0.99 itself, 0.19
#    at the face c = 0.01 (s near 20), 0.07 at the face c s = 0.004, 0.14 for
#    0.5 < c <= 0.95.  Above the face the ratio passes 0.25 from
#    1 - c = 8e-3 and 1 from 1.4e-3 (s = 20).  The lean path of single
#    calls (hdi.R) tests an element against the same constants, so both
#    paths send the same elements to the routine.
#
#    As the coverage grows the width and the upper end rise and the lower
#    end falls; all three rise with mu.  The routine and the methods below
#    each keep within the bound, so these hold across every face at every
#    step whose exact change exceeds twice the bound (test-edges.R walks
#    each face so).  Steps of one to a few ulps can go backwards inside the
#    region, never by more than the bound: the rounding of 1 + c, of G and
#    of the routine's product, each an ulp or a few, meets a change of one
#    (in sdlog at s = 1, c = 0.95, 32% of one-ulp steps and 6% of four-ulp
#    steps go back, none of 16-ulp steps).  The tolerance 1e-10 is not the
#    cause: Newton's last step leaves an error of the order of its square,
#    and at tol = 1e-15 as many steps go back (1248 of 4000 against 1282).
#
#  METHODS
#
#    Point and infinite cases.  s = 0 (a point mass) or c = 0: width 0 and
#    both ends at exp(mu - s^2).  mu = -Inf: width 0, ends 0.  mu = +Inf:
#    width and ends Inf, except for a point (s = 0 or c = 0) at infinity,
#    whose width Inf - Inf and ends are NaN, as the routine gives them.
#
#    Otherwise 1 + c is never formed.  With h = k - s, three regimes,
#    told apart by comparing c with F at the boundaries k = 1/(1 + s) and
#    k = s/2:
#
#    A. k <= 1/(1 + s): small c, or small s with c up to 0.68.  The
#       difference F(k) = Phi(h) - Phi(-k - s) cancels there, so it is
#       written as
#
#           F(k) = 2 phi(s) integral_0^k exp(-u^2/2) cosh(s u) du
#                = 2 phi(s) k S(k, s),
#           S = sum_m He_2m(s) k^2m / ((2m + 1) (2m)!)     (see series_s()),
#
#       and ln k + ln S = ln c - ln 2 phi(s), with ln phi(s) = -s^2/2 - ln
#       sqrt(2 pi) so that nothing underflows (phi(s) does from s = 38.6),
#       is solved by Newton in y = ln k (so a k below the double range keeps
#       its digits), where d(ln F)/dy = exp(-k^2/2) cosh(s k) / S.  The
#       start y = ln c - ln 2 phi(s) (S = 1) is exact to first order.
#
#    B. 1/(1 + s) < k <= s/2, only for s > 1: Newton in k on
#       ln F = ln Phi(h) + ln(1 - e^{ln Phi(-k-s) - ln Phi(h)}), all in
#       pnorm(log.p = TRUE), so that nothing underflows for large s; beyond
#       k = 1/(1 + s) the second term is at most about a fifth of the first
#       and ln(1 - e^x) costs no digits.  Start: k = s + Phi^{-1}(c), a
#       lower bound (F(k) < Phi(h)).
#
#    C. k > max(1/(1 + s), s/2): Newton in h itself, so that for large s
#       ln U = mu + s h and ln L = mu - s (s + k) carry no s^2 cancellation.
#       For c <= 1/2 on ln F as in B; for c > 1/2 on
#       ln(1 - F) = ln(Q(h) + Q(h + 2 s)), Q the upper tail, against
#       ln(1 - c) (1 - c is exact there): a sum of positive terms that stays
#       accurate however close c is to 1.  Start: the larger of the lower
#       bounds Phi^{-1}(c) and z - s; where Q(h + 2 s) is negligible against
#       the target, h = Phi^{-1}(c) to double precision and the first step
#       is zero.
#
#    Each regime runs a vectorised bracketed Newton iteration
#    (newton_bracketed()): a step that leaves the bracket is replaced by
#    bisection, an element stops on a Newton move below 1e-9 of its scale
#    (the error is then of the order of the square of the move, far below
#    the rounding of the residual), and 100 passes bound the loop.  From
#    four to six passes are typical.  The residuals are differences of
#    logarithms, so their rounding is relative.
#
#    The results come from ln U = mu + s h, ln L = mu - s (s + k) and, with
#    x = s k, ln W = ln U + ln(1 - e^{-2x}) for x > 1/2 (no s^2 cancels) or
#    ln W = (mu - s^2) + ln 2 + ln s + ln k + ln(sinh(x)/x) for x <= 1/2 (a
#    product s k below the double range keeps its digits); each is
#    exponentiated last, so nothing overflows or underflows unless the value
#    itself does.  Width and ends come from the same k.  The tolerance of
#    the routine plays no part: these elements are always solved to full
#    accuracy.
#
#  ERROR BOUNDS
#
#    The rounding of each logarithm is relative, so the absolute error of
#    ln q is a few eps times the magnitudes of the terms summed: |mu|,
#    s |h| or s (s + k), s^2 in the small-x form of W (each covered by
#    kappa_q), and |ln q|, |ln s|, |ln k|, |ln c| (each at most 745), plus
#    the error of the root, which the Newton iteration leaves at the
#    rounding of the residual: an absolute error of about
#    eps (|y| + |ln c| + s^2/2 + 4) in y = ln k in regime A, and of about
#    eps (|h| + 2) in h (or k) in regimes B and C.  The relative error of
#    q = exp(ln q) is that absolute error plus half an ulp, below
#    2.5e-13 + 4 eps kappa*_q, so the ratio is at most about 0.25 + 1/4.
#    Near c = 1 the root's error is relative in 1 - c, which regime C
#    takes exactly, so kappa* (which counts the rounding of 1 - c there)
#    covers it.  Measured worst ratios, on 300000 random elements over the
#    whole domain (three runs, the last of 100000 against kappa*; sdlog
#    5e-324 to 1e308, coverage 0 to 1 - 2^-53, |meanlog| to 1e308), on
#    40000 elements of the old region above c = 0.99 and on the fixture:
#
#        regime                                 random     fixture
#        A                                       0.235      0.080
#        B                                       0.206      0.027
#        C, c <= 1/2                             0.204      0.052
#        C, c > 1/2, width from ln U             0.109      0.086
#        C, c > 1/2, width from ln k             0.189      0.082
#        point (s = 0 or c = 0)                  0.056      0
#
#    The largest ratios belong to values whose logarithm is near the ends
#    of the double range (|ln q| or |ln s| of several hundred), where the
#    exponentiation of ln q alone costs up to 700 eps = 8e-14.

# The region where the compiled routine is accurate (see above): the one
# place it is written.  The lean path of single calls (hdi_function(),
# hdi.R) tests single elements against these constants.
box_coverage_min <- 0.01
box_coverage_max <- 0.99
box_coverage_sdlog_min <- 0.004
box_sdlog_min <- 0.004
box_sdlog_max <- 20
box_meanlog_max <- 300

# Indices of the elements of one chunk that lie outside the region where the
# routine is accurate, or NULL when there are none.  min() and max() allocate
# nothing, so an everyday chunk costs a few passes over its vectors; the mask
# is built only when some element may lie outside.
edge_elements <- function(coverage, meanlog, sdlog) {
  if (!length(sdlog)) {
    return(NULL)
  }
  c_min <- min(coverage)
  s_min <- min(sdlog)
  if (c_min >= box_coverage_min && max(coverage) <= box_coverage_max &&
      s_min >= box_sdlog_min && c_min * s_min >= box_coverage_sdlog_min &&
      max(sdlog) <= box_sdlog_max && min(meanlog) >= -box_meanlog_max &&
      max(meanlog) <= box_meanlog_max) {
    return(NULL)
  }
  edge <- which(!(coverage >= box_coverage_min & coverage <= box_coverage_max &
                  sdlog >= box_sdlog_min & sdlog <= box_sdlog_max &
                  meanlog >= -box_meanlog_max & meanlog <= box_meanlog_max &
                  coverage * sdlog >= box_coverage_sdlog_min))
  if (length(edge)) edge else NULL
}

# Widths, and with ends = TRUE the lower and upper ends, of any valid
# elements (coverage in [0, 1), meanlog not NaN, sdlog finite and >= 0);
# coverage is a scalar or has the length of sdlog.  With log_scale = TRUE
# they are ln W, ln L and ln U themselves, the logarithms built below before
# their exponentiation: finite wherever the logarithm is a finite double,
# however far W, L and U lie beyond the double range.
edge_hdi <- function(coverage, meanlog, sdlog, ends = FALSE, log_scale = FALSE) {
  n <- length(sdlog)
  cov <- if (length(coverage) == n) coverage else rep_len(coverage, n)
  mu <- meanlog
  s <- sdlog
  ln_w <- ln_l <- ln_u <- rep(-Inf, n)

  finite <- is.finite(mu)
  zero <- finite & (s == 0 | cov == 0)
  if (any(zero)) {
    # A point: the mode exp(mu - s^2), or exp(mu) for a point mass.
    at <- which(zero)
    ln_l[at] <- ln_u[at] <- mu[at] - s[at] * s[at]
  }

  # Every element, in the common case: then nothing is subset (a single
  # call is one such element).
  whole <- all(finite) && !any(zero)
  i <- if (whole) seq_len(n) else which(finite & !zero)
  if (length(i)) {
    si <- if (whole) s else s[i]
    mi <- if (whole) mu else mu[i]
    hw <- half_width(if (whole) cov else cov[i], si)
    x <- si * hw$k
    u <- mi + si * hw$h
    l <- mi - si * (si + hw$k)
    # ln(2 sinh(x)) in two forms: e^x (1 - e^{-2x}) from ln U when x is not
    # small, so that no s^2 cancels; 2 s k sinh(x)/x from ln k otherwise, so
    # that a product s k below the double range keeps its digits.
    ratio <- if_else(x < 1e-8, 1, sinh(x) / x)
    w <- if_else(x > 0.5, u + log(-expm1(-2 * x)),
                 (mi - si * si) + (log(2) + log(si) + hw$lk + log(ratio)))
    if (whole) {
      ln_u <- u
      ln_l <- l
      ln_w <- w
    } else {
      ln_u[i] <- u
      ln_l[i] <- l
      ln_w[i] <- w
    }
  }

  if (log_scale) {
    # ln 0 = -Inf for a point and for meanlog = -Inf, as initialised.
    width <- ln_w
    lower <- if (ends) ln_l
    upper <- if (ends) ln_u
  } else {
    width <- exp(ln_w)
    lower <- upper <- NULL
    if (ends) {
      lower <- exp(ln_l)
      upper <- exp(ln_u)
    }
    # Infinite meanlog: all mass at 0 or at infinity.
    if (!all(finite)) {
      neg <- which(mu == -Inf)
      width[neg] <- 0
      if (ends) {
        lower[neg] <- upper[neg] <- 0
      }
    }
  }
  pos <- if (!all(finite)) which(mu == Inf)
  if (length(pos)) {
    # A point at infinity has width Inf - Inf; an interval of positive
    # length on the log scale has width Inf (on either scale).
    width[pos] <- if_else(s[pos] == 0 | cov[pos] == 0, NaN, Inf)
    if (ends) {
      lower[pos] <- upper[pos] <- width[pos]
    }
  }
  list(width = width, lower = lower, upper = upper)
}

# pmax() and pmin() of two arguments and ifelse(), for the short vectors of
# single calls: on two numbers a plain if costs a small part of the
# closures, which check their arguments' types and attributes first; longer
# vectors, and NA or NaN, go to the closures (a + b is NA or NaN when either
# is, and for Inf and -Inf, where both forms pick Inf).  The values are the
# same: each picks one of its arguments, the first of two equal ones (so -0
# and 0 too).
pmax2 <- function(a, b) {
  if (length(a) == 1L && length(b) == 1L && !is.na(a + b)) {
    if (b > a) b else a
  } else {
    pmax(a, b)
  }
}
pmin2 <- function(a, b) {
  if (length(a) == 1L && length(b) == 1L && !is.na(a + b)) {
    if (b < a) b else a
  } else {
    pmin(a, b)
  }
}
if_else <- function(test, yes, no) {
  if (length(test) == 1L && length(yes) == 1L && length(no) == 1L && !is.na(test)) {
    if (test) yes else no
  } else {
    ifelse(test, yes, no)
  }
}

# log(1 - e^x) for x <= 0, accurate over the whole range.
log1mexp <- function(x) {
  if_else(x > -log(2), log(-expm1(x)), log1p(-exp(x)))
}

# S(k, s) = (1/k) integral_0^k exp(-u^2/2) cosh(s u) du
#         = sum_m He_2m(s) k^2m / ((2m + 1) (2m)!),
# from the generating function exp(s u - u^2/2) = sum_n He_n(s) u^n / n! of
# the Hermite polynomials.  With t_n = He_n(s) k^n / n! the recurrence
# He_{n+1} = s He_n - n He_{n-1} gives t_{n+1} = (s k t_n - k^2 t_{n-1}) / (n+1).
# Used for k <= 1/(1 + s), where s k < 1 and k <= 1: the terms then fall at
# least like 2^n / n! and their sum of absolute values stays within e of S.
series_s <- function(k, s) {
  sk <- s * k
  k2 <- k * k
  t0 <- 1
  t1 <- sk
  total <- rep_len(1, length(k))
  for (n in 1:44) {
    t2 <- (sk * t1 - k2 * t0) / (n + 1)
    if (n %% 2L == 1L) {
      total <- total + t2 / (n + 2)
      if (max(abs(t2), abs(t1)) < 1e-18) break
    }
    t0 <- t1
    t1 <- t2
  }
  total
}

# Bracketed Newton iteration for increasing residuals, vectorised: resid(x, i)
# gives list(r, d) (residual and derivative) for the elements i at x.  A step
# that leaves the bracket is replaced by bisection.  An element stops on a
# Newton move below tol * scale, scale = max(|x|, 1) when relative and 1
# otherwise (its error is then of the order of the square of the move), on a
# zero residual, or when its bracket has shrunk to a few units in the last
# place; 100 passes bound the loop.
newton_bracketed <- function(x, lo, hi, resid, tol, relative) {
  # xi, lo and hi hold the elements i still iterating, compacted as
  # elements stop, so that a pass works on short vectors only.
  i <- seq_along(x)
  xi <- x
  for (pass in 1:100) {
    e <- resid(xi, i)
    r <- e$r
    known <- !is.na(r)
    below <- known & r < 0
    above <- known & r > 0
    lo[below] <- xi[below]
    hi[above] <- xi[above]
    nxt <- xi - r / e$d
    newton <- !is.na(nxt) & nxt >= lo & nxt <= hi
    if (!all(newton)) nxt[!newton] <- ((lo + hi) / 2)[!newton]
    sc <- if (relative) pmax2(abs(nxt), 1) else 1
    zero <- known & r == 0
    done <- zero | (newton & abs(nxt - xi) <= tol * sc) | (hi - lo <= 4 * 2^-52 * sc)
    if (any(zero)) nxt[zero] <- xi[zero]
    if (any(done)) {
      x[i] <- nxt
      keep <- !done
      i <- i[keep]
      if (!length(i)) break
      xi <- nxt[keep]
      lo <- lo[keep]
      hi <- hi[keep]
    } else {
      xi <- nxt
    }
  }
  # Elements still iterating after the last pass keep its estimates.
  if (length(i)) x[i] <- xi
  x
}

# The half-width k of coverage cov (0 < cov < 1) and sdlog s (0 < s < Inf), as
# list(k, h = k - s, lk = log k, regime), each to full relative accuracy;
# regime is 1 to 4 for A, B, C with c <= 1/2 and C with c > 1/2.
half_width <- function(cov, s) {
  m <- length(cov)
  lc <- log(cov)
  kb <- 1 / (1 + s)
  lkb <- -log1p(s)
  k <- h <- lk <- rep(0, m)
  regime <- rep(0L, m)

  # Regime A: k <= 1/(1 + s), F = 2 phi(s) k S(k, s), solved in y = ln k.
  # F(1/(1 + s)) is at most F(1) = 0.6827 at s = 0, and below the smallest
  # double from s = 40 on, so only elements within those limits are tested.
  # ln S(k, s) lies in [-k^2/2, ln cosh(s k)] (S is a mean of
  # exp(-u^2/2) cosh(s u) over [0, k]), so only elements within that band
  # of the boundary, widened by 1e-6 for rounding, need the series: for the
  # others the test is decided by the band alone, with the same outcome.
  a <- cov < 0.69 & s < 40
  if (any(a)) {
    # ln(2 phi(s)): no underflow for any s.
    l2phi <- log(2) + dnorm(s, log = TRUE)
    ka <- kb[a]
    sa <- s[a]
    la <- lc[a]
    base <- l2phi[a] + lkb[a]
    in_a <- la <= base - ka * ka / 2 - 1e-6
    band <- !in_a & la <= base + log(cosh(sa * ka)) + 1e-6
    if (any(band)) {
      in_a[band] <- la[band] <= base[band] + log(series_s(ka[band], sa[band]))
    }
    a[a] <- in_a
  }
  # Regime B: 1/(1 + s) < k <= s/2 (only for s > 1; beyond s = 80, F(s/2)
  # is below the smallest double), solved in k.  F(s/2) < Phi(-s/2) <
  # Phi(-1/2) = 0.3085 for s > 1, so only coverages below that are tested.
  b <- !a & s > 1 & s < 80 & cov < 0.31
  if (any(b)) {
    sb <- s[b]
    b[b] <- lc[b] <= log_f(-sb / 2, 1.5 * sb)
  }
  # Regime C: k > max(1/(1 + s), s/2), solved in h = k - s.
  cc <- !a & !b

  if (any(a)) {
    ia <- if (m == 1L) 1L else which(a)
    ca <- lc[ia] - l2phi[ia]
    sa <- s[ia]
    lo <- lc[ia] + 0.5 * log(pi / 2)
    hi <- lkb[ia]
    y0 <- pmin2(pmax2(ca, lo), hi)
    resid_a <- function(y, j) {
      kk <- exp(y)
      ss <- sa[j]
      sr <- series_s(kk, ss)
      list(r = y + log(sr) - ca[j], d = exp(-kk * kk / 2) * cosh(ss * kk) / sr)
    }
    y <- newton_bracketed(y0, lo, hi, resid_a, 1e-9, FALSE)
    lk[ia] <- y
    regime[ia] <- 1L
    k[ia] <- exp(y)
    h[ia] <- k[ia] - sa
  }
  if (any(b)) {
    ib <- if (m == 1L) 1L else which(b)
    sb <- s[ib]
    lcb <- lc[ib]
    lo <- kb[ib]
    hi <- sb / 2
    k0 <- pmin2(pmax2(sb + qnorm(cov[ib]), lo), hi)
    resid_b <- function(kk, j) {
      ss <- sb[j]
      hh <- kk - ss
      lf <- log_f(hh, ss + kk)
      list(r = lf - lcb[j], d = exp(log_fprime(hh, ss * kk) - lf))
    }
    kk <- newton_bracketed(k0, lo, hi, resid_b, 1e-9, TRUE)
    k[ib] <- kk
    h[ib] <- kk - sb
    lk[ib] <- log(kk)
    regime[ib] <- 2L
  }
  if (any(cc)) {
    # ln F - ln c for c <= 1/2, ln(1 - c) - ln(1 - F) above (1 - c is then
    # exact); the two forms are solved as separate groups.
    up <- cov > 0.5
    for (upper_form in c(FALSE, TRUE)) {
      sel <- if (upper_form) cc & up else cc & !up
      if (!any(sel)) next
      ic <- if (m == 1L) 1L else which(sel)
      sc <- s[ic]
      cv <- cov[ic]
      target <- if (upper_form) log1p(-cv) else lc[ic]
      z <- qnorm((1 - cv) / 2, lower.tail = FALSE)
      # Bracket: k > max(1/(1 + s), s/2) from the classification; h >= the
      # quantile Phi^{-1}(c), since F(k) < Phi(h) and 1 - F(k) > Q(h); and
      # h <= z, the two-sided quantile, since 1 - F(k) <= 2 Q(h).  The
      # start is the larger of the lower bounds h >= Phi^{-1}(c) and
      # h >= z - s (k >= z), the first exact to double precision once the
      # term Phi(-(s + k)) is negligible, the second as s tends to 0.
      q <- qnorm(cv)
      lo <- pmax2(pmax2(kb[ic] - sc, -sc / 2), q - 1e-9 * (1 + abs(q)))
      hi <- pmax2(z * (1 + 1e-12) + 1e-12, lo)
      h0 <- pmin2(pmax2(pmax2(q, z - sc), lo), hi)
      resid_c <- if (upper_form) {
        function(hh, j) {
          ss <- sc[j]
          kk <- ss + hh
          lq <- log_q(hh, ss + kk)
          list(r = target[j] - lq, d = exp(log_fprime(hh, ss * kk) - lq))
        }
      } else {
        function(hh, j) {
          ss <- sc[j]
          kk <- ss + hh
          lf <- log_f(hh, ss + kk)
          list(r = lf - target[j], d = exp(log_fprime(hh, ss * kk) - lf))
        }
      }
      hh <- newton_bracketed(h0, lo, hi, resid_c, 1e-9, TRUE)
      h[ic] <- hh
      k[ic] <- sc + hh
      lk[ic] <- log(k[ic])
      regime[ic] <- 3L + upper_form
    }
  }
  list(k = k, h = h, lk = lk, regime = regime)
}

# ln F = ln(Phi(h) - Phi(-(s + k))), for k > 1/(1 + s), where the second
# term is at most about a fifth of the first.
log_f <- function(h, kps) {
  a <- pnorm(h, log.p = TRUE)
  b <- pnorm(-kps, log.p = TRUE)
  a + log1mexp(pmin2(b - a, 0))
}

# ln(1 - F) = ln(Q(h) + Q(s + k)), Q the upper tail: a sum of two positive
# terms, accurate however close F is to 1.
log_q <- function(h, kps) {
  a <- pnorm(h, lower.tail = FALSE, log.p = TRUE)
  b <- pnorm(kps, lower.tail = FALSE, log.p = TRUE)
  a + log1p(exp(b - a))
}

# ln F'(k) = ln(phi(k - s) + phi(k + s)) = ln phi(h) + ln(1 + e^{-2 s k}).
log_fprime <- function(h, sk) {
  dnorm(h, log = TRUE) + log1p(exp(-2 * sk))
}
