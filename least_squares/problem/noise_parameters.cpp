#include "least_squares/problem/noise_parameters.hpp"

#include <algorithm>

#include "config/parameters.hpp"

namespace slam {
namespace {

// Relates the SLAM reprojection noise (in normalized coordinates) to the
// odometry's pixel noise.
constexpr double NOISE_SCALE_CONSTANT = 0.0021835300140082836;

} // namespace

NoiseParameters NoiseParameters::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersOdometry &o = parameters.odometry;
    const odometry::ParametersSlam &slam = parameters.slam;
    // The settings behind each weight (the IMU noise and bias settings of the
    // inertial filter; the priors of its initial state; and the two priors
    // that no other component reads, velocity-only and intrinsics).
    const double sigma1 = o.accNoiseStd;
    const double sigma2 = o.gyroNoiseStd;
    const double beta1 = o.accBiasRandomWalk;
    const double beta2 = o.gyroBiasRandomWalk;
    const double velocityPrior = o.initialVelocityVariance;
    const double biasPrior1 = o.initialGyroBiasVariance;
    const double biasPrior2 = o.initialAccBiasVariance;
    const double gravityPrior = o.aftWeightBase;
    const double velocityOnlyPrior = o.vpsValue11;
    const float gaugeFixDivisor = slam.slamPriorNoiseScale;
    const float intrinsicsPrior = parameters.tracker.trackerValueH;

    NoiseParameters noise;
    noise.huberThreshold = slam.slamHuberThreshold;
    noise.visualSigma = slam.slamReprojectionNoise;
    noise.gravityNorm = static_cast<float>(o.gravity);

    const double s = static_cast<float>(static_cast<double>(noise.visualSigma) /
                                        (o.stackedVisualNoisePixels * NOISE_SCALE_CONSTANT));
    const auto weight = [](double value) { return static_cast<float>(value); };

    noise.imuNoiseWeight1 = weight(1.0 / (s * sigma1));
    noise.imuNoiseWeight2 = weight(1.0 / (s * sigma2));
    const float minSigma = static_cast<float>(s * std::min(sigma1, sigma2));
    noise.imuMinSigmaWeight = weight(10000.0 / minSigma);
    noise.biasWalkSigma1 = weight(s * beta1);
    noise.biasWalkSigma2 = weight(s * beta2);
    noise.velocityPriorWeight = weight(1.0 / (s * velocityPrior));
    noise.biasPriorWeight1 = weight(1.0 / (s * biasPrior1));
    noise.biasPriorWeight2 = weight(1.0 / (s * biasPrior2 * 1000.0));
    noise.gravityPriorWeight = weight(0.5 / (s * gravityPrior));
    noise.gaugeFixWeight = noise.gravityPriorWeight / gaugeFixDivisor;
    noise.velocityOnlyPriorWeight = weight(1.0 / (s * velocityOnlyPrior));
    noise.intrinsicsPriorWeight = weight(1.0 / intrinsicsPrior);
    return noise;
}

} // namespace slam
