/*
 * Keeps the SLAM map and the odometry world aligned and re-expresses poses of the session filter
 * in map coordinates. A SLAM result enters through updateFromSlam, which replaces both stored
 * transforms together so that they stay inverses of each other. Poses go the other way through
 * mapImuPose: IMU pose to world-to-camera matrix, across to the map, then back to an IMU pose.
 * syncFromEkf runs a copy of the filter state through that path, so a caller must sync again after
 * the session filter or the transforms change before reading mapEkf.
 */
#include "odometry/coordinate_transformer.hpp"

#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// The internal check of a trail pose asked for before the first VIO frame.
constexpr int NOT_READY_LINE = 43;
// Entries of one trail pose: position and quaternion.
constexpr int TRAIL_POSE_SIZE = 7;

std::unique_ptr<Parameters> withOnePoseTrail(const Parameters &parameters) {
    auto copy = std::make_unique<Parameters>(parameters);
    copy->odometry.cameraTrailLength = 1;
    return copy;
}

} // namespace

// The private filter keeps a pointer to its settings, so privateParameters must be declared before
// privateEkf: it is then built first and destroyed last.
CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : parameters(&parameters),
      poseTrailPool([] { return std::make_unique<std::vector<Output::PoseTrailPose>>(); },
                    "coordinate transformer pose trail"),
      privateParameters(withOnePoseTrail(parameters)),
      privateEkf(EKF::create(*privateParameters)) {}

// Defined here because the header only forward-declares EKF and Parameters, and unique_ptr needs
// complete types to delete them.
CoordinateTransformer::~CoordinateTransformer() = default;

Eigen::Matrix4d CoordinateTransformer::toMapPose(const Eigen::Matrix4d &worldToCamera) const {
    return worldToCamera * mapToOdometry;
}

std::pair<Eigen::Vector3d, Eigen::Vector4d>
CoordinateTransformer::mapImuPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) const {
    const Eigen::Matrix4d worldToCamera = toMapPose(toWorldToCameraMatrix(position, orientation, imuToCamera));
    auto [mapPosition, imuToWorld] = transformPoseByInverse(worldToCamera, imuToCamera);
    // The matrix gives the IMU-to-world rotation; the filter's quaternions
    // map world vectors into the IMU frame.
    return {mapPosition, util::quaternionConjugate(imuToWorld)};
}

std::pair<Eigen::Vector3d, Eigen::Vector4d>
CoordinateTransformer::toMapImuPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) const {
    if (!ready) util::throwInternalError(NOT_READY_LINE);
    return mapImuPose(position, orientation);
}

void CoordinateTransformer::syncFromEkf(const EKF &ekf) {
    const int core = ekf.getStateLayout().cam;
    TERVALO_CHECK(core == privateEkf->getStateLayout().cam);
    // The newest trail pose goes along: the output's angular velocity is
    // measured from it, and a stale one would give a made-up rate.
    const int count = core + (ekf.getCamPoseCount() > 0 ? TRAIL_POSE_SIZE : 0);
    const int size = privateEkf->getStateSize();
    coreState = privateEkf->getState();
    coreState.head(count) = ekf.getState().head(count);
    coreCovariance = privateEkf->getCovariance();
    coreCovariance.topLeftCorner(count, count) = ekf.getCovariance().topLeftCorner(count, count);
    // The entries not copied keep the private filter's own values, so their correlation with the
    // copied block would be meaningless and is cleared.
    coreCovariance.topRightCorner(count, size - count).setZero();
    coreCovariance.bottomLeftCorner(size - count, count).setZero();
    privateEkf->setState(coreState);
    privateEkf->setCovariance(coreCovariance);

    const auto [position, orientation] = mapImuPose(privateEkf->getPosition(), privateEkf->getOrientation());
    privateEkf->setPose(position, orientation, -1);
}

void CoordinateTransformer::updateFromSlam(const Eigen::Matrix4d &odometry, const Eigen::Matrix4d &slam, bool snap) {
    const Eigen::Matrix4d odometryInverse = odometry.inverse();
    const Eigen::Matrix4d slamInverse = slam.inverse();
    const Eigen::Matrix4d newMapToOdometry = odometryInverse * slam;
    const Eigen::Matrix4d newOdometryToMap = slamInverse * odometry;
    // The last column of the inverse is the camera centre in odometry coordinates. Only this point
    // is compared, so a disagreement purely in rotation about it does not exceed the limit.
    const Eigen::Vector4d centre = odometryInverse.col(3);
    const Eigen::Vector3d before = (odometryToMap * centre).head<3>();
    const Eigen::Vector3d after = (newOdometryToMap * centre).head<3>();
    const double limit = parameters->slam.slamTransformUpdateDistance;
    // With a limit of 0.1, a shift of 0.08 compares 0.0064 with 0.01 and leaves the transforms
    // alone.
    if (snap || (before - after).squaredNorm() > limit * limit) {
        mapToOdometry = newMapToOdometry;
        odometryToMap = newOdometryToMap;
    }
}

} // namespace odometry
