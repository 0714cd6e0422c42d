#!/usr/bin/python3
# The reference table of the mixture's quantiles for the tests of qlnormMix():
# for a few mixtures sum_s w_s LN(mu_s, sigma_s^2) and probabilities from
# 1e-300 in the lower tail to 1e-300 in the upper (p = 1 - 1e-300 as given
# through lower.tail = FALSE), the log quantile y solving
# log T(y) = log t, T the tail's probability sum_s w_s Phi(+-(y - mu_s)/sigma_s)
# (weights normalised exactly), to 50 digits with mpmath at 80.
# The parameters are written as the doubles they are (17 digits), so that R
# reads the very numbers used here.
# Run: /usr/bin/python3 dev/mixture-quantiles.py > tests/testthat/fixtures/mixture-quantiles.csv
import random
from mpmath import mp, mpf, erfc, sqrt, log, findroot

mp.dps = 80

random.seed(20270104)
post_mu = [random.gauss(1.0, 0.05) for _ in range(20)]
post_sd = [random.gammavariate(30, 0.4 / 30) for _ in range(20)]

cases = [
    ("one", [0.3], [0.7], [1.0]),
    ("two-groups", [0.0, 0.0, 3.0, 3.0], [0.3, 0.3, 0.3, 0.3], [1.0, 1.0, 1.0, 1.0]),
    ("unequal", [0.0, 1.0, 2.0], [1.0, 0.5, 2.0], [0.2, 0.5, 0.3]),
    ("spike", [0.0, 0.5, 1.0, 0.2], [1.0, 1.0, 1.0, 0.01], [1.0, 1.0, 1.0, 1.0]),
    ("posterior", post_mu, post_sd, [1.0] * 20),
    ("meanlog-300", [300.0, 300.5], [0.2, 0.3], [0.7, 0.3]),
    ("wide", [-20.0, 0.0, 20.0], [1.0, 2.0, 0.5], [1.0, 3.0, 2.0]),
]
probs = [("lower", "1e-300"), ("lower", "1e-100"), ("lower", "1e-10"), ("lower", "0.05"),
         ("lower", "0.5"), ("upper", "0.05"), ("upper", "1e-10"), ("upper", "1e-16"),
         ("upper", "1e-100"), ("upper", "1e-300")]


def log_tail(y, mu, sd, w, upper):
    total = mpf(0)
    for m, s, wt in zip(mu, sd, w):
        z = (y - m) / s
        total += wt * erfc((z if upper else -z) / sqrt(2)) / 2
    return log(total)


def quantile(mu, sd, w, upper, t):
    mu = [mpf(v) for v in mu]
    sd = [mpf(v) for v in sd]
    w = [mpf(v) for v in w]
    tot = sum(w)
    w = [v / tot for v in w]
    lt = log(mpf(float(t)))  # the double that R reads
    f = lambda y: log_tail(y, mu, sd, w, upper) - lt
    lo = min(mu) - 45 * max(sd)
    hi = max(mu) + 45 * max(sd)
    # Bisection to a narrow bracket, then a secant solve to full precision.
    for _ in range(200):
        mid = (lo + hi) / 2
        v = f(mid)
        if (v >= 0) != upper:
            hi = mid
        else:
            lo = mid
        if hi - lo < mpf(10) ** -20 * max(1, abs(mid)):
            break
    return findroot(f, (lo, hi), solver="anderson")


print("case,meanlog,sdlog,weights,tail,p,logq")
for name, mu, sd, w in cases:
    for tail, t in probs:
        y = quantile(mu, sd, w, tail == "upper", t)
        fmt = lambda xs: ";".join(repr(float(v)) for v in xs)
        print(f"{name},{fmt(mu)},{fmt(sd)},{fmt(w)},{tail},{t},{mp.nstr(y, 50)}")
