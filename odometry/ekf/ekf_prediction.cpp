// The prediction step: the filter clock, the stationary-period transitions
// with their pseudo-measurements, and the hand-over to the inertial
// propagation.

#include <algorithm>
#include <array>
#include <cmath>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "util/error.hpp"

namespace odometry {

void EKFImplementation::predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) {
    if (hasNoTime) {
        // The first sample only starts the clock.
        setTime(t);
        return;
    }
    // Measured from the last accepted sample: a sample that does not move
    // time forward is dropped and must not become the reference, or the
    // interval after a time glitch would be integrated twice.
    const double dt = t - lastPropagationTime;
    if (!(dt > 0.0)) return;
    lastPropagationTime = t;
    relativeTime = t - timeOrigin;

    const auto &o = parameters->odometry;
    if (stationary) {
        // Refused at creation; checked again because the record is only
        // borrowed.
        TERVALO_CHECK(!o.stationaryAveraging || o.stationaryPropagation);
        if (!wasStationary) {
            updateZeroVelocity(o.imuZeroVelocityNoise);
            if (o.imuGyroBiasNoise > 0.0) updateGyroBias(gyro, o.imuGyroBiasNoise);
            normalizeQuaternions(false);
        }
        if (o.stationaryAveraging) {
            if (!wasStationary) {
                stationaryWeight = 0.0;
                stationaryAccSum.setZero();
                stationaryGyroSum.setZero();
            }
            stationaryWeight += dt;
            stationaryAccSum += dt * acc;
            stationaryGyroSum += dt * gyro;
            // Sums and weight decay alike, so their ratio stays a weighted mean.
            const double decay = std::exp(-o.gyroBiasDecayRate * dt);
            stationaryWeight *= decay;
            stationaryAccSum *= decay;
            stationaryGyroSum *= decay;
        }
    } else if (wasStationary && stationaryWeight > 0.0 && o.stationaryAveraging) {
        const double weight = stationaryWeight;
        updateStationaryAccelerometer(stationaryAccSum / weight, o.imuZeroVelocityNoise);
        if (o.imuGyroBiasNoise > 0.0) updateGyroBias(stationaryGyroSum / weight, o.imuGyroBiasNoise);
        updateZeroVelocity(o.imuZeroVelocityNoise);
        normalizeQuaternions(false);
    }
    wasStationary = stationary;
    inertial->propagate(dt, gyro, acc, stationary, state, covariance, layout);
}

void EKFImplementation::updateStationaryAccelerometer(const Eigen::Vector3d &meanAcc,
                                                      double variance) {
    // At rest the corrected accelerometer reads gravity seen from the IMU:
    // h(x) = BAA - BAT o acc - R(q) g_w = 0.
    const Eigen::Vector3d gravity(0.0, 0.0, -parameters->odometry.gravity);
    const Eigen::Vector4d q = state.segment<4>(layout.ori);
    std::array<Eigen::Matrix3d, 4> rotationDerivatives;
    const Eigen::Matrix3d rotation = util::quaternionRotationMatrix(q, &rotationDerivatives);

    Eigen::Vector3d scaledAcc = meanAcc;
    if (layout.bat >= 0) scaledAcc = state.segment<3>(layout.bat).cwiseProduct(meanAcc);
    const Eigen::Vector3d predicted = state.segment<3>(layout.baa) - scaledAcc - rotation * gravity;

    const int columns = 3 + std::max(layout.baa, layout.bat);
    jacobianScratch.setZero(3, columns);
    jacobianScratch.block<3, 3>(0, layout.baa).setIdentity();
    if (layout.bat >= 0) {
        jacobianScratch.block<3, 3>(0, layout.bat) = -Eigen::Matrix3d(meanAcc.asDiagonal());
    }
    for (int u = 0; u < 4; ++u) {
        jacobianScratch.block<3, 1>(0, layout.ori + u) = -(rotationDerivatives[u] * gravity);
    }
    noiseScratch.setIdentity(3, 3);
    noiseScratch *= noiseScaleSquared * variance;
    measurementScratch = -predicted;
    // The caller renormalises the quaternions right after.
    applyUpdate(jacobianScratch, noiseScratch, measurementScratch, true);
}

} // namespace odometry
