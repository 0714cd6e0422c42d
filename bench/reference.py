#!/usr/bin/python3
"""High-precision reference intervals for the accuracy grids of
bench/accuracy.R, with mpmath.

    /usr/bin/python3 bench/reference.py GRID.csv REFERENCE.csv

Two grids, over the whole range of doubles:

  main     coverage from 1e-300 to 1 - 1e-12 on a logit-like axis (see
           coverage_axis()) by 46 sdlogs from 1e-12 to 1e3 (a third of a
           decade apart), meanlog 0;
  meanlog  meanlog -720, -700, -300, 300, 700, 720 by 8 coverages
           (1e-300, 1e-30, 1e-6, 0.01, 0.5, 0.95, 1 - 1e-6, 1 - 1e-12) by
           the same sdlogs.

The exact width W = U - L and ends L, U for the exact values of each triple
of doubles come from dev/fixtures/hdi_exact.py (60 significant digits, more
where the coverage equation cancels), as do their condition numbers kappa.
Each value q is written as a status, "normal" (a normal double), "over"
(beyond the largest double) or "under" (below the smallest normal double, or
0), with, for a normal q, its nearest double and the relative remainder
(q - double(q)) / double(q), so that the relative error of a computed value x
is |(x - hi) / hi - rem| to the last bit; for every q also ln q and kappa_q.
GRID.csv holds the inputs alone.  Every double travels as hexadecimal.  The
points are solved in parallel, one process per core.
"""
import csv
import os
import sys
from multiprocessing import Pool

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "dev", "fixtures"))
import mpmath as mp  # noqa: E402
import hdi_exact  # noqa: E402

# exact() rounds its results to the precision in force when it returns, so
# the reference keeps 60 digits throughout (the default would round them to
# double precision).
mp.mp.dps = hdi_exact.DPS
TINY = 2.0 ** -1022
BIG = mp.mpf(sys.float_info.max)

SDLOGS = [10.0 ** (-12 + j / 3) for j in range(46)]  # 1e-12 to 1e3
MEANLOGS = [-720.0, -700.0, -300.0, 300.0, 700.0, 720.0]
MEANLOG_COVERAGES = [1e-300, 1e-30, 1e-6, 0.01, 0.5, 0.95, 1 - 1e-6, 1 - 1e-12]


def coverage_axis():
    """Coverages at logit10(c) = log10(c / (1 - c)) = -12, -11.5, ..., 12
    (log-spaced in c below 1/2 and in 1 - c above), and below at
    c = 1e-30, 1e-48, ..., 1e-300 (log-spaced in c, 18 decades apart)."""
    out = [10.0 ** (-12 - 18 * i) for i in range(16, 0, -1)]  # 1e-300 to 1e-30
    for j in range(-24, 25):  # logit10 from -12 to 12
        l = j / 2
        if l <= 0:
            out.append(1.0 / (1.0 + 10.0 ** -l))
        else:
            out.append(1.0 - 1.0 / (1.0 + 10.0 ** l))
    return out


def grid():
    pts = [("main", c, 0.0, s) for c in coverage_axis() for s in SDLOGS]
    pts += [("meanlog", c, mu, s) for mu in MEANLOGS for c in MEANLOG_COVERAGES
            for s in SDLOGS]
    return pts


def describe(q, lnq, kappa):
    """status, nearest double (hex), relative remainder (hex), ln q, kappa."""
    kap = repr(float(kappa)) if kappa is not None else "NA"
    if q > BIG:
        return ["over", "NA", "NA", repr(float(lnq)), kap]
    if q < TINY:
        return ["under", "NA", "NA", repr(float(lnq)) if q > 0 else "-Inf", kap]
    hi = float(q)
    rem = float((q - mp.mpf(hi)) / hi)
    return ["normal", hi.hex(), rem.hex(), repr(float(lnq)), kap]


def work(point):
    name, c, mu, s = point
    r = hdi_exact.exact(c, mu, s)
    row = [name, c.hex(), mu.hex(), s.hex()]
    for q in ("W", "L", "U"):
        row += describe(r[q], r["ln" + q], r["k" + q])
    return row


def main(grid_path, reference_path):
    points = grid()
    with open(grid_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["grid", "coverage", "meanlog", "sdlog"])
        for name, c, mu, s in points:
            w.writerow([name, c.hex(), mu.hex(), s.hex()])
    with Pool(os.cpu_count()) as pool:
        rows = pool.map(work, points, chunksize=8)
    with open(reference_path, "w", newline="") as f:
        w = csv.writer(f)
        head = ["grid", "coverage", "meanlog", "sdlog"]
        for q in ("width", "lower", "upper"):
            head += [q + "_status", q + "_hi", q + "_rem", q + "_log", q + "_kappa"]
        w.writerow(head)
        w.writerows(rows)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
