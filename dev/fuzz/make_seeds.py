#!/usr/bin/env python3
"""Writes the seed corpus and the regression inputs of the fuzz targets.

Seeds: edge values of every argument.  Regressions: inputs on which the
iteration, as first written, never ended (a NaN, zero, negative or tiny
tolerance; a NaN or infinite log-sd; 1 + c rounding to 1 with a large log-sd;
coverages outside [0, 1)), and the n = INT_MIN / n <= 0 cases of power.
Run it from anywhere: python3 dev/fuzz/make_seeds.py
"""
import hashlib
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
inf, nan = float("inf"), float("nan")


def covg_input(c, tol, count, pairs):
    out = struct.pack("<dd", c, tol) + struct.pack("<b", count)
    for mu, sigma in pairs:
        out += struct.pack("<dd", mu, sigma)
    return out


def power_input(x, n):
    return struct.pack("<di", x, n)


def write(folder, blobs):
    path = os.path.join(here, folder)
    os.makedirs(path, exist_ok=True)
    for blob in blobs:
        name = hashlib.sha1(blob).hexdigest()[:16]
        with open(os.path.join(path, name), "wb") as f:
            f.write(blob)


typical = [(0.0, 1.0), (1.0, 0.5), (-3.0, 2.0), (0.0, 0.0), (2.0, 3.0)]
extreme = [(0.0, 26.5), (0.0, 30.0), (0.0, 27.3), (-inf, 1.0), (inf, 1.0), (nan, 1.0),
           (710.0, 0.0), (0.0, 5e-324), (0.0, 38.5), (-1e308, 1e-8)]
write("seeds/fixed_covg", [
    covg_input(0.95, 1e-10, 0, typical),
    covg_input(0.5, 1e-10, 0, extreme),
    covg_input(0.0, 1e-10, 0, typical),
    covg_input(0.999999, 1e-6, 0, typical),
    covg_input(0.01, 1e-3, 0, extreme),
    covg_input(0.95, 1e-10, -1, typical),
])
write("regressions/fixed_covg", [
    covg_input(0.95, nan, 0, typical),
    covg_input(0.95, 0.0, 0, typical),
    covg_input(0.95, -1.0, 0, typical),
    covg_input(0.95, 1e-300, 0, typical + extreme),
    covg_input(0.999999999, 1e-15, 0, typical),
    covg_input(0.95, 1e-10, 0, [(0.0, nan), (0.0, inf), (0.0, -inf), (nan, nan)]),
    covg_input(0.0, 1e-10, 0, [(0.0, 39.0), (0.0, 1e300)]),
    covg_input(2.0 ** -60, 1e-10, 0, [(0.0, 50.0)]),
    covg_input(1.5, 1e-10, 0, typical),
    covg_input(1.0, 1e-10, 0, typical),
    covg_input(-0.5, 1e-10, 0, typical),
    covg_input(nan, 1e-10, 0, typical),
    covg_input(0.95, 1e-10, -128, typical),
])
write("seeds/power", [power_input(x, n) for x, n in [
    (2.0, 10), (-3.0, 3), (0.5, 2), (1.1, 4), (-0.0, 1), (nan, 1), (2.0, 1024),
    (-2.0, 1025), (0.5, 1075), (-1.0, 7), (1.0000001, 1000), (inf, 3)]])
write("regressions/power", [power_input(x, n) for x, n in [
    (2.0, 0), (2.0, -3), (-2.0, -2147483648), (0.5, -2147483648), (-1.0, -2147483647),
    (2.0, 2147483647), (-0.5, 2147483647), (5e-324, 2147483647)]])
