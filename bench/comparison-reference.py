#!/usr/bin/python3
"""High-precision highest-density intervals for the comparison of
bench/comparison.R, with mpmath.

Reads GRID.csv (columns coverage, meanlog, sdlog: doubles in hexadecimal, so
exactly) and writes REFERENCE.csv with, for each row, the half-width k, the
width U - L and the ends L and U, to 30 significant digits, and their
condition numbers.

For ln X normal with mean mu and standard deviation s, the ends are
L = exp(mu - s^2 - s k) and U = exp(mu - s^2 + s k), where k >= 0 solves
    D(k) = Phi(k - s) - Phi(-k - s) = c,
the probability between the ends (the coverage equation
Phi(k - s) + Phi(k + s) = 1 + c, written without the 1, which would swamp a
tiny c).  D rises strictly with k, and the root lies in
[max(0, z - s), z + s] with z = Phi^{-1}((1 + c)/2).  The root is bracketed
by bisection and polished by Newton steps, D'(k) = phi(k - s) + phi(k + s).

With each value goes its condition number, the sum over the inputs x of
|x d ln(value)/dx|: the relative change of the value per relative change of
the inputs, which bounds the accuracy that any method starting from the
double inputs can reach.  The derivatives of k follow from the coverage
equation by implicit differentiation, dk/dc = 1/D'(k) and
dk/ds = (phi(k - s) - phi(k + s))/D'(k).

Every value is computed twice, at two working precisions (the second 40
digits above the first), and must agree to 35 significant digits: the
difference of the two normal probabilities cancels as many digits as
log10(Phi(k - s) / c), which the first precision already allows for.

    /usr/bin/python3 bench/comparison-reference.py GRID.csv REFERENCE.csv
"""
import csv
import math
import sys

import mpmath as mp


def half_width(c, s):
    """The root k of D(k) = c, at the current working precision."""
    if c == 0:
        return mp.mpf(0)
    z = mp.sqrt(2) * mp.erfinv(c)
    lo, hi = max(mp.mpf(0), z - s), z + s
    d = lambda k: mp.ncdf(k - s) - mp.ncdf(-k - s) - c
    # Bisection to a relative bracket width of about 2^-60, then Newton,
    # which doubles the correct digits with each step.
    for _ in range(2000):
        mid = (lo + hi) / 2
        if d(mid) < 0:
            lo = mid
        else:
            hi = mid
        if hi - lo <= hi * mp.mpf(2) ** -60:
            break
    k = (lo + hi) / 2
    for _ in range(8):
        step = d(k) / (mp.npdf(k - s) + mp.npdf(k + s))
        k -= step
        if abs(step) <= abs(k) * mp.mpf(10) ** (-mp.mp.dps + 5):
            break
    return k


def interval(c, mu, s, dps):
    with mp.workdps(dps):
        c, mu, s = mp.mpf(c), mp.mpf(mu), mp.mpf(s)
        k = half_width(c, s)
        mode_log = mu - s * s
        lower = mp.exp(mode_log - s * k)
        upper = mp.exp(mode_log + s * k)
        width = mp.exp(mode_log) * 2 * mp.sinh(s * k)
        return (k, width, lower, upper) + conditions(c, mu, s, k)


def conditions(c, mu, s, k):
    """Condition numbers kappa* of the width, the lower and the upper end."""
    if c == 0 or s == 0:
        return (mp.mpf(0),) * 3
    slope = mp.npdf(k - s) + mp.npdf(k + s)
    dk_dc = 1 / slope
    dk_ds = (mp.npdf(k - s) - mp.npdf(k + s)) / slope
    coth = mp.coth(s * k)
    # d ln(value)/dc and d ln(value)/ds; d ln(value)/dmu is 1 for all three.
    width = (s * coth * dk_dc, -2 * s + coth * (k + s * dk_ds))
    lower = (-s * dk_dc, -2 * s - k - s * dk_ds)
    upper = (s * dk_dc, -2 * s + k + s * dk_ds)
    # The coverage counts through the smaller of c and 1 - c, the one a user
    # writes exactly (kappa*).
    m = min(c, 1 - c)
    return tuple(abs(m * dc) + abs(mu) + abs(s * ds) for dc, ds in (width, lower, upper))


def digits_needed(c, s):
    """Working digits: 60, plus what the difference of the two
    probabilities cancels (at most about log10(1/c) plus the digits of
    Phi(-s) that the coverage equation spends)."""
    extra = 0
    if 0 < c < 1:
        extra += max(0, -math.floor(math.log10(c)))
    return 60 + extra


def agree(x, y, digits=35):
    if x == y:
        return True
    return abs(x - y) <= abs(y) * mp.mpf(10) ** -digits


def main(grid_path, reference_path):
    with open(grid_path, newline="") as f:
        rows = list(csv.DictReader(f))
    with open(reference_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["coverage", "meanlog", "sdlog", "k", "width", "lower", "upper",
                    "kappa_width", "kappa_lower", "kappa_upper"])
        for row in rows:
            c = float.fromhex(row["coverage"])
            mu = float.fromhex(row["meanlog"])
            s = float.fromhex(row["sdlog"])
            dps = digits_needed(c, s)
            first = interval(c, mu, s, dps)
            second = interval(c, mu, s, dps + 40)
            for a, b in zip(first[:4], second[:4]):
                assert agree(a, b), (row, a, b)
            w.writerow([row["coverage"], row["meanlog"], row["sdlog"]] +
                       [mp.nstr(v, 30, min_fixed=1, max_fixed=0) for v in second])


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
