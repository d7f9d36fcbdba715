#ifndef TERVALO_SLAM_NOISE_PARAMETERS_HPP
#define TERVALO_SLAM_NOISE_PARAMETERS_HPP

// slam::NoiseParameters: the residual weights that every SLAM optimisation
// problem carries (the reprojection robust-loss threshold, the IMU factor
// weights, the priors on velocity and biases, gravity and intrinsics). Built
// once from the settings and copied by value into each consumer at
// construction; a plain value of fifteen floats, safe to read from any thread.

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace slam {

struct NoiseParameters {
    float huberThreshold = 1.5f;
    float visualSigma = 0.01f;
    float gravityNorm = 0.0f;
    // The IMU factor's position, velocity and rotation residual weights.
    float imuMinSigmaWeight = 0.0f;
    float imuNoiseWeight1 = 0.0f;
    float imuNoiseWeight2 = 0.0f;
    // Bias random walks, not inverted.
    float biasWalkSigma1 = 0.0f;
    float biasWalkSigma2 = 0.0f;
    // Velocity-and-biases prior: velocity, gyroscope bias, accelerometer bias.
    float velocityPriorWeight = 0.0f;
    float biasPriorWeight2 = 0.0f;
    float biasPriorWeight1 = 0.0f;
    float gaugeFixWeight = 0.0f;
    float gravityPriorWeight = 0.0f;
    float intrinsicsPriorWeight = 0.0f;
    float velocityOnlyPriorWeight = 0.0f;

    using Vector9 = Eigen::Matrix<float, 9, 1>;
    using Matrix9 = Eigen::Matrix<float, 9, 9>;

    // The inertial and prior standard deviations (all but the intrinsics
    // prior's) are scaled by s = SLAM visual noise / (odometry visual noise x
    // 0.0021835300140082836), about 109.914 with the defaults. Zero settings
    // in a denominator give infinite weights.
    static NoiseParameters fromParameters(const odometry::Parameters &parameters);

    // The mean of the velocity-and-biases prior.
    static Vector9 zeroPriorMean9();
    // Square-root information of the velocity-and-biases prior:
    // diag(velocity x3, gyroscope bias x3, accelerometer bias x3).
    Matrix9 makeBlockDiagonal9() const;
    // The same prior on the velocity alone.
    Matrix9 makeFirstBlockDiagonal9() const;
};

} // namespace slam

#endif
