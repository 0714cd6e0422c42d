// power(x, n): the left-to-right sequential product, bit for bit.
#include "library.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace {

using dravik_test::library;

// Comparing patterns instead of values tells -0.0 from 0.0 and lets identical NaNs match, which ==
// cannot do.
std::uint64_t bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

double fromBits(std::uint64_t u)
{
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// The product written out: ((x * x) * x) * ..., n factors.
double plainProduct(double x, int n)
{
    // Starting from x, not 1.0, means n = 1 does no arithmetic at all. The result is x^n only for
    // n >= 1.
    double r = x;
    for (int i = 1; i < n; ++i)
        r = r * x;
    return r;
}

// When the check fails, both arguments are evaluated a second time for the message, so they must
// be free of side effects. Callers can stream more text after it.
#define EXPECT_SAME_BITS(actual, expected)                                                   \
    EXPECT_EQ(bits(actual), bits(expected)) << "actual " << (actual) << ", expected "        \
                                            << (expected)

TEST(Power, SmallTable)
{
    // 10^22 is the largest power of ten a double holds exactly, so that row involves no rounding
    // at any step.
    struct Case {
        double x;
        int n;
        double expected;
    } cases[] = {
        {2.0, 10, 1024.0},  {-3.0, 3, -27.0}, {0.5, 2, 0.25},
        {1.1, 4, 1.4641000000000006}, // one ulp above the rounded 1.1^4
        {-1.0, 7, -1.0},    {-1.0, 8, 1.0},   {0.0, 3, 0.0},
        {-0.0, 3, -0.0},    {-0.0, 4, 0.0},   {10.0, 22, 1e22},
    };
    for (const Case &c : cases)
        EXPECT_SAME_BITS(library().power(c.x, c.n), c.expected) << "power(" << c.x << ", " << c.n << ")";
    // Squaring 1.1 * 1.1 gives this value instead, so the check tells sequential multiplication
    // from repeated squaring.
    EXPECT_NE(bits(library().power(1.1, 4)), bits(1.4641000000000004));
}

TEST(Power, ExponentOneReturnsTheArgumentsBits)
{
    // Even a multiplication by 1.0 would quiet the signalling pattern, turning 0x7ff00000000007a2
    // into 0x7ff80000000007a2.
    const double values[] = {-0.0,
                             0.0,
                             5e-324,
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             fromBits(0x7ff8000000000001ULL),  // quiet NaN with a payload
                             fromBits(0xfff80000deadbeefULL),  // negative quiet NaN
                             fromBits(0x7ff00000000007a2ULL)}; // R's NA: a signalling pattern
    for (double x : values)
        EXPECT_EQ(bits(library().power(x, 1)), bits(x)) << std::hex << bits(x);
}

TEST(Power, NaNStaysNaN)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero is left out because it gives 1.0 even for NaN; the payload is not compared here.
    for (int n : {2, 3, 1000, INT_MAX, -5})
        EXPECT_TRUE(std::isnan(library().power(nan, n))) << n;
}

TEST(Power, OverflowKeepsTheSignOfTheExactProduct)
{
    const double inf = std::numeric_limits<double>::infinity();
    // 2^1024 overflows; from there on the product is +inf for x = 2 and
    // alternates for x = -2.
    EXPECT_SAME_BITS(library().power(2.0, 1023), std::ldexp(1.0, 1023));
    EXPECT_SAME_BITS(library().power(2.0, 1024), inf);
    EXPECT_SAME_BITS(library().power(2.0, INT_MAX), inf);
    EXPECT_SAME_BITS(library().power(-2.0, 1025), -inf);
    EXPECT_SAME_BITS(library().power(-2.0, 1026), inf);
    // INT_MAX is odd, so stopping early at infinity must still account for the sign flips of the
    // factors left.
    EXPECT_SAME_BITS(library().power(-2.0, INT_MAX), -inf);
    EXPECT_SAME_BITS(library().power(-2.0, INT_MAX - 1), inf);
    EXPECT_SAME_BITS(library().power(-inf, 3), -inf);
}

