// libFuzzer target for dravikFixedCovg.
//
// Input bytes: coverage (8), tol (8), a count byte, then (meanlog, sdlog)
// pairs of 8 bytes each; every double bit pattern is possible.  The count
// byte picks n: the number of pairs, or a count of zero or less.
//
// Properties checked on every input:
//   - the call returns (libFuzzer's -timeout catches a hang);
//   - only width[0 .. n-1] is written: guard cells after them, and all cells
//     for n <= 0, keep their bits;
//   - a NaN meanlog or sdlog never comes back as a number;
//   - wherever the iteration as written (no guard, no cap) ends by its own
//     stop test within a generous number of passes, the width is the same to
//     the last bit.
#include "dravik.h"

#include <Rmath.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t kGuardBits = 0x7ff4dead0000beefULL; // a signalling NaN nobody writes
constexpr int kGuardCells = 4;
constexpr std::size_t kMaxPairs = 128;

double read(const std::uint8_t *p)
{
    double x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

std::uint64_t bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

void fail(const char *what, std::size_t i)
{
    std::fprintf(stderr, "property violated: %s (element %zu)\n", what, i);
    std::abort();
}

// The method as written, with no guard: returns false if the stop test has
// not passed after maxPasses passes.
bool referenceHalfWidth(double a, double z, double sigma, double tol, int maxPasses, double *k)
{
    double hi = z + sigma;
    double lo = z - sigma;
    if (0.0 > lo)
        lo = 0.0;
    double t = lo;
    if (a > Rf_pnorm5(2.0 * sigma, 0.0, 1.0, 1, 0) + 0.5) {
        lo = sigma;
        t = sigma;
    } else {
        hi = sigma;
    }
    for (int pass = 0; pass < maxPasses; ++pass) {
        const double d = (a - (Rf_pnorm5(t - sigma, 0.0, 1.0, 1, 0) + Rf_pnorm5(sigma + t, 0.0, 1.0, 1, 0))) /
                         (Rf_dnorm4(sigma + t, 0.0, 1.0, 0) + Rf_dnorm4(t - sigma, 0.0, 1.0, 0));
        double next = t + d;
        double move;
        if (d >= 0.0) {
            if (next > hi) {
                next = (t + hi) * 0.5;
                move = (hi - t) * 0.5;
            } else {
                move = d;
            }
            lo = t;
        } else {
            if (lo > next) {
                next = (t + lo) * 0.5;
                move = (t - lo) * 0.5;
            } else {
                move = -d;
            }
            hi = t;
        }
        if (move < tol) {
            *k = next;
            return true;
        }
        t = next;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 17)
        return 0;
    const double covg = read(data);
    const double tol = read(data + 8);
    const std::int8_t countByte = static_cast<std::int8_t>(data[16]);
    const std::size_t pairs = std::min((size - 17) / 16, kMaxPairs);

    std::vector<double> meanLog(pairs), sdLog(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        meanLog[i] = read(data + 17 + 16 * i);
        sdLog[i] = read(data + 25 + 16 * i);
    }
    // Non-negative count byte: all pairs.  Negative: a count of zero or less,
    // INT_MIN for the most negative byte.
    const int n = countByte >= 0 ? static_cast<int>(pairs) : countByte == INT8_MIN ? INT_MIN : countByte;

    std::vector<double> width(pairs + kGuardCells);
    for (double &w : width)
        std::memcpy(&w, &kGuardBits, sizeof w);
    dravikFixedCovg(&covg, meanLog.data(), sdLog.data(), &n, width.data(), &tol);

    const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::size_t i = written; i < width.size(); ++i)
        if (bits(width[i]) != kGuardBits)
            fail("a cell past the first n was written", i);

    const double a = covg + 1.0;
    const double z = Rf_qnorm5(a * 0.5, 0.0, 1.0, 1, 0);
    for (std::size_t i = 0; i < written; ++i) {
        if ((std::isnan(meanLog[i]) || std::isnan(sdLog[i])) && !std::isnan(width[i]))
            fail("a NaN parameter gave a number", i);
        double k;
        if (referenceHalfWidth(a, z, sdLog[i], tol, 5000, &k)) {
            const double e = std::exp(k * sdLog[i]);
            const double expected = (e - 1.0 / e) * std::exp(meanLog[i] - sdLog[i] * sdLog[i]);
            const bool bothNaN = std::isnan(expected) && std::isnan(width[i]);
            if (!bothNaN && bits(expected) != bits(width[i]))
                fail("the width differs from the iteration as written", i);
        }
    }
    return 0;
}
