#ifndef TERVALO_TESTS_SUPPORT_TRAJECTORY_ERROR_HPP
#define TERVALO_TESTS_SUPPORT_TRAJECTORY_ERROR_HPP

// Accuracy of an estimated trajectory against the ground truth of a
// synthetic sequence. The odometry starts in a frame of its own (position
// and yaw are free), so the estimate is first aligned by the yaw and
// translation that map its first poses onto the ground truth; the error is
// what accumulates after that. Pure functions.

#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tervalo/types.hpp"

namespace test {

struct TimedPose {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
};

inline TimedPose toTimedPose(const tervalo::Pose &pose) {
    const tervalo::Quaternion &q = pose.orientation;
    return {pose.time,
            {pose.position.x, pose.position.y, pose.position.z},
            Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix()};
}

struct TrajectoryError {
    // Of the last estimated pose, metres.
    double finalError = 0.0;
    double rmsError = 0.0;
    double maxError = 0.0;
    // Rotation about the vertical that aligned the estimate, radians.
    double yawOffset = 0.0;
    std::size_t count = 0;
};

// `estimate` in time order; each pose is compared with the ground-truth pose
// of the same time (within 1 ms; poses without one are skipped). The yaw
// and translation come from the first `alignCount` matched poses.
TrajectoryError trajectoryError(const std::vector<TimedPose> &estimate,
                                const std::vector<TimedPose> &groundTruth,
                                std::size_t alignCount = 10);

} // namespace test

#endif