TEST(Power, UnderflowKeepsTheSignOfTheExactProduct)
{
    EXPECT_SAME_BITS(library().power(0.5, 1074), 5e-324);
    EXPECT_SAME_BITS(library().power(0.5, 1076), 0.0);
    // 2^-1075 lies halfway between 0 and 2^-1074, and ties-to-even takes it to zero; the odd count
    // leaves the minus sign.
    EXPECT_SAME_BITS(library().power(-0.5, 1075), -0.0);
    EXPECT_SAME_BITS(library().power(-0.5, 4001), -0.0);
    EXPECT_SAME_BITS(library().power(-0.5, INT_MAX), -0.0);
    EXPECT_SAME_BITS(library().power(-0.5, INT_MAX - 1), 0.0);
    EXPECT_SAME_BITS(library().power(-1.0, INT_MAX), -1.0);
}

TEST(Power, AgreesWithThePlainProductForLongRuns)
{
    // Long runs reach overflow, underflow, subnormal fixed points and
    // two-cycles, where the library stops multiplying early.
    std::mt19937_64 rng(42);
    // At 3.0 the product overflows after 647 factors. At 0.7 it sticks at 5e-324, since 0.7 of the
    // smallest subnormal rounds back up to it; at -0.7 it alternates between the two signs.
    std::uniform_real_distribution<double> magnitude(0.3, 3.0);
    std::uniform_int_distribution<int> count(1, 4000);
    for (int i = 0; i < 3000; ++i) {
        double x = magnitude(rng);
        if (i % 2)
            x = -x;
        const int n = count(rng);
        ASSERT_EQ(bits(library().power(x, n)), bits(plainProduct(x, n))) << "x = " << x << ", n = " << n;
    }
    // The last value, the largest double below 1, moves the product down one step per factor, so
    // it never settles in these runs. Neighbouring counts such as 998 and 999 check both signs.
    for (double x : {-1.0, 1.0, -0.0, 0.0, 5e-324, -5e-324, 1.0 - 0x1p-53})
        for (int n : {2, 3, 4, 5, 998, 999})
            EXPECT_EQ(bits(library().power(x, n)), bits(plainProduct(x, n))) << x << "^" << n;
}

TEST(Power, NonPositiveExponents)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_SAME_BITS(library().power(3.0, 0), 1.0);
    EXPECT_SAME_BITS(library().power(0.0, 0), 1.0);
    EXPECT_SAME_BITS(library().power(std::numeric_limits<double>::quiet_NaN(), 0), 1.0);
    EXPECT_SAME_BITS(library().power(2.0, -3), 1.0 / 8.0);
    // The reciprocal is taken once, of the finished product; multiplying rounded reciprocals could
    // differ in the last bits.
    EXPECT_SAME_BITS(library().power(1.1, -4), 1.0 / 1.4641000000000006);
    EXPECT_SAME_BITS(library().power(-2.0, -1), -0.5);
    EXPECT_SAME_BITS(library().power(0.0, -1), inf);
    EXPECT_SAME_BITS(library().power(-0.0, -3), -inf);
    // |INT_MIN| is 2^31: no overflow of the count, no wrap-around.
    EXPECT_SAME_BITS(library().power(2.0, INT_MIN), 0.0);
    EXPECT_SAME_BITS(library().power(-2.0, INT_MIN), 0.0);
    EXPECT_SAME_BITS(library().power(0.5, INT_MIN), inf);
    EXPECT_SAME_BITS(library().power(-1.0, INT_MIN), 1.0);
    // This exponent stands for 2^31 - 1 factors, an odd count, while INT_MIN stands for an even
    // one.
    EXPECT_SAME_BITS(library().power(-1.0, INT_MIN + 1), -1.0);
}

TEST(Main, ReturnsZeroEveryTime)
{
    // Repeating the call would expose a result that depends on state left by an earlier one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(library().main(), 0);
}

} // namespace
