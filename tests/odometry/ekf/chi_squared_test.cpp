/*
 * Checks the size of the 95 percent chi-squared table, a few exact values, and the growth and
 * rough size of its entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <utility>

#include "odometry/ekf/chi_squared.hpp"

namespace {

TEST(ChiSquared, TableEntries) {
    const auto &table = odometry::chiSquared95Table;
    static_assert(std::tuple_size_v<std::decay_t<decltype(table)>> == 201);
    // The index is the number of degrees of freedom, so entry 0 is a filler that lets 1 to 200 be
    // used directly.
    EXPECT_EQ(table[0], 0.0);
    const std::pair<int, double> checks[] = {
        {1, 3.841458820694124}, {2, 5.991464547107981},  {10, 18.30703805327515},
        {66, 85.9649074412309}, {100, 124.3421134040042}, {200, 233.9942688923248},
    };
    for (const auto &[k, value] : checks) EXPECT_NEAR(table[k], value, 1e-14 * value) << k;
    // Every entry: increasing, and near the Wilson-Hilferty approximation,
    // whose error shrinks with the degrees of freedom.
    const double z = 1.6448536269514722;
    for (int k = 1; k <= 200; ++k) {
        EXPECT_GT(table[k], table[k - 1]) << k;
        const double ratio = 2.0 / (9.0 * k);
        const double approximation = k * std::pow(1.0 - ratio + z * std::sqrt(ratio), 3.0);
        // The relative tolerance is 3 percent at k = 1 and 0.015 percent at k = 200.
        EXPECT_NEAR(table[k], approximation, 0.03 / k * table[k]) << k;
    }
}

} // namespace
