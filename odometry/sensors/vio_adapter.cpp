/*
 * Answers pose questions for VIO back ends from the accessors their subclasses supply. Camera
 * poses go through one helper that reads position and orientation at an index and composes them
 * with the camera extrinsics; the current, previous and IMU poses differ just in the index or
 * extrinsics they pass. The nearest-pose search and the track-point defaults likewise keep no
 * state here.
 */
#include "odometry/sensors/vio_adapter.hpp"

#include <cmath>

#include "config/parameters.hpp"
#include "odometry/visual_update/output.hpp"

namespace odometry {

Eigen::Matrix4d VioAdapter::currentCameraToWorld(const Eigen::Matrix4d &imuToCamera) const {
    return cameraToWorld(imuToCamera, -1);
}

Eigen::Matrix4d VioAdapter::previousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const {
    return cameraToWorld(imuToCamera, 0);
}

std::pair<bool, int> VioAdapter::findNearestPose(double t, double maxDifference) const {
    const int n = poseCount();
    int nearest = 0;
    double nearestDifference = 0.0;
    for (int i = 0; i < n; ++i) {
        const double difference = std::abs(poseTime(i) - t);
        // The strict comparison keeps the lower index on a tie: with times 3, 2 and 1, t = 2.5
        // gives index 0.
        if (i == 0 || difference < nearestDifference) {
            nearest = i;
            nearestDifference = difference;
        }
    }
    const double nearestTime = poseTime(nearest);
    // Index n - 1 is the oldest pose. With times 3, 2 and 1, t = 0.9 is rejected, while t = 5
    // returns index 0 if maxDifference is 0.
    if (nearest == n - 1 && t < nearestTime) return {false, 0};
    if (maxDifference > 0.0 && std::abs(t - nearestTime) > maxDifference) return {false, 0};
    return {true, nearest};
}

Eigen::Matrix4d VioAdapter::cameraToWorld(const Eigen::Matrix4d &imuToCamera, int index) const {
    return composePoseMatrix(position(index), orientation(index), imuToCamera);
}

Eigen::Matrix4d VioAdapter::imuToWorld() const {
    return cameraToWorld(Eigen::Matrix4d::Identity(), -1);
}

bool VioAdapter::trackPointWithDefaults(int trackId, const Parameters &parameters,
                                        bool forbidTriangulation,
                                        Eigen::Vector3d &worldPoint) const {
    const ParametersOdometry &o = parameters.odometry;
    return trackPoint(trackId, !PREDICTION_SKIP_TRIANGULATION && !forbidTriangulation,
                      o.minTriangulationDistance, o.minTriangulationDistance,
                      o.maxTriangulationDistance, worldPoint);
}

} // namespace odometry
