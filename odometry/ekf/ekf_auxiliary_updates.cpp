// Updates from sensors other than the camera (velocity, speed, position,
// altitude, orientation, heading), the zero-velocity and gyro-bias updates at
// rest, the start-up zero-velocity pseudo-update, and the re-anchoring of the
// trajectory at a given pose.
//
// Each update builds H with only the leading columns it needs (up to its last
// non-zero one), so updates of early blocks touch only the leading rows of P.

#include <algorithm>
#include <array>
#include <cmath>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "util/inertial_math.hpp"

namespace odometry {
namespace {

// Noise at which the heading update leaves the direction along the measured
// heading free: only the direction across it is measured.
constexpr double FREE_HEADING_VARIANCE = 100000.0;
// Horizontal norm below which a body vector has no usable heading.
constexpr double MIN_HEADING_NORM = 0.01;
// Speed below which the speed direction is undefined.
constexpr double MIN_SPEED = 1e-7;

// Applies the block `transform` at `start` of a block-diagonal map T to x and
// to both sides of P. The blocks of T commute, so they can go one at a time.
template <int Size>
void transformBlock(Eigen::VectorXd &x, Eigen::MatrixXd &P, int start,
                    const Eigen::Matrix<double, Size, Size> &transform) {
    x.segment<Size>(start) = transform * x.segment<Size>(start);
    P.middleRows<Size>(start) = transform * P.middleRows<Size>(start);
    P.middleCols<Size>(start) = P.middleCols<Size>(start) * transform.transpose();
}

} // namespace

void EKFImplementation::updateVelocity(const Eigen::Vector3d &velocity,
                                       const Eigen::Matrix3d &measurementCovariance) {
    jacobianScratch.setZero(3, layout.vel + 3);
    jacobianScratch.block<3, 3>(0, layout.vel).setIdentity();
    noiseScratch = noiseScaleSquared * measurementCovariance;
    measurementScratch = velocity;
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
}

void EKFImplementation::updateZeroVelocity(double variance) {
    zeroVelocitySeen = true;
    updateVelocity(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateGyroBias(const Eigen::Vector3d &gyroBias, double variance) {
    jacobianScratch.setZero(3, layout.bga + 3);
    jacobianScratch.block<3, 3>(0, layout.bga).setIdentity();
    noiseScratch.setIdentity(3, 3);
    noiseScratch *= noiseScaleSquared * variance;
    measurementScratch = gyroBias;
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
}

void EKFImplementation::updateInitialZeroVelocity() {
    if (zeroVelocitySeen) return;
    const auto &o = parameters->odometry;
    const double t = relativeTime;
    if (t > o.initialZeroVelocityDuration) return;
    if (o.initialZeroVelocityInterval > t - lastInitialZeroVelocityTime) return;
    lastInitialZeroVelocityTime = t;
    // The pseudo-measurement loosens as the run goes on.
    const double variance =
        o.initialZeroVelocityNoise * std::exp(2.0 * t / o.initialZeroVelocityTimeConstant);
    jacobianScratch.setZero(3, layout.vel + 3);
    jacobianScratch.block<3, 3>(0, layout.vel).setIdentity();
    noiseScratch.setIdentity(3, 3);
    noiseScratch *= noiseScaleSquared * variance;
    measurementScratch.setZero(3);
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
}

void EKFImplementation::updateSpeedNorm(int dimensions, double speed, double variance) {
    const Eigen::VectorXd velocity = state.segment(layout.vel, dimensions);
    const double norm = velocity.norm();
    if (!(norm > MIN_SPEED)) return;
    const int columns = layout.vel + dimensions;
    jacobianScratch.setZero(1, columns);
    jacobianScratch.block(0, layout.vel, 1, dimensions) = velocity.transpose() / norm;
    // Scalar innovation: no factorisation needed.
    hpScratch.noalias() = jacobianScratch * covariance.topRows(columns);
    const double predictedVariance = hpScratch.leftCols(columns).row(0).dot(jacobianScratch.row(0));
    const double denominator = predictedVariance + noiseScaleSquared * variance;
    const double innovation = speed - norm;
    // Same convention as the other updates: nothing unusable reaches the state.
    if (!std::isfinite(innovation) || !std::isfinite(denominator) || denominator == 0.0) return;
    state.noalias() += hpScratch.row(0).transpose() * (innovation / denominator);
    covariance.noalias() -= (hpScratch.transpose() / denominator) * hpScratch;
    normalizeQuaternionAt(layout.ori);
}

void EKFImplementation::updateSpeed(double speed, double variance) {
    updateSpeedNorm(3, speed, variance);
}

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
    updateSpeedNorm(2, speed, variance);
}

void EKFImplementation::updateVerticalVelocity(float verticalVelocity, double stdDev) {
    jacobianScratch.setZero(1, layout.vel + 3);
    jacobianScratch(0, layout.vel + 2) = 1.0;
    noiseScratch.setConstant(1, 1, noiseScaleSquared * stdDev * stdDev);
    measurementScratch.setConstant(1, static_cast<double>(verticalVelocity));
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
    symmetrizeCovariance();
}

void EKFImplementation::updatePosition(const Eigen::Vector3d &position,
                                       const Eigen::Matrix3d &measurementCovariance,
                                       int trailIndex) {
    const int index = trailPositionIndex(trailIndex);
    jacobianScratch.setZero(3, index + 3);
    jacobianScratch.block<3, 3>(0, index).setIdentity();
    noiseScratch = noiseScaleSquared * measurementCovariance;
    measurementScratch = position;
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
    symmetrizeCovariance();
}

void EKFImplementation::updatePositionIsotropic(const Eigen::Vector3d &position, double variance,
                                                int trailIndex) {
    updatePosition(position, variance * Eigen::Matrix3d::Identity(), trailIndex);
}

void EKFImplementation::updateHorizontalPosition(const Eigen::Vector2d &position,
                                                 const Eigen::Matrix2d &measurementCovariance,
                                                 int trailIndex) {
    const int index = trailPositionIndex(trailIndex);
    jacobianScratch.setZero(2, index + 2);
    jacobianScratch.block<2, 2>(0, index).setIdentity();
    noiseScratch = noiseScaleSquared * measurementCovariance;
    measurementScratch = position;
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
    symmetrizeCovariance();
}

void EKFImplementation::updateAltitude(float altitude, double stdDev, int trailIndex) {
    const int index = trailPositionIndex(trailIndex);
    jacobianScratch.setZero(1, index + 3);
    jacobianScratch(0, index + 2) = 1.0;
    noiseScratch.setConstant(1, 1, noiseScaleSquared * stdDev * stdDev);
    measurementScratch.setConstant(1, static_cast<double>(altitude));
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
    symmetrizeCovariance();
}

void EKFImplementation::updateOrientation(const Eigen::Vector4d &quaternion, double variance,
                                          int trailIndex) {
    const int index = trailOrientationIndex(trailIndex);
    jacobianScratch.setZero(4, index + 4);
    jacobianScratch.block<4, 4>(0, index).setIdentity();
    noiseScratch.setIdentity(4, 4);
    noiseScratch *= noiseScaleSquared * variance;
    // The sign is chosen against the current orientation, whatever pose is
    // measured (the trail poses are close to it).
    measurementScratch = alignedQuaternion(quaternion, -1);
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateHeadingDirection(double headingDegrees,
                                               const Eigen::Vector3d &bodyVector, double variance,
                                               int trailIndex, double gateScale,
                                               bool withMagnetometerBias) {
    const Eigen::Vector4d q = getTrailOrientation(trailIndex);
    const int orientationIndex = trailOrientationIndex(trailIndex);
    const int biasIndex = withMagnetometerBias ? layout.bma : -1;

    // The horizontal world direction of the body vector: the first two
    // components of R(q)^T v.
    std::array<Eigen::Matrix3d, 4> rotationDerivatives;
    const Eigen::Matrix3d rotation = util::quaternionRotationMatrix(q, &rotationDerivatives);
    const Eigen::Matrix<double, 2, 3> horizontalRows = rotation.leftCols<2>().transpose();
    const Eigen::Vector2d horizontal = horizontalRows * bodyVector;
    const double norm = horizontal.norm();
    if (!(norm >= MIN_HEADING_NORM)) return;
    const Eigen::Vector2d predicted = horizontal / norm;
    // Derivative of the normalisation u = w / |w|.
    const Eigen::Matrix2d normalization =
        (Eigen::Matrix2d::Identity() - predicted * predicted.transpose()) / norm;

    jacobianScratch.setZero(2, std::max(orientationIndex + 4, biasIndex + 3));
    for (int j = 0; j < 4; ++j) {
        const Eigen::Vector2d derivative =
            rotationDerivatives[j].leftCols<2>().transpose() * bodyVector;
        jacobianScratch.block<2, 1>(0, orientationIndex + j) = normalization * derivative;
    }
    if (biasIndex >= 0) {
        // The body vector is a reading minus the bias.
        jacobianScratch.block<2, 3>(0, biasIndex) = -normalization * horizontalRows;
    }

    const double yaw = util::headingToEnuYaw(headingDegrees);
    const Eigen::Vector2d measured(std::cos(yaw), std::sin(yaw));
    const Eigen::Vector2d across(-std::sin(yaw), std::cos(yaw));
    // More than 90 degrees apart: the linearisation would be meaningless.
    if (measured.dot(predicted) < 0.0) return;

    noiseScratch = noiseScaleSquared * (FREE_HEADING_VARIANCE * measured * measured.transpose() +
                                        variance * across * across.transpose());
    measurementScratch = measured - predicted;
    if (gateScale > 0.0) {
        scratchB = gateScale * noiseScratch;
        if (testChiSquared(measurementScratch, jacobianScratch, scratchB) ==
            GATE_REJECTED_CHI_SQUARED) {
            return;
        }
    }
    updateWithResidual(measurementScratch, jacobianScratch, noiseScratch);
}

void EKFImplementation::updateMagnetometerHeading(const Eigen::Vector3d &magnetometer,
                                                  double headingDegrees, double variance,
                                                  int trailIndex) {
    const Eigen::Vector3d bodyVector = magnetometer - getBma();
    updateHeadingDirection(headingDegrees, bodyVector, variance, trailIndex, -1.0, layout.bma >= 0);
}

void EKFImplementation::updateHeading(float headingDegrees, double variance, int trailIndex) {
    updateHeadingDirection(static_cast<double>(headingDegrees), parameters->imuForward, variance,
                           trailIndex, -1.0, false);
}

void EKFImplementation::setPosition(const Eigen::Vector3d &position) {
    const Eigen::Vector3d shift = position - state.segment<3>(layout.pos);
    state.segment<3>(layout.pos) += shift;
    for (int i = 0; i < camPoseCount; ++i) state.segment<3>(trailPositionIndex(i)) += shift;
}

void EKFImplementation::setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &quaternion,
                                int trailIndex) {
    const Eigen::Vector4d anchorOrientation = getTrailOrientation(trailIndex);
    const Eigen::Vector3d anchorPosition = getTrailPosition(trailIndex);
    // The rotation that turns the anchor's orientation into the given one;
    // every orientation is multiplied by it on the right, every position and
    // the velocity are rotated by its world-frame counterpart.
    const Eigen::Vector4d delta =
        util::quaternionLeftMatrix(util::quaternionConjugate(anchorOrientation)) * quaternion;
    const Eigen::Matrix3d vectorTransform = util::quaternionRotationMatrix(delta).transpose();
    const Eigen::Matrix4d quaternionTransform = util::quaternionRightMatrix(delta);

    // x = T x and P = T P T^T with T block-diagonal (identity on the biases,
    // calibration blocks and points), applied block by block.
    transformBlock(state, covariance, layout.pos, vectorTransform);
    transformBlock(state, covariance, layout.vel, vectorTransform);
    transformBlock(state, covariance, layout.ori, quaternionTransform);
    for (int i = 0; i < camPoseCount; ++i) {
        transformBlock(state, covariance, trailPositionIndex(i), vectorTransform);
        transformBlock(state, covariance, trailOrientationIndex(i), quaternionTransform);
    }

    // Then translate so that the anchor lands on the given position.
    const Eigen::Vector3d shift = position - vectorTransform * anchorPosition;
    setPosition(state.segment<3>(layout.pos) + shift);
}

} // namespace odometry
