#!/usr/bin/env python3
"""High-precision reference widths for the accuracy grid, with mpmath.

Grid: 25 coverages from 0.01 to 0.999 (spaced in log(1 - c)) by 25 log-sds
from 0.01 to 10 (log-spaced), meanlog 0.  For each pair the coverage equation
Phi(k - s) + Phi(k + s) = 1 + c is solved at 60 significant digits for the
exact double values of c and s, and the width exp(-s^2) 2 sinh(s k) is
written with 30 digits.  The doubles travel as hexadecimal, exactly.

    python3 bench/reference.py GRID.csv REFERENCE.csv
"""
import csv
import math
import sys

import mpmath as mp

mp.mp.dps = 60


def grid():
    n = 25
    lo, hi = math.log10(0.99), math.log10(0.001)
    coverages = [1.0 - 10.0 ** (lo + (hi - lo) * i / (n - 1)) for i in range(n)]
    sigmas = [10.0 ** (-2.0 + 3.0 * j / (n - 1)) for j in range(n)]
    return [(c, s) for c in coverages for s in sigmas]


def reference_width(c, s):
    c, s = mp.mpf(c), mp.mpf(s)
    target = 1 + c
    z = mp.sqrt(2) * mp.erfinv(c)  # Phi^{-1}((1 + c) / 2)
    g = lambda k: mp.ncdf(k - s) + mp.ncdf(k + s) - target
    lo, hi = max(mp.mpf(0), z - s), z + s
    k = mp.findroot(g, (lo, hi), solver="illinois", tol=mp.mpf(10) ** -50, maxsteps=500)
    assert lo - mp.mpf("1e-40") <= k <= hi + mp.mpf("1e-40"), (c, s, k)
    return mp.exp(-s * s) * 2 * mp.sinh(s * k)


def main(grid_path, reference_path):
    points = grid()
    with open(grid_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["coverage", "sdlog"])
        for c, s in points:
            w.writerow([c.hex(), s.hex()])
    with open(reference_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["coverage", "sdlog", "width"])
        for c, s in points:
            w.writerow([c.hex(), s.hex(), mp.nstr(reference_width(c, s), 30)])


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
