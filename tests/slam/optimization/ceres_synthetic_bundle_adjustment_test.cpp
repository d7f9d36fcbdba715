// The Ceres problem on the shared synthetic bundle adjustment (10 key
// frames, 200 points, pixel noise and 2% gross outliers): it converges to
// the noise level.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "tests/support/synthetic_bundle_adjustment.hpp"

namespace {

TEST(CeresAdapter, SyntheticBundleAdjustmentConvergesToTheNoiseLevel) {
    test::SyntheticBundleAdjustment ba;
    ASSERT_EQ(ba.options().keyFrames, 10);
    ASSERT_EQ(ba.options().points, 200);
    const double startKeyFrames = ba.keyFramePositionError();
    const double startPoints = ba.pointError();
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    const std::vector<slam::ProblemAdapter::ResidualHandle> handles = ba.fill(*problem);
    EXPECT_EQ(problem->solve(50, 1e-4), slam::ProblemAdapter::SOLVE_IMPROVED);

    // Residuals are in noise deviations: for the inliers |r|^2 is chi-squared
    // with 2 degrees of freedom, whose median is 2 ln 2, so the median cost
    // (|r|^2 / 2) is ln 2.
    std::vector<double> costs;
    for (const auto handle : handles) costs.push_back(problem->residualBlockCost(handle));
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    EXPECT_NEAR(costs[costs.size() / 2], std::log(2.0), 0.2);
    EXPECT_LT(ba.keyFramePositionError(), 0.1 * startKeyFrames);
    EXPECT_LT(ba.pointError(), 0.3 * startPoints);
}

} // namespace
