// The robust losses of the own solver and their use by the reprojection
// visitors: costs, the outer branch at s = d^2, the correction factors, and
// the trivial loss for thresholds that are not positive.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "least_squares/factors/evaluate_block.hpp"
#include "least_squares/factors/reprojection_factors.hpp"
#include "least_squares/solver_interfaces/robust_loss.hpp"
#include "solver_fixtures.hpp"

namespace {

// Runs the same figures for one scalar type. They are compared exactly wherever the results are
// representable in float as well, so only the square root of 0.5 needs a tolerance. The first
// argument is the squared residual norm s, not the norm itself.
template <class T>
void checkHuberFigures() {
    // d = 1: inside, at the border (outer branch), outside.
    const aft::RobustLossResult<T> inside = aft::huberLoss<T>(T(0.25), true, T(1));
    // Inside the threshold the cost is s / 2, here 0.25 / 2, and the correction is the identity.
    EXPECT_EQ(T(0.125), inside.cost);
    EXPECT_EQ(T(1), inside.residualScaling);
    EXPECT_EQ(T(1), inside.sqrtRho1);
    EXPECT_EQ(T(0), inside.alphaSqNorm);

    const aft::RobustLossResult<T> border = aft::huberLoss<T>(T(1), true, T(1));
    EXPECT_EQ(T(0.5), border.cost);
    EXPECT_EQ(T(1), border.sqrtRho1);

    const aft::RobustLossResult<T> outlier = aft::huberLoss<T>(T(4), true, T(1));
    // Outside, the cost is d * sqrt(s) - d^2 / 2 = 1 * 2 - 0.5 = 1.5, where the plain half square
    // would give 2.
    EXPECT_EQ(T(1.5), outlier.cost);
    EXPECT_NEAR(std::sqrt(0.5), double(outlier.sqrtRho1), 1e-7);
    // With alpha zero the residual and the Jacobian take the same factor, sqrt(d / sqrt(s)) =
    // sqrt(1 / 2).
    EXPECT_EQ(outlier.sqrtRho1, outlier.residualScaling);
    EXPECT_EQ(T(0), outlier.alphaSqNorm);

    // Without correction only the cost.
    const aft::RobustLossResult<T> costOnly = aft::huberLoss<T>(T(4), false, T(1));
    EXPECT_EQ(T(1.5), costOnly.cost);
    // The factors stay zero when no correction is asked for, so a caller must not scale by them.
    EXPECT_EQ(T(0), costOnly.sqrtRho1);

    const aft::RobustLossResult<T> trivial = aft::trivialLoss<T>(T(0), true);
    EXPECT_EQ(T(0), trivial.cost);
    EXPECT_EQ(T(1), trivial.sqrtRho1);
    EXPECT_EQ(T(1), trivial.residualScaling);
    EXPECT_EQ(T(3), aft::trivialLoss<T>(T(6), false).cost);
}

TEST(AftRobustLoss, HuberLossCostsAndFactorsInBothPrecisions) {
    checkHuberFigures<double>();
    checkHuberFigures<float>();
}

TEST(AftRobustLoss, HuberLossCorrectionWithPositiveCurvature) {
    // rho'' > 0 (no loss of this solver has it): the rank-one correction.
    const aft::RobustLossResult<double> r = aft::robustLossCorrection<double>(1.0, 2.0, 1.0, 0.1);
    // The squared norm is 2, rho' is 1 and rho'' is 0.1, so the root is that of 1 + 2 * 2 * 0.1 /
    // 1 = 1.4. Alpha is about -0.183, the residual factor about 0.845 and alphaSqNorm about
    // -0.092.
    const double alpha = 1.0 - std::sqrt(1.4);
    EXPECT_DOUBLE_EQ(1.0 / (1.0 - alpha), r.residualScaling);
    EXPECT_DOUBLE_EQ(alpha / 2.0, r.alphaSqNorm);
    const aft::RobustLossResult<float> f = aft::robustLossCorrection<float>(1.0f, 2.0f, 1.0f, 0.1f);
    EXPECT_NEAR(r.residualScaling, f.residualScaling, 1e-6);
    EXPECT_NEAR(r.alphaSqNorm, f.alphaSqNorm, 1e-7);
}

// A kind-0 block whose point projects to the centre, observed at (-e, 0)
// with the identity weight: its squared residual norm is exactly e^2.
struct CentredReprojection {
    explicit CentredReprojection(float error) {
        record.observation = Eigen::Vector2f(-error, 0.0f);
        // Coefficients are in the order x, y, z, w, so the one comes last.
        const Eigen::Vector4d identity(0, 0, 0, 1);
        blocks.add(Eigen::Vector3d::Zero(), false, false);
        blocks.add(identity, true, false);
        blocks.add(Eigen::Vector3d(0.0, 0.0, 2.0), false, false);
        blocks.add(Eigen::Vector3d::Zero(), false, false);
        blocks.add(identity, true, false);
    }

    // A null callback asks for the cost alone. The threshold is the only noise parameter changed
    // from its default.
    template <class T>
    T visit(float threshold, test::RecordingCallback<T> *callback) const {
        slam::NoiseParameters noise;
        noise.huberThreshold = threshold;
        const auto pointers = blocks.pointers();
        return aft::evaluateBlock<aft::ReprojectionError, T>(record, 0, blocks.state, pointers.data(), 5,
                                                             noise, callback);
    }

    slam::ProblemAdapter::ResidualBlock::ReprojectionError record;
    test::ProblemBlocks blocks;
};

TEST(AftRobustLoss, HuberLossReprojectionVisitorsScaleOutliers) {
    struct Row {
        float error; // s = error^2
        double cost;
        double scaling;
    };
    // The squared norms are 0.25, 1 and 4, one for each region of the loss with threshold 1.
    for (const Row row : {Row{0.5f, 0.125, 1.0}, Row{1.0f, 0.5, 1.0}, Row{2.0f, 1.5, std::sqrt(0.5)}}) {
        SCOPED_TRACE(row.error);
        const CentredReprojection block(row.error);
        test::RecordingCallback<double> plain;
        const double unscaledCost = block.visit<double>(0.0f, &plain); // trivial loss
        test::RecordingCallback<double> robust;
        EXPECT_DOUBLE_EQ(row.cost, block.visit<double>(1.0f, &robust));
        EXPECT_DOUBLE_EQ(row.cost, block.visit<double>(1.0f, nullptr));
        EXPECT_FLOAT_EQ(float(row.cost), block.visit<float>(1.0f, nullptr));
        EXPECT_DOUBLE_EQ(row.error * row.error / 2.0, unscaledCost);
        ASSERT_EQ(plain.calls.size(), robust.calls.size());
        for (std::size_t i = 0; i < plain.calls.size(); ++i) {
            // The residual and the Jacobians must shrink by one common factor, as alpha is zero
            // for this loss. The calls are compared pairwise, so both runs must report in the same
            // order.
            EXPECT_TRUE(robust.calls[i].data.isApprox(row.scaling * plain.calls[i].data, 1e-15)) << i;
        }
    }
}

TEST(AftRobustLoss, HuberLossThresholdsNotAboveZeroSelectTheTrivialLoss) {
    const CentredReprojection block(2.0f);
    // NaN compares false with everything, so a selection that asks whether the threshold is at
    // most zero would send it to the Huber branch.
    for (const float threshold : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(threshold);
        test::RecordingCallback<double> callback;
        EXPECT_DOUBLE_EQ(2.0, block.visit<double>(threshold, &callback));
        EXPECT_DOUBLE_EQ(2.0, callback.calls[0].data(0, 0)); // the residual e, unscaled
    }
}

} // namespace
