#ifndef TERVALO_LEAST_SQUARES_PROBLEM_NOISE_PARAMETERS_HPP
#define TERVALO_LEAST_SQUARES_PROBLEM_NOISE_PARAMETERS_HPP

// slam::NoiseParameters: the residual weights shared by every SLAM
// optimisation problem (robust-loss threshold, inertial factor weights, prior
// weights). Fifteen floats of plain data, filled once from the settings and
// copied by value into each problem that needs them; nothing changes a copy
// afterwards, so any thread may read its own copy.

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace slam {

struct NoiseParameters {
    // Huber threshold of the reprojection residuals, in pixel deviations.
    float huberThreshold = 1.5f;
    float visualSigma = 0.01f;
    // Gravity magnitude, m/s^2.
    float gravityNorm = 0.0f;
    // IMU factor: position weight (divided by the factor's dt), velocity
    // weight and rotation weight (divided by dt).
    float imuMinSigmaWeight = 0.0f;
    float imuNoiseWeight1 = 0.0f;
    float imuNoiseWeight2 = 0.0f;
    // IMU factor: accelerometer and gyroscope bias change allowed between two
    // key frames (standard deviations, not inverted).
    float biasWalkSigma1 = 0.0f;
    float biasWalkSigma2 = 0.0f;
    // Velocity-and-biases prior weights: velocity, accelerometer bias
    // (biasPriorWeight2), gyroscope bias (biasPriorWeight1).
    float velocityPriorWeight = 0.0f;
    float biasPriorWeight2 = 0.0f;
    float biasPriorWeight1 = 0.0f;
    float gaugeFixWeight = 0.0f;
    float gravityPriorWeight = 0.0f;
    float intrinsicsPriorWeight = 0.0f;
    float velocityOnlyPriorWeight = 0.0f;

    // The inertial and prior standard deviations (all but the intrinsics
    // prior's) are scaled by s = SLAM visual noise / (odometry visual noise x
    // 0.0021835300140082836), about 109.914 with the defaults. Zero settings
    // in a denominator give infinite weights.
    static NoiseParameters fromParameters(const odometry::Parameters &parameters);

    // Mean of the velocity-and-biases prior: zero.
    static Eigen::Matrix<float, 9, 1> zeroPriorMean9() { return Eigen::Matrix<float, 9, 1>::Zero(); }

    // Square-root information of the velocity-and-biases prior (velocity,
    // gyroscope bias, accelerometer bias on the diagonal).
    Eigen::Matrix<float, 9, 9> makeBlockDiagonal9() const {
        Eigen::Matrix<float, 9, 9> weight = Eigen::Matrix<float, 9, 9>::Zero();
        for (int i = 0; i < 3; ++i) {
            weight(i, i) = velocityPriorWeight;
            weight(3 + i, 3 + i) = biasPriorWeight1;
            weight(6 + i, 6 + i) = biasPriorWeight2;
        }
        return weight;
    }

    // The same prior on the velocity alone.
    Eigen::Matrix<float, 9, 9> makeFirstBlockDiagonal9() const {
        Eigen::Matrix<float, 9, 9> weight = Eigen::Matrix<float, 9, 9>::Zero();
        for (int i = 0; i < 3; ++i) weight(i, i) = velocityOnlyPriorWeight;
        return weight;
    }
};

} // namespace slam

#endif
