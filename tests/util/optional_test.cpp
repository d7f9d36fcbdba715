#include <gtest/gtest.h>

#include <optional>

#include <Eigen/Core>

#include "util/optional.hpp"

namespace {

// `x = {}` must clear, as with std::optional, for scalars too: a value
// assignment that won here would leave a present zero behind.
TEST(Optional, EmptyBracesClearAndValuesSet) {
    Optional<double> number = 2.5;
    number = {};
    EXPECT_FALSE(number.has_value());
    EXPECT_EQ(number.value, 0.0);
    number = 1; // converted from int
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(*number, 1.0);
    number = std::nullopt;
    EXPECT_FALSE(number);

    Optional<int> count = 3;
    count = {};
    EXPECT_FALSE(count.has_value());
    Optional<bool> flag = true;
    flag = {};
    EXPECT_FALSE(flag.has_value());
    flag = false;
    EXPECT_TRUE(flag.has_value());
    EXPECT_FALSE(*flag);

    // A class value: expressions convert on assignment, braces clear.
    Optional<Eigen::Vector3d> point;
    const Eigen::Vector3d a(1, 2, 3);
    point = a + a;
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(*point, Eigen::Vector3d(2, 4, 6));
    point = {};
    EXPECT_FALSE(point.has_value());

    // Copying an Optional copies presence, not a present wrapper of it.
    Optional<bool> absent;
    flag = true;
    flag = absent;
    EXPECT_FALSE(flag.has_value());
}

} // namespace
