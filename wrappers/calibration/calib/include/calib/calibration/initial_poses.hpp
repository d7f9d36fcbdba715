#ifndef TERVALO_CALIB_CALIBRATION_INITIAL_POSES_HPP
#define TERVALO_CALIB_CALIBRATION_INITIAL_POSES_HPP

// First guesses of where each camera was relative to the target: for every
// detection, the camera pose in the target frame from the detected pixels
// and the target's corners, by RANSAC over Kneip's P3P (OpenGV), with every
// target corner reprojected through it. Also the summed reprojection error of
// a target pose for a unified camera, which scores intrinsics guesses.
// Stateless functions on the calibration run's thread; each estimate draws
// its samples from a clock-seeded generator, so runs may differ slightly.

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "calib/calibration/corner_detection.hpp"
#include "calib/lie/se3.hpp"

namespace calib {

class CameraVariant;
struct Calibration;

struct InitialTargetPose {
    // Maps camera coordinates to target coordinates; identity until estimated.
    lie::SE3 camera_to_target;
    // RANSAC inliers of the estimate; 0 when there is no usable estimate.
    std::size_t inlier_count = 0;
    // Every target corner projected with the estimate, by corner id; empty
    // when inlier_count is 0.
    std::vector<Eigen::Vector2d> reprojections;
};

// Ordered by frame time, then camera.
using InitialPoseMap = std::map<FrameCameraKey, InitialTargetPose>;

// Rebuilds `poses` with one entry per detection. A detection with fewer than
// `minCount` corners keeps the identity and 0 inliers; an estimate with fewer
// than `minCount` inliers keeps its pose with 0 inliers. A camera index
// without intrinsics, or a corner id outside the target, gives no estimate.
void computeInitialPoses(const Calibration &calibration, const CalibrationPattern &pattern,
                         const CornerMap &detections, InitialPoseMap &poses, std::size_t minCount);

// The pose of one detection through the camera's unprojection; returns the
// inlier count, 0 (pose untouched) when no model is found or its rotation is
// not a rotation.
std::size_t estimateTargetPose(const CameraVariant &camera, const CornerDetection &detection,
                               const std::vector<Eigen::Vector4d> &cornerPoints,
                               lie::SE3 &cameraToTarget);

// Sum of pixel distances between the detected corners and the target corners
// projected through the unified camera (fx, fy, cx, cy, alpha) with the pose;
// returns the number of corners.
std::size_t ucmPoseReprojectionError(const Eigen::Matrix<double, 5, 1> &intrinsics,
                                     const CornerDetection &detection,
                                     const std::vector<Eigen::Vector4d> &cornerPoints,
                                     const lie::SE3 &cameraToTarget, double &errorSum);

} // namespace calib

#endif
