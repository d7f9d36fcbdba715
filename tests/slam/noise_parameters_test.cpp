// The residual weights of the SLAM optimisation problems from the settings.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "least_squares/problem/noise_parameters.hpp"

namespace {

// Flattens the parameters into a vector so that the tests can compare all fifteen in a loop. The
// order is a contract with those loops: messages and branches use the position counted from 1, so
// 2 is visualSigma, and 10 and 11 are biasPriorWeight2 before biasPriorWeight1. Inserting a field
// in the middle shifts the expected table and the field numbers in the scaling test.
std::vector<float> fields(const slam::NoiseParameters &noise) {
    return {noise.huberThreshold,      noise.visualSigma,         noise.gravityNorm,
            noise.imuMinSigmaWeight,   noise.imuNoiseWeight1,     noise.imuNoiseWeight2,
            noise.biasWalkSigma1,      noise.biasWalkSigma2,      noise.velocityPriorWeight,
            noise.biasPriorWeight2,    noise.biasPriorWeight1,    noise.gaugeFixWeight,
            noise.gravityPriorWeight,  noise.intrinsicsPriorWeight, noise.velocityOnlyPriorWeight};
}

TEST(NoiseParameters, DefaultsWithScale109_914) {
    const slam::NoiseParameters noise = slam::NoiseParameters::fromParameters(odometry::Parameters{});
    // The default settings give the noise scale s = 0.012 / (0.05 * 0.0021835...).
    const double s = 109.914;
    // Weights divide by s while the two bias walks multiply by it. For example, field 5 is 1 /
    // (109.914 * 0.003) = 3.0327.
    const std::vector<double> expected = {
        1.5,       0.012,     9.819,        10000.0 / (s * 0.00017), 1.0 / (s * 0.003),
        1.0 / (s * 0.00017),  s * 1e-6,     s * 5e-7,                0.0909804,
        0.000909804, 90.9804,   143.853,      0.143853,                1000.0,
        1.0 / (s * 1e-9)};
    const std::vector<float> actual = fields(noise);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The tolerance is relative because the values run from about 5e-5 to 9e6. It also covers
        // s being given to six digits only.
        EXPECT_NEAR(actual[i], expected[i], std::abs(expected[i]) * 2e-5) << "field " << i + 1;
    }
    // The figures as quoted.
    EXPECT_NEAR(noise.imuNoiseWeight1, 3.0327, 1e-4);
    EXPECT_NEAR(noise.imuNoiseWeight2, 53.518, 1e-3);
    EXPECT_NEAR(noise.imuMinSigmaWeight, 5.352e5, 100.0);
    EXPECT_NEAR(noise.velocityOnlyPriorWeight, 9.098e6, 1e3);
}

TEST(NoiseParameters, OnlyTheScaledFieldsFollowTheSlamVisualNoise) {
    odometry::Parameters parameters;
    const std::vector<float> before = fields(slam::NoiseParameters::fromParameters(parameters));
    // Twice the default of 0.012, so s doubles too: the bias walks double and the inverse weights
    // halve.
    parameters.slam.slamReprojectionNoise = 0.024f;
    const std::vector<float> after = fields(slam::NoiseParameters::fromParameters(parameters));
    for (std::size_t i = 0; i < before.size(); ++i) {
        const int field = static_cast<int>(i) + 1;
        // The Huber threshold, the gravity norm and the intrinsics prior do not depend on s, hence
        // the exact comparison.
        if (field == 1 || field == 3 || field == 14) {
            EXPECT_EQ(after[i], before[i]) << "field " << field;
        } else if (field == 7 || field == 8) {
            // The bias random walks are scaled, not inverted.
            EXPECT_NEAR(after[i], 2.0f * before[i], 1e-5f * before[i]) << "field " << field;
        } else if (field != 2) {
            EXPECT_NEAR(after[i], 0.5f * before[i], 1e-5f * before[i]) << "field " << field;
        }
    }
    // Field 2 is the setting itself, passed through unscaled, so the loop leaves it out.
    EXPECT_EQ(after[1], 0.024f);
}

TEST(NoiseParameters, ZeroSettingGivesAnInfiniteWeight) {
    odometry::Parameters parameters;
    parameters.odometry.initialVelocityVariance = 0.0;
    parameters.slam.slamPriorNoiseScale = 0.0f;
    const slam::NoiseParameters noise = slam::NoiseParameters::fromParameters(parameters);
    // Zero settings are neither rejected nor clamped; the float division yields infinity, which
    // then reaches the problem as a weight.
    EXPECT_TRUE(std::isinf(noise.velocityPriorWeight));
    EXPECT_TRUE(std::isinf(noise.gaugeFixWeight));
    // Neither of the two zeroed settings is a divisor of this weight.
    EXPECT_TRUE(std::isfinite(noise.gravityPriorWeight));
}

TEST(NoiseParameters, VelocityAndBiasPriors) {
    slam::NoiseParameters noise;
    noise.velocityPriorWeight = 1.0f;
    noise.biasPriorWeight1 = 2.0f;
    noise.biasPriorWeight2 = 3.0f;
    noise.velocityOnlyPriorWeight = 4.0f;
    using Vector9 = Eigen::Matrix<float, 9, 1>;
    using Matrix9 = Eigen::Matrix<float, 9, 9>;
    EXPECT_EQ(slam::NoiseParameters::zeroPriorMean9(), Vector9::Zero());

    Vector9 diagonal;
    // Three entries per block, in the order velocity, biasPriorWeight1, biasPriorWeight2.
    diagonal << 1, 1, 1, 2, 2, 2, 3, 3, 3;
    EXPECT_EQ(noise.makeBlockDiagonal9(), Matrix9(diagonal.asDiagonal()));
    // The velocity-only form takes its own weight, 4 rather than 1, and leaves both bias blocks
    // without any constraint.
    diagonal << 4, 4, 4, 0, 0, 0, 0, 0, 0;
    EXPECT_EQ(noise.makeFirstBlockDiagonal9(), Matrix9(diagonal.asDiagonal()));
}

} // namespace
