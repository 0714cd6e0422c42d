/*
 *  power: a double raised to an integer power by repeated multiplication.
 *
 *  DESCRIPTION
 *
 *    power(x, n) for n >= 1 is the left-to-right product
 *
 *        ((x * x) * x) * ... * x        (n factors),
 *
 *    rounded after each multiplication.  It is neither computed through
 *    logarithms nor by repeated squaring, whose roundings differ: power(1.1, 4)
 *    is 1.4641000000000006, one unit in the last place above the correctly
 *    rounded fourth power of the double 1.1.  power(x, 1) returns x with its
 *    bits, -0.0 and NaN payloads included.  Overflow and underflow follow IEEE
 *    arithmetic: an infinite or zero running product stays so, its sign
 *    alternating with each factor when x is negative.
 *
 *    For n == 0 the result is 1, and for n < 0 it is 1 / power(x, -n); -n is
 *    formed in unsigned arithmetic, so n = INT_MIN needs no special case.
 *
 *  METHOD
 *
 *    Each product r_{j+1} = r_j * x depends on r_j alone, so as soon as a
 *    value recurs the rest of the sequence is periodic.  That happens within a
 *    few thousand steps for every x whose powers overflow, underflow or sit at
 *    a rounding fixed point (0, infinities, |x| = 1), and the remaining
 *    multiplications are then skipped: their result is known exactly.  Only
 *    for |x| within a few units in the last place of 1 does the product keep
 *    changing for all |n| factors (up to 2^31 of them).
 */

#include "dravik.h"

#include <cstdint>
#include <cstring>

namespace {

inline bool sameBits(double a, double b)
{
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

/* The sequential product of `factors' (>= 1) copies of x. */
double sequentialProduct(double x, std::uint32_t factors)
{
    double r = x;
    double previous = x; /* r_{j-1}; only read once a product exists */
    bool havePrevious = false;
    for (std::uint32_t left = factors - 1; left > 0; --left) {
        const double next = r * x;
        /* Period one: every later product equals r. */
        if (sameBits(next, r))
            return r;
        /* Period two: the sequence alternates next, r, next, ... for the
         * left - 1 multiplications still to come. */
        if (havePrevious && sameBits(next, previous))
            return (left - 1) % 2 == 0 ? next : r;
        previous = r;
        havePrevious = true;
        r = next;
    }
    return r;
}

} // namespace

extern "C" double power(double x, int n)
{
    if (n > 0)
        return sequentialProduct(x, static_cast<std::uint32_t>(n));
    if (n == 0)
        return 1.0;
    /* 0 - n in unsigned arithmetic is |n|, also for INT_MIN. */
    return 1.0 / sequentialProduct(x, 0u - static_cast<std::uint32_t>(n));
}
