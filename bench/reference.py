#!/usr/bin/python3
"""High-precision reference intervals for the accuracy grids of
bench/accuracy.R, with mpmath.

    /usr/bin/python3 bench/reference.py GRID.csv REFERENCE.csv

Four sets of cells, over the whole range of doubles:

  main     coverage from 1e-300 to 1 - 1e-12 on a logit-like axis (see
           coverage_axis()) by 46 sdlogs from 1e-12 to 1e3 (a third of a
           decade apart), meanlog 0;
  meanlog  meanlog -720, -700, -300, 300, 700, 720 by 8 coverages
           (1e-300, 1e-30, 1e-6, 0.01, 0.5, 0.95, 1 - 1e-6, 1 - 1e-12) by
           the same sdlogs;
  near1    coverage beyond 1 - 1e-12, up to 1 - 2^-53, by the same sdlogs at
           meanlog 0, and coverage 0.99 (the face of the routine's region),
           the double after it and 0.995 to 1 - 2^-53 at meanlog -300 and
           300;
  faces    random elements near each face of the routine's region (the
           box_* constants of R/edges.R, repeated in FACES below), drawn
           with a fixed seed: the face input within a relative 1e-16 to
           1e-2 of the face, on either side.

The exact width W = U - L and ends L, U for the exact values of each triple
of doubles come from dev/fixtures/hdi_exact.py (90 significant digits, more
where the coverage equation cancels), as do their condition numbers kappa*
(which count the rounding of the smaller of c and 1 - c).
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
import random
import sys
from multiprocessing import Pool

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "dev", "fixtures"))
import mpmath as mp  # noqa: E402
import hdi_exact  # noqa: E402

# exact() rounds its results to the precision in force when it returns, so
# the reference keeps all its digits throughout (the default would round
# them to double precision).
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


EPS = 2.0 ** -53
# 1 - 10^-12.5 ... 1 - 1e-15, then 1 - j 2^-53 for j = 5 .. 1.
NEAR1_COVERAGES = [1 - 10.0 ** (-12.5 - j / 2) for j in range(6)] + \
    [1 - j * EPS for j in (5, 4, 3, 2, 1)]
FACE_COVERAGES = [0.99, float.fromhex("0x1.fae147ae147afp-1"), 0.995, 0.999,
                  1 - 1e-6, 1 - 1e-9, 1 - 1e-12, 1 - 1e-15, 1 - EPS]
# The region of the routine (R/edges.R).
FACES = dict(coverage_min=0.01, coverage_max=0.99, coverage_sdlog_min=0.004,
             sdlog_min=0.004, sdlog_max=20.0, meanlog_max=300.0)


def face_samples(n_per_face, seed=15):
    """Random elements near each face: the face input x0 moved to
    x0 (1 + d), d = +-10^U(-16, -2), the others drawn over the region."""
    rnd = random.Random(seed)
    f = FACES

    def near(x0):
        return x0 * (1 + rnd.choice((-1, 1)) * 10 ** rnd.uniform(-16, -2))

    def coverage():
        return rnd.choice((lambda: rnd.uniform(f["coverage_min"], f["coverage_max"]),
                           lambda: 1 - 10 ** rnd.uniform(-2, -0.3),
                           lambda: 10 ** rnd.uniform(-2, -0.3)))()

    def sdlog(c):
        low = max(f["sdlog_min"], f["coverage_sdlog_min"] / c)
        return low * (f["sdlog_max"] / low) ** rnd.random() if low < f["sdlog_max"] else low

    def meanlog():
        m = f["meanlog_max"]
        return rnd.choice((0.0, m, -m, rnd.uniform(-m, m)))

    pts = []
    for _ in range(n_per_face):
        c = near(f["coverage_min"])
        pts.append(("faces", c, meanlog(), sdlog(c)))
        c = min(near(f["coverage_max"]), 1 - EPS)
        pts.append(("faces", c, meanlog(), sdlog(min(c, f["coverage_max"]))))
        c = 10 ** rnd.uniform(-2, 0) * f["coverage_max"]
        c = max(c, f["coverage_min"])
        pts.append(("faces", c, meanlog(), near(f["coverage_sdlog_min"] / c)))
        c = coverage()
        pts.append(("faces", c, meanlog(), near(f["sdlog_max"])))
        c = 1 - 10 ** rnd.uniform(-15.95, -2)
        pts.append(("faces", c, meanlog(), near(f["sdlog_min"])))
        c = coverage()
        pts.append(("faces", c, rnd.choice((-1, 1)) * near(f["meanlog_max"]), sdlog(c)))
    return pts


def grid():
    pts = [("main", c, 0.0, s) for c in coverage_axis() for s in SDLOGS]
    pts += [("meanlog", c, mu, s) for mu in MEANLOGS for c in MEANLOG_COVERAGES
            for s in SDLOGS]
    pts += [("near1", c, 0.0, s) for c in NEAR1_COVERAGES for s in SDLOGS]
    pts += [("near1", c, mu, s) for mu in (-300.0, 300.0) for c in FACE_COVERAGES
            for s in SDLOGS]
    pts += face_samples(200)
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
    with Pool(int(os.environ.get("DRAVIK_PROCS", os.cpu_count()))) as pool:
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
