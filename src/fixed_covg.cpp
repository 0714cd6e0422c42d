/*
 *  dravikFixedCovg: widths of fixed-coverage highest-density intervals of
 *  log-normal distributions.
 *
 *  DESCRIPTION
 *
 *    For ln X ~ N(mu, sigma^2) and a coverage c, the highest-density interval
 *    is the shortest [L, U] with P(L <= X <= U) = c; its two ends have equal
 *    density.  Writing a point on the log scale as
 *
 *        ln x = mu - sigma^2 + sigma * u,
 *
 *    the log-normal density is symmetric in u (the -ln x term of the density
 *    is absorbed by the shift to the mode), so equal density at the ends
 *    means u = -k and u = +k for one half-width k >= 0:
 *
 *        L = exp(mu - sigma^2 - sigma k),   U = exp(mu - sigma^2 + sigma k).
 *
 *    In standard-normal terms the ends sit at -sigma - k and -sigma + k, so k
 *    solves the coverage equation
 *
 *        G(k) = Phi(k - sigma) + Phi(k + sigma) = 1 + c,
 *
 *    with G strictly increasing and G'(k) = phi(k - sigma) + phi(k + sigma),
 *    and the width is
 *
 *        U - L = exp(mu - sigma^2) * (e^{sigma k} - e^{-sigma k}).
 *
 *  METHOD
 *
 *    With z = Phi^{-1}((1 + c) / 2), G(z - sigma) <= 1 + c <= G(z + sigma)
 *    and G(0) = 1, so the root lies in [max(0, z - sigma), z + sigma].  One
 *    evaluation at k = sigma, where G = 1/2 + Phi(2 sigma), moves one end of
 *    that bracket to sigma.  Newton steps are then taken from the lower end;
 *    a step that would leave the bracket is replaced by the midpoint between
 *    the estimate and the bracket end on the side of the step.  The iteration
 *    stops when the last move is below the tolerance and returns the proposed
 *    estimate.
 *
 *  LIMITS
 *
 *    0 <= c < 1; sigma finite and >= 0 (and below about 38.6 when 1 + c
 *    rounds to 1, where phi(sigma) is still positive); tol finite and above
 *    the rounding floor of the iteration, about one unit in the last place of
 *    k and more as c nears 1.  Outside these limits the stop test may never
 *    pass; the guard in solveHalfWidth() still ends every element.
 *
 *    Results are bit for bit those of the operations in the order written
 *    here.  The build turns off floating-point contraction and fast-math for
 *    this file: mu - sigma * sigma must not become a fused multiply-add.
 */

#include "dravik.h"

#include <cmath>
#include <limits>

#include <Rmath.h>

