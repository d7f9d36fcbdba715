#ifndef TERVALO_SLAM_APRILTAG_APRIL_TAG_DETECTION_HPP
#define TERVALO_SLAM_APRILTAG_APRIL_TAG_DETECTION_HPP

// slam::AprilTagDetection: one detected AprilTag in one tracking camera's
// image of a key frame, with its pose relative to the camera. A plain value
// kept in the AprilTag component's tables; used on the SLAM thread.

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace slam {

struct AprilTagDetection {
    std::int32_t id = 0;
    // The tracking camera (0 or 1), also its map camera id.
    std::int32_t cameraIndex = 0;
    // Camera to tag: maps camera coordinates into tag coordinates.
    util::SE3 pose;
    // Detected corners in the camera model's coordinates, in the library's order.
    std::array<Eigen::Vector2f, 4> corners;
    // Depth at each corner (depth mode only).
    bool hasCornerDepths = false;
    std::array<float, 4> cornerDepths{};
    // The refined pose passed the reprojection check.
    bool poseConsistent = false;
    // The tag has a definition and its pose was estimated.
    bool hasPose = false;
    Eigen::Vector2f center = Eigen::Vector2f::Zero();
};

} // namespace slam

#endif
