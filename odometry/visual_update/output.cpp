/*
 * Fills the odometry's output record from the filter and converts poses and statuses for its
 * users. A reused record is reset, then takes the filter state together with an emptied trail, to
 * which the producer appends entries with rising indices. The free functions work on their
 * arguments alone. Their matrices rest on one convention, that a quaternion rotates world vectors
 * into the IMU frame, so IMU-to-world transforms transpose the rotation and world-to-IMU ones use
 * it directly.
 */
#include "odometry/visual_update/output.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tervalo/gnss_vio_output.hpp"
#include "tervalo/vio_output.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"

namespace odometry {
namespace {

// Bounds-checked access behind the four trail getters. A missing trail raises the same exception
// type as a bad index, so callers have one case to handle.
const Output::PoseTrailPose &trailEntry(const std::shared_ptr<Output::PoseTrail> &trail,
                                        std::size_t index) {
    if (!trail) throw std::out_of_range("pose trail index out of range");
    return trail->at(index);
}

} // namespace

void Output::reset() {
    // The defaults come from a newly built record, so the header stays their only source. A field
    // added to the record needs a line here too, or its old value survives the reset. Assigning
    // the whole record instead would also wipe the tag, the converter and the shared objects.
    const Output fresh;
    time = fresh.time;
    focalLength = fresh.focalLength;
    stationaryVisual = fresh.stationaryVisual;
    stationaryImu = fresh.stationaryImu;
    status = fresh.status;
    globalStatus = fresh.globalStatus;
    trackingQuality = fresh.trackingQuality;
    // Only the flag: the value of an absent optional carries no meaning.
    aboveGroundLevelMeters.present = false;
    angularVelocity = fresh.angularVelocity;
    acceleration = fresh.acceleration;
    initializedNow = fresh.initializedNow;
    pose = fresh.pose;
    velocity = fresh.velocity;
    positionCovariance = fresh.positionCovariance;
    velocityCovariance = fresh.velocityCovariance;
    biasMeanGyroscopeAdditive = fresh.biasMeanGyroscopeAdditive;
    biasMeanAccelerometerAdditive = fresh.biasMeanAccelerometerAdditive;
    biasMeanBma = fresh.biasMeanBma;
    biasMeanAccelerometerTransform = fresh.biasMeanAccelerometerTransform;
    biasVarianceGyroscopeAdditive = fresh.biasVarianceGyroscopeAdditive;
    biasVarianceAccelerometerAdditive = fresh.biasVarianceAccelerometerAdditive;
    biasVarianceBma = fresh.biasVarianceBma;
    biasVarianceAccelerometerTransform = fresh.biasVarianceAccelerometerTransform;
    timeShift = fresh.timeShift;
    visualUpdateTried = fresh.visualUpdateTried;
    visualUpdateUsed = fresh.visualUpdateUsed;
    visualUpdateGateRejected = fresh.visualUpdateGateRejected;
}

void Output::setBiasGyroscopeAdditive(const Eigen::Vector3d &mean,
                                      const Eigen::Vector3d &variance) {
    biasMeanGyroscopeAdditive = mean;
    biasVarianceGyroscopeAdditive = variance;
}

void Output::setBiasAccelerometerAdditive(const Eigen::Vector3d &mean,
                                          const Eigen::Vector3d &variance) {
    biasMeanAccelerometerAdditive = mean;
    biasVarianceAccelerometerAdditive = variance;
}

void Output::setBiasBma(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance) {
    biasMeanBma = mean;
    biasVarianceBma = variance;
}

void Output::setBiasAccelerometerTransform(const Eigen::Vector3d &mean,
                                           const Eigen::Vector3d &variance) {
    biasMeanAccelerometerTransform = mean;
    biasVarianceAccelerometerTransform = variance;
}

double Output::getPoseTrailTime(std::size_t index) const {
    return trailEntry(poseTrail, index).time;
}

std::int32_t Output::getPoseTrailFrameNumber(std::size_t index) const {
    return trailEntry(poseTrail, index).frameNumber;
}

const Eigen::Vector3d &Output::getPoseTrailPosition(std::size_t index) const {
    return trailEntry(poseTrail, index).position;
}

const Eigen::Vector4d &Output::getPoseTrailOrientation(std::size_t index) const {
    return trailEntry(poseTrail, index).orientation;
}

void Output::setPoseTrailPose(std::size_t index, double time, std::int32_t frameNumber,
                              const Eigen::Vector3d &position,
                              const Eigen::Vector4d &orientation) {
    if (!poseTrail) return;
    if (poseTrail->size() < index + 1) poseTrail->resize(index + 1);
    // This is entry `index` only when the trail held at most index + 1 entries before the call.
    // With 5 entries and index 2 nothing grows and entry 4 is overwritten; with an empty trail and
    // index 3, entries 0 to 2 stay zero-filled.
    PoseTrailPose &entry = poseTrail->back();
    entry.time = time;
    entry.frameNumber = frameNumber;
    entry.position = position;
    entry.orientation = orientation;
}

void Output::replacePoseTrailPose(std::size_t index, double time,
                                  const Eigen::Vector3d &position,
                                  const Eigen::Vector4d &orientation) {
    // Unlike setPoseTrailPose this neither grows the trail nor falls back to the last entry, and
    // unlike the getters it ignores a bad index silently.
    if (!poseTrail || index >= poseTrail->size()) return;
    PoseTrailPose &entry = (*poseTrail)[index];
    entry.time = time;
    entry.frameNumber = -1;
    entry.position = position;
    entry.orientation = orientation;
}

// Leaves the record's time, tag and statuses alone, as well as the time and frame number inside
// `pose`, so the caller has to set those itself.
void Output::setFromEkf(const EKF &ekf, const EKFStateIndex &trackStore,
                        std::shared_ptr<PoseTrail> trail) {
    velocity = ekf.getVelocity();
    positionCovariance = ekf.getPositionCovariance();
    velocityCovariance = ekf.getVelocityCovariance();
    setBiasGyroscopeAdditive(ekf.getBga(), ekf.getBgaVariance());
    setBiasAccelerometerAdditive(ekf.getBaa(), ekf.getBaaVariance());
    setBiasBma(ekf.getBma(), ekf.getBmaVariance());
    setBiasAccelerometerTransform(ekf.getBat(), ekf.getBatVariance());
    timeShift = ekf.getTimeShift();
    pose.position = ekf.getPosition();
    pose.orientation = ekf.getOrientation();
    // The vector is emptied in place, so any other holder of the same pointer sees its entries
    // vanish. Pass a trail that no output already handed on still uses.
    if (trail) trail->clear();
    poseTrail = std::move(trail);
    // The rate needs two frame times for the interval and one stored trail pose to start from. The
    // zero is written explicitly because a reused record may still hold an earlier rate.
    if (trackStore.frameCount() < 2 || ekf.getCamPoseCount() < 1) {
        angularVelocity.setZero();
        return;
    }
    // Index 0 is the newest frame, so the interval is positive: times 10.05 and 10.00 give 0.05 s.
    const double dt = trackStore.timeAt(0) - trackStore.timeAt(1);
    // The filter's orientations map world vectors into the IMU frame, so the
    // rotation from the older to the newer one read this way is the
    // world-frame angular velocity.
    angularVelocity =
        util::angularVelocityBetween(ekf.getTrailOrientation(0), pose.orientation, dt)
            .cast<float>();
}

// Both internal states that precede tracking become INIT, so the public value cannot be mapped
// back to the internal one.
tervalo::TrackingStatus toPublicTrackingStatus(int status) {
    switch (status) {
    case Output::STATUS_INITIALIZING:
    case Output::STATUS_TRACKING_NOT_READY:
        return tervalo::TrackingStatus::INIT;
    case Output::STATUS_TRACKING:
        return tervalo::TrackingStatus::TRACKING;
    case Output::STATUS_LOST:
        return tervalo::TrackingStatus::LOST_TRACKING;
    default:
        util::throwError("invalid label");
    }
}

tervalo::GnssVioOutputStatus toPublicGlobalStatus(int globalStatus) {
    switch (globalStatus) {
    case Output::GLOBAL_STATUS_VIO:
    // Reported as plain VIO, so readers of the public status cannot tell the two apart.
    case Output::GLOBAL_STATUS_OTHER:
        return tervalo::GnssVioOutputStatus::VIO;
    case Output::GLOBAL_STATUS_GNSS:
        return tervalo::GnssVioOutputStatus::GNSS;
    case Output::GLOBAL_STATUS_VPS:
        return tervalo::GnssVioOutputStatus::VPS;
    default:
        util::throwError("invalid label");
    }
}

Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The transpose turns the world-to-IMU rotation into IMU-to-world. The position is already in
    // world coordinates and goes in unrotated.
    m.topLeftCorner<3, 3>() = util::quaternionRotationMatrix(orientation).transpose();
    m.topRightCorner<3, 1>() = position;
    return m;
}

