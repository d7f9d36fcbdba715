#include <gtest/gtest.h>

#include "odometry/ekf/ekf_update_uncertainty.hpp"

namespace {

using odometry::EkfUpdateUncertainty;

TEST(EkfUpdateUncertainty, BaseWhenSpacedInflatedWhenCloser) {
    const auto uncertainty = EkfUpdateUncertainty::create(1.0, 0.2);
    struct Call {
        double t;
        double expected;
    };
    const Call calls[] = {
        {0.0, 0.2},          // the first call sees an infinite spacing
        {1.0, 0.2},          // exactly one interval later
        {1.5, 0.4},          // half an interval: twice the variance
        {1.75, 0.8},
        {3.0, 0.2},
        {3.0, 0.2 * 1e5},    // same time: the spacing floor of 1e-5 s
        {2.0, 0.2 * 1e5},    // earlier time: floored as well ...
        {2.5, 0.4},          // ... and it became the last time
    };
    for (const Call &call : calls) {
        EXPECT_DOUBLE_EQ(uncertainty->computeVariance(call.t), call.expected) << "t = " << call.t;
    }
}

TEST(EkfUpdateUncertainty, IntervalOfTwoSeconds) {
    const auto uncertainty = EkfUpdateUncertainty::create(2.0, 3.0);
    EXPECT_DOUBLE_EQ(uncertainty->computeVariance(10.0), 3.0);
    EXPECT_DOUBLE_EQ(uncertainty->computeVariance(10.5), 3.0 * 2.0 / 0.5);
    EXPECT_DOUBLE_EQ(uncertainty->computeVariance(12.5), 3.0);
    // Instances keep their own last time.
    const auto other = EkfUpdateUncertainty::create(2.0, 3.0);
    EXPECT_DOUBLE_EQ(other->computeVariance(12.6), 3.0);
}

} // namespace
