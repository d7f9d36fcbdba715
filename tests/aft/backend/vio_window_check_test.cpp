// The plausibility check the AFT VIO applies to each solved window.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aft/backend/vio_window_check.hpp"
#include "tests/aft/culling/aft_chain_map.hpp"

namespace {

// With the default outlier threshold 2 the bound is 4 per observation. A
// sound window ends far below it (about 1e-3 on the synthetic walks); one
// that ran away ended at 1 to 1000.
TEST(AftVioWindowCheck, CostPerObservationAgainstTheOutlierBound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double cost;
        int observations;
        bool plausible;
    };
    const Case cases[] = {
        {3.0, 3000, true},    // a sound window
        {4000.0, 1000, true}, // exactly at the bound
        {4004.0, 1000, false},
        {7405.0, 2150, true}, // 3.4 per observation: still below
        {15029.0, 395, false},
        {nan, 3000, false},
        {inf, 3000, false},
        {-inf, 3000, false},
        // Unknown cost, or an adjustment that judged nothing: nothing to say.
        {-1.0, 3000, true},
        {1e9, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cost << " over " << c.observations);
        EXPECT_EQ(aft::plausibleVioWindowCost(c.cost, c.observations, 2.0f), c.plausible);
    }
    // The bound follows the threshold.
    EXPECT_TRUE(aft::plausibleVioWindowCost(15029.0, 395, 7.0f));
}

TEST(AftVioWindowCheck, KeyFrameStateMustBeFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::unique_ptr<slam::Map> map = test::makeAftChainMap(3, 3);
    EXPECT_TRUE(aft::finiteKeyFrameState(*map, map->keyFrame(2, false)));

    map->keyFrameImuState(2).velocityAndBiases(1) = nan;
    EXPECT_FALSE(aft::finiteKeyFrameState(*map, map->keyFrame(2, false)));

    slam::KeyFrame &first = map->keyFrame(0, false);
    first.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(0.0, nan, 0.0), first.pose.rotation());
    EXPECT_FALSE(aft::finiteKeyFrameState(*map, first));
    EXPECT_TRUE(aft::finiteKeyFrameState(*map, map->keyFrame(1, false)));
}

} // namespace