Eigen::Matrix4d composePoseMatrix(const Eigen::Vector3d &position,
                                  const Eigen::Vector4d &orientation,
                                  const Eigen::Matrix4d &rigid) {
    const Eigen::Matrix3d c = rigid.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = rigid.topRightCorner<3, 1>();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = c.transpose();
    inverse.topRightCorner<3, 1>() = -c.transpose() * t;
    return poseToMatrix(position, orientation) * inverse;
}

Eigen::Matrix4d toWorldToCameraMatrix(const Eigen::Vector3d &position,
                                      const Eigen::Vector4d &orientation,
                                      const Eigen::Matrix4d &b) {
    // All zeros is the orientation of a default-built pose, so this catches entries that were
    // never filled in, for which no rotation exists. The identity returned here leaves out `b` as
    // well.
    if ((orientation.array() == 0.0).all()) return Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d r = util::quaternionRotationMatrix(orientation);
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    worldToImu.topLeftCorner<3, 3>() = r;
    // Chosen so that the IMU's own position maps to the origin: r p - r p = 0.
    worldToImu.topRightCorner<3, 1>() = -r * position;
    return b * worldToImu;
}

std::pair<Eigen::Vector3d, Eigen::Vector4d> transformPoseByInverse(const Eigen::Matrix4d &a,
                                                                   const Eigen::Matrix4d &b) {
    // `a` may be any invertible matrix, but the upper left block of the product has to be a
    // rotation for the quaternion below to mean anything. Equal inputs give position 0 and
    // orientation (1, 0, 0, 0), up to rounding.
    const Eigen::Matrix4d m = a.inverse() * b;
    // Eigen's matrix-to-quaternion conversion is the trace method, with the
    // largest diagonal element choosing the branch when the trace is not positive.
    const Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
    return {m.topRightCorner<3, 1>(), Eigen::Vector4d(q.w(), q.x(), q.y(), q.z())};
}