namespace {

/* Standard normal distribution function and density from R's math library. */
inline double stdNormalCdf(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }
inline double stdNormalPdf(double x) { return Rf_dnorm4(x, 0.0, 1.0, 0); }

/*
 *  Pass limits.  Inputs within the limits stop in well under 64 passes, so
 *  the first kPlainPasses passes run the bare method; only an iteration
 *  still going after them meets the guard of solveHalfWidth(), and a hard
 *  cap of kMaxPasses ends any that has not settled by then (a NaN or
 *  non-positive tolerance, a coverage outside [0, 1), ...).  Neither number
 *  changes a result that the method's own stop test produces.
 */
constexpr int kPlainPasses = 64;
constexpr int kMaxPasses = 1000;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/* The estimate t and the bracket [lo, hi] at the start of one pass. */
struct State {
    double t, lo, hi;
};

/* Exact equality of two states (+0 and -0 are equal: no later step can
 * tell them apart). */
inline bool sameState(const State &a, const State &b)
{
    return a.t == b.t && a.lo == b.lo && a.hi == b.hi;
}

/*
 *  The starting state for G(k) = a, with a = 1 + c and z the two-sided
 *  normal quantile Phi^{-1}(a / 2): the bracket [max(0, z - sigma),
 *  z + sigma], with one end moved to sigma by the sign of G(sigma) - a.
 *  G(sigma) = Phi(0) + Phi(2 sigma), so the root lies above sigma iff
 *  a > Phi(2 sigma) + 0.5; when z > 2 sigma this widens the bracket down to
 *  sigma, a better start than z - sigma.
 */
inline State startingState(double a, double z, double sigma)
{
    State s;
    s.hi = z + sigma;
    s.lo = z - sigma;
    if (0.0 > s.lo)
        s.lo = 0.0;
    s.t = s.lo;
    if (a > stdNormalCdf(2.0 * sigma) + 0.5) {
        s.lo = sigma;
        s.t = sigma;
    } else {
        s.hi = sigma;
    }
    return s;
}

/*
 *  One pass from state s: the Newton step d = (a - G(t)) / G'(t), replaced
 *  by the midpoint between t and the bracket end on the side of the step
 *  when t + d would leave the bracket (a proposal landing exactly on the end
 *  is kept).  t then becomes the end on its side of the root.  Returns the
 *  proposal; *move is |d|, or half the distance to the bracket end for a
 *  bisection.  A NaN step counts as a downward one.
 */
inline double newtonPass(double a, double sigma, State &s, double *move)
{
    const double t = s.t;
    const double d = (a - (stdNormalCdf(t - sigma) + stdNormalCdf(sigma + t))) /
                     (stdNormalPdf(sigma + t) + stdNormalPdf(t - sigma));
    double next = t + d;
    if (d >= 0.0) { /* G(t) at or below a: t is at or below the root */
        if (next > s.hi) {
            next = (t + s.hi) * 0.5;
            *move = (s.hi - t) * 0.5;
        } else {
            *move = d;
        }
        s.lo = t;
    } else {
        if (s.lo > next) {
            next = (t + s.lo) * 0.5;
            *move = (t - s.lo) * 0.5;
        } else {
            *move = -d;
        }
        s.hi = t;
    }
    return next;
}

/*
 *  Solves G(k) = a for the half-width k.
 *
 *  The stop test is the one of the method: the last move below tol returns
 *  the proposed estimate.  That test alone need not end: rounding can leave
 *  every move at or above a tiny tol.  A pass is a function of the state
 *  (t, lo, hi) only, so the guard below ends exactly the iterations that the
 *  stop test never would, and leaves every other result unchanged:
 *    - a NaN or infinite proposal never leads back to a root (G stays away
 *      from a, or every later estimate is NaN): return NaN;
 *    - a proposal equal to the estimate repeats the same pass forever: the
 *      estimate has settled on the root to machine precision, return it;
 *    - a state equal to the one two passes back is a two-cycle between
 *      neighbours of the root: return the proposal.  (Comparing estimates
 *      alone is not enough, since bisection can pass a value twice.);
 *    - no stop after kMaxPasses: return NaN.
 */
double solveHalfWidth(double a, double z, double sigma, double tol)
{
    State s = startingState(a, z, sigma);
    double move;

    for (int pass = 0; pass < kPlainPasses; ++pass) {
        const double next = newtonPass(a, sigma, s, &move);
        if (move < tol)
            return next;
        s.t = next;
    }

    State before = {kNaN, kNaN, kNaN}; /* two passes back; NaN never equals */
    for (int pass = kPlainPasses; pass < kMaxPasses; ++pass) {
        const State now = s;
        const double next = newtonPass(a, sigma, s, &move);
        if (move < tol)
            return next;

        if (!std::isfinite(next))
            return kNaN;
        if (next == now.t)
            return next;
        const State after = {next, s.lo, s.hi};
        if (sameState(after, before))
            return next;

        before = now;
        s.t = next;
    }
    return kNaN;
}

/* U - L = (e^{sigma k} - e^{-sigma k}) * exp(mu - sigma^2).  The two
 * exponentials are formed separately and multiplied in this order, so that
 * an overflow of either one follows IEEE arithmetic (inf * 0 is NaN). */
inline double intervalWidth(double k, double sigma, double mu)
{
    const double e = std::exp(k * sigma);
    return (e - 1.0 / e) * std::exp(mu - sigma * sigma);
}

} // namespace

extern "C" void dravikFixedCovg(const double *covg, const double *meanLog,
                                const double *sdLog, const int *n, double *width,
                                const double *tol)
{
    const double a = *covg + 1.0;
    const double z = Rf_qnorm5(a * 0.5, 0.0, 1.0, 1, 0);
    const double eps = *tol;
    const int count = *n;

    for (int i = 0; i < count; ++i) {
        const double sigma = sdLog[i];
        const double k = solveHalfWidth(a, z, sigma, eps);
        width[i] = intervalWidth(k, sigma, meanLog[i]);
    }
}
