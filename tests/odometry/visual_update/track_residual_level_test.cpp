#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "odometry/visual_update/track_residual_level.hpp"

namespace {

using odometry::TrackResidualLevel;

TEST(TrackResidualLevel, BoundsByTheMeanOnceEnoughTracksWereApplied) {
    TrackResidualLevel level(3.0);
    for (int i = 0; i < 19; ++i) {
        level.add(i % 2 == 0 ? 0.1 : 0.3);
        EXPECT_LT(level.limit(), 0.0) << "after " << i + 1 << " tracks";
    }
    level.add(0.3);
    // Ten of each: the plain mean 0.2.
    EXPECT_NEAR(level.limit(), 3.0 * 0.2, 1e-12);
    // Not a number (a failed residual) does not move the level.
    level.add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_NEAR(level.limit(), 0.6, 1e-12);
}

TEST(TrackResidualLevel, StartsAgainAfterARunOfRefusals) {
    TrackResidualLevel level(3.0);
    for (int i = 0; i < 50; ++i) level.add(0.1);
    // Five refusals, then an applied track: the level stays.
    for (int i = 0; i < 5; ++i) level.refuse();
    level.add(0.1);
    EXPECT_NEAR(level.limit(), 0.3, 1e-12);
    // Six in a row (every track after a pose jump): no bound until the level
    // is learnt again, from the new residuals.
    for (int i = 0; i < 6; ++i) level.refuse();
    EXPECT_LT(level.limit(), 0.0);
    for (int i = 0; i < 20; ++i) level.add(2.0);
    EXPECT_NEAR(level.limit(), 6.0, 1e-12);
}

TEST(TrackResidualLevel, FollowsAChangedLevelAndCanBeSwitchedOff) {
    TrackResidualLevel level(3.0);
    for (int i = 0; i < 1000; ++i) level.add(0.1);
    // After the scene gets blurred, the bound rises to the new level within
    // a few windows instead of refusing every track for good.
    for (int i = 0; i < 1000; ++i) level.add(0.5);
    EXPECT_NEAR(level.limit(), 1.5, 0.01);
    for (const double factor : {0.0, -1.0}) {
        TrackResidualLevel off(factor);
        for (int i = 0; i < 100; ++i) off.add(0.1);
        EXPECT_LT(off.limit(), 0.0) << "factor " << factor;
    }
}

} // namespace
