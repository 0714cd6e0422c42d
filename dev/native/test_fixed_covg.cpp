// dravikFixedCovg from C++: what it writes, and what it leaves alone.
#include "library.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using dravik_test::library;

// Calls the routine on the first n elements with guard cells after them.
std::vector<double> call(double c, const std::vector<double> &mu, const std::vector<double> &sigma,
                         int n, double tol, double guard = -12345.0)
{
    std::vector<double> width(mu.size() + 4, guard);
    library().fixedCovg(&c, mu.data(), sigma.data(), &n, width.data(), &tol);
    return width;
}

TEST(FixedCovg, WorkedValue)
{
    const std::vector<double> w = call(0.95, {0.0, 1.0}, {1.0, 1.0}, 2, 1e-10);
    EXPECT_NEAR(w[0], 5.16086, 5e-6);
    EXPECT_NEAR(w[1], 14.0287, 5e-5);
}

TEST(FixedCovg, WritesOnlyTheFirstNElements)
{
    const std::vector<double> mu(6, 0.0), sigma(6, 1.0);
    for (int n : {-7, 0, 1, 3, 6}) {
        const std::vector<double> w = call(0.9, mu, sigma, n, 1e-10);
        for (int i = 0; i < static_cast<int>(w.size()); ++i) {
            if (i < n)
                EXPECT_NE(w[i], -12345.0) << "n = " << n << ", i = " << i;
            else
                EXPECT_EQ(w[i], -12345.0) << "n = " << n << ", i = " << i;
        }
    }
}

TEST(FixedCovg, LeavesTheFloatingPointEnvironmentAlone)
{
    std::fenv_t before, after;
    ASSERT_EQ(std::fegetenv(&before), 0);
    call(0.95, {0.0, 0.0, 0.0}, {1.0, 30.0, std::numeric_limits<double>::quiet_NaN()}, 3, 0.0);
    ASSERT_EQ(std::fegetenv(&after), 0);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    // Exception flags may be raised (overflow is part of the results);
    // control settings must not change.
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetenv(&before);
}

TEST(FixedCovg, EndsUnderEveryRoundingMode)
{
    // The host may run with any rounding mode; the iteration must still end.
    const std::vector<double> mu(4, 0.0), sigma = {0.0, 0.5, 3.0, 38.0};
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        const std::vector<double> w = call(0.95, mu, sigma, 4, 1e-300);
        std::fesetround(FE_TONEAREST);
        EXPECT_NEAR(w[1], 2.05643, 1e-4) << "mode " << mode;
        EXPECT_EQ(w[4], -12345.0);
    }
}

} // namespace
