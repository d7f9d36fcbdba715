#include "odometry/coordinate_transformer.hpp"

#include <Eigen/LU>

#include "config/parameters.hpp"

namespace odometry {

CoordinateTransformer::CoordinateTransformer(const Parameters &parameters) : parameters(&parameters) {}

Eigen::Matrix4d CoordinateTransformer::toMapPose(const Eigen::Matrix4d &worldToCamera) const {
    return worldToCamera * mapToOdometry;
}

void CoordinateTransformer::updateFromSlam(const Eigen::Matrix4d &odometry, const Eigen::Matrix4d &slam) {
    const Eigen::Matrix4d odometryInverse = odometry.inverse();
    const Eigen::Matrix4d slamInverse = slam.inverse();
    const Eigen::Matrix4d newMapToOdometry = odometryInverse * slam;
    const Eigen::Matrix4d newOdometryToMap = slamInverse * odometry;
    const Eigen::Vector4d centre = odometryInverse.col(3);
    const Eigen::Vector3d before = (odometryToMap * centre).head<3>();
    const Eigen::Vector3d after = (newOdometryToMap * centre).head<3>();
    const double limit = parameters->slam.slamTransformUpdateDistance;
    if ((before - after).squaredNorm() > limit * limit) {
        mapToOdometry = newMapToOdometry;
        odometryToMap = newOdometryToMap;
    }
}

} // namespace odometry
