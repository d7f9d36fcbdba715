#ifndef TERVALO_EXAMPLES_SYNTHETIC_TRAJECTORY_ERROR_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_TRAJECTORY_ERROR_HPP

// Accuracy of an estimated trajectory against the ground truth of a
// synthetic sequence or recording (groundtruth.jsonl). The odometry starts in
// a world frame of its own, so the estimate is first moved onto the ground
// truth; the error is what accumulates after that. Two alignments:
// compareTrajectory uses the rigid motion that makes the first estimated pose
// coincide with the true pose at that time (any ground-truth frame);
// trajectoryError uses the yaw and translation that best map the first few
// poses onto the ground truth (a ground truth with z up, as the odometry's);
// alignedTrajectoryError the yaw and translation that best map the whole
// estimate onto it (the absolute trajectory error).
// Pure functions; read failures throw std::runtime_error.

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tervalo/types.hpp"

namespace test {

// One pose per line: {"time", "position": [x, y, z], "orientation": [w, x, y, z]}.
std::vector<tervalo::Pose> readGroundTruth(const std::string &path);

// The same file format, for writing a ground truth.
std::string groundTruthLine(const tervalo::Pose &pose);

// The poses of the outputs with status TRACKING in a file of VioOutput JSON
// lines (as tervalo_replay writes them).
std::vector<tervalo::Pose> readTrackingPoses(const std::string &path);

// The true pose at `time`: positions interpolated linearly and orientations
// spherically between the two neighbouring samples, clamped at the ends.
tervalo::Pose groundTruthAt(const std::vector<tervalo::Pose> &truth, double time);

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
    // Over all compared poses, metres.
    double rmsError = 0.0;
    double maxError = 0.0;
    // Over all compared poses: the rotation about the vertical between the
    // aligned estimated and the true orientation, radians.
    double headingRmsError = 0.0;
    // trajectoryError: rotation about the vertical that aligned the estimate, radians.
    double yawOffset = 0.0;
    // Compared poses.
    std::size_t count = 0;
    // The last estimated position, moved into the ground truth's frame, and
    // the true position at that time.
    tervalo::Vector3d finalPosition;
    tervalo::Vector3d truePosition;
    double finalTime = 0.0;
    // Length of the whole true path (sum over its samples), metres.
    double pathLength = 0.0;
    // The alignment used: estimate coordinates to ground-truth coordinates.
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
};

// Aligns at the first estimated pose and compares every estimated pose with
// the interpolated ground truth. Needs at least one estimated pose and two
// true poses (std::runtime_error otherwise).
TrajectoryError compareTrajectory(const std::vector<tervalo::Pose> &estimate,
                                  const std::vector<tervalo::Pose> &truth);

// `estimate` in time order; each pose is compared with the ground-truth pose
// of the same time (within 1 ms; poses without one are skipped). The yaw
// and translation come from the first `alignCount` matched poses. No
// matched pose gives zero errors and count 0.
TrajectoryError trajectoryError(const std::vector<TimedPose> &estimate,
                                const std::vector<TimedPose> &groundTruth,
                                std::size_t alignCount = 10);

// As trajectoryError, with the yaw and translation that minimise the sum of
// squared position errors over all matched poses: rmsError is the absolute
// trajectory error (ATE).
TrajectoryError alignedTrajectoryError(const std::vector<TimedPose> &estimate,
                                       const std::vector<TimedPose> &groundTruth);

// As trajectoryError, with a given alignment (estimate coordinates to
// ground-truth coordinates), e.g. that of another run in the same frame.
TrajectoryError trajectoryErrorWithAlignment(const std::vector<TimedPose> &estimate,
                                             const std::vector<TimedPose> &groundTruth,
                                             const Eigen::Isometry3d &alignment);

} // namespace test

#endif
