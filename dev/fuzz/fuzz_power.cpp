// libFuzzer target for power(x, n).
//
// Input bytes: x (8), n (4); every bit pattern is possible.  power must
// return, and agree bit for bit with the sequential product, which is
// written out here in full for |n| up to 2^16.  For larger |n| the check
// uses a product that stops once its magnitude stops changing (from then on
// only the sign can alternate), run where that happens within a few million
// steps; for |x| within 1e-3 of 1 the product keeps changing for up to 2^31
// steps and power is called only for |n| up to 2^16.
#include "dravik.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::uint64_t bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// x^m as m - 1 multiplications, stopping early once |r * x| == |r|.
double product(double x, std::uint64_t m)
{
    double r = x;
    for (std::uint64_t left = m - 1; left > 0; --left) {
        const double next = r * x;
        if (std::fabs(next) == std::fabs(r) && !std::isnan(next)) {
            // The magnitude is fixed; each later factor flips the sign when
            // x is negative.
            const bool flip = std::signbit(x) && (left - 1) % 2 == 1;
            return flip ? -next : next;
        }
        r = next;
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 12)
        return 0;
    double x;
    std::int32_t n;
    std::memcpy(&x, data, sizeof x);
    std::memcpy(&n, data + 8, sizeof n);

    const std::uint64_t m = n >= 0 ? static_cast<std::uint64_t>(n) : 0u - static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    const bool nearOne = std::fabs(std::fabs(x) - 1.0) < 1e-3 && std::fabs(x) != 1.0;
    if (m > (1u << 16) && nearOne)
        return 0;

    const double got = power(x, n);
    double expected;
    if (n == 0)
        expected = 1.0;
    else if (std::isnan(x))
        expected = x;
    else if (n > 0)
        expected = product(x, m);
    else
        expected = 1.0 / product(x, m);

    const bool bothNaN = std::isnan(got) && std::isnan(expected);
    if (!bothNaN && bits(got) != bits(expected)) {
        std::fprintf(stderr, "power(%a, %d) = %a, expected %a\n", x, n, got, expected);
        std::abort();
    }
    if (n == 1 && bits(got) != bits(x)) {
        std::fprintf(stderr, "power(x, 1) changed the bits of x = %a\n", x);
        std::abort();
    }
    return 0;
}
