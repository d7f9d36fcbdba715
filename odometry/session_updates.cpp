// The EKF session's measurements of past instants: external pose results,
// calibrated altitudes and VPS samples, each applied at the trail pose
// nearest to its time.

#include <cmath>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_update_uncertainty.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/session_implementation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

// Calibrated altitudes apply at a trail pose at most this far in time.
constexpr double ALTITUDE_MAX_TIME_DIFFERENCE = 1.0;

using Times = DebugPublisher::UpdateTimes;

} // namespace

// Places one external pose result on the trail pose nearest its time. The steps that replace the
// pose run before the measurement updates, so an update in the same result corrects the replaced
// pose, not the old one.
void SessionImplementation::applyExternalPoseStateResult(const ExternalPoseState::Result &r) {
    const auto [found, nearest] = vio->findNearestPose(r.time, 0.0);
    // With no pose found, the result still applies at trail index 0; it is not dropped as an
    // altitude sample is.
    const int index = found ? nearest : 0;
    bool poseReset = false;
    if (r.initialPosition.present) {
        ekf->setPose(r.initialPosition.value, ekf->getTrailOrientation(index), index);
        poseReset = true;
    }
    if (r.initialHorizontalPosition.present) {
        Eigen::Vector3d position = ekf->getPosition();
        position.head<2>() = r.initialHorizontalPosition.value;
        ekf->setPose(position, ekf->getTrailOrientation(index), index);
        poseReset = true;
    }
    if (r.headingCorrection.present) {
        const double a = r.headingCorrection.value;
        // The turn is multiplied on the right, so it acts before the stored rotation: with a =
        // pi/2, the vector (1, 0, 0) first becomes (0, 1, 0) and is then rotated by the trail
        // orientation.
        const Eigen::Matrix3d rotation =
            util::quaternionRotationMatrix(ekf->getTrailOrientation(index)) *
            Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // Writing the trail position back unchanged makes this a change of orientation alone.
        ekf->setPose(ekf->getTrailPosition(index),
                     util::quaternionToWxyz(Eigen::Quaterniond(rotation)), index);
        poseReset = true;
    }
    // Comes after the heading correction, so when a result has both, this orientation replaces the
    // corrected one.
    if (r.initialOrientation.present) {
        ekf->setPose(ekf->getTrailPosition(index), r.initialOrientation.value, index);
        poseReset = true;
    }
    if (r.positionUpdate.present) {
        const ExternalPoseState::PositionUpdate &u = r.positionUpdate.value;
        // Height is left out only for a position-only input with the setting on; the covariance is
        // then cut to its x-y block to match.
        if (u.positionOnly && parameters->odometry.globalPositionHorizontalOnly) {
            ekf->updateHorizontalPosition(u.position.head<2>(),
                                          u.covariance.topLeftCorner<2, 2>(), index);
        } else {
            ekf->updatePosition(u.position, u.covariance, index);
        }
        publishUpdateTime(&Times::position, r.time);
    }
    if (r.altitudeUpdate.present) {
        ekf->updateAltitude(static_cast<float>(r.altitudeUpdate.value.altitude),
                            r.altitudeUpdate.value.standardDeviation, index);
        publishUpdateTime(&Times::altitude, r.time);
    }
    if (r.orientationUpdate.present) {
        ekf->updateOrientation(r.orientationUpdate.value.orientation,
                               r.orientationUpdate.value.variance, index);
        publishUpdateTime(&Times::orientation, r.time);
    }
    // Measurement updates alone leave the quality estimator's trail as it is; only a replaced pose
    // restarts it.
    if (poseReset) {
        ctx->trackingQuality->resetPoseTrail();
        // The barometer's climb gate starts again from the new pose.
        hasMinAltitude = false;
    }
}

void SessionImplementation::processCalibratedAltitudeSample(
    const AltitudeSample &sample, const Optional<util::GnssConverter> &gnssConverter) {
    const auto [found, index] = vio->findNearestPose(sample.time, ALTITUDE_MAX_TIME_DIFFERENCE);
    if (!found) return;
    double z = sample.altitude;
    const ParametersOdometry &o = parameters->odometry;
    if (o.altitudeThroughGlobalFrame && gnssConverter.present) {
        // Without a global alignment or GNSS heading alignment the sample is dropped, not applied
        // as a plain z.
        if (!globallyAligned && !o.gnssHeadingAlignment) return;
        // Only the height is exchanged, at the trail pose's own place on the globe. Because the
        // Earth curves away from the local plane, the same altitude 10 km from the origin gives a
        // z about 8 m lower.
        Eigen::Vector3d wgs = gnssConverter.value.enuToWgs(vio->position(index));
        wgs.z() = sample.altitude;
        z = gnssConverter.value.wgsToEnu(wgs).z();
    }
    // The filter takes a standard deviation: a variance of 4 becomes 2.
    const double sigma = std::sqrt(altitudeNoise->computeVariance(sample.time));
    ekf->updateAltitude(static_cast<float>(z), sigma, index);
    publishUpdateTime(&Times::altitude, sample.time);
}

bool SessionImplementation::vpsVisualUpdate(const VpsSample &sample,
                                            const std::vector<const tracker::Frame *> &frames,
                                            FrameVisualization *visualization) {
    const int code = visualUpdate->vpsUpdate(*ekf, store, frames, sample, visualization);
    const bool applied = code == VisualUpdate::VPS_APPLIED;
    if (applied) ctx->trackingQuality->resetPoseTrail();
    // Published whether or not the update was applied.
    publishUpdateTime(&Times::vps, sample.time);
    return applied;
}

} // namespace odometry