double sampleStandardDeviation(const std::vector<double> &values) {
    // One value would divide 0 by 0 below, and for none the unsigned size minus one would wrap
    // around. For 2, 4 and 6 the mean is 4, the squares sum to 8, and the result is sqrt(8 / 2) =
    // 2.
    if (values.size() < 2) return 0.0;
    double mean = 0.0;
    for (double x : values) mean += x;
    mean /= static_cast<double>(values.size());
    double sum = 0.0;
    for (double x : values) sum += (x - mean) * (x - mean);
    return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

Eigen::Vector4d slerpPose(const Eigen::Vector4d &q0, const Eigen::Vector4d &q1, double t) {
    const double one = 1.0 - std::numeric_limits<double>::epsilon();
    const double d = q0.dot(q1);
    const double absD = std::abs(d);
    double w0, w1;
    // Near-parallel quaternions make sinTheta vanish, so the sine weights would divide by almost
    // zero. The branch also takes products that rounding has pushed above 1, where acos would
    // return NaN. Both inputs are expected to have unit length.
    if (absD >= one) {
        w0 = 1.0 - t;
        w1 = t;
    } else {
        const double theta = std::acos(absD);
        const double sinTheta = std::sin(theta);
        // Halfway between (1, 0, 0, 0) and (0, 1, 0, 0), theta is 90 degrees and both weights are
        // sin 45 / sin 90 = 0.707.
        w0 = std::sin((1.0 - t) * theta) / sinTheta;
        w1 = std::sin(t * theta) / sinTheta;
    }
    // q and -q are the same rotation; flipping the second weight takes the shorter way between the
    // two, matching the angle computed from absD.
    if (d < 0.0) w1 = -w1;
    return w0 * q0 + w1 * q1;
}

} // namespace odometry
