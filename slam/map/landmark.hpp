#ifndef TERVALO_SLAM_MAP_LANDMARK_HPP
#define TERVALO_SLAM_MAP_LANDMARK_HPP

// slam::Landmark, an AprilTag placed in the map, and slam::LandmarkObservation,
// its detection in one camera of one key frame. Plain values owned by the
// map; used by the thread that owns the map.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace slam {

struct Landmark {
    // The tag id.
    std::int32_t id = 0;
    // Tag to map frame.
    util::SE3 pose;
    // Map frame; four when the tag's geometry is known, else none.
    std::vector<Eigen::Vector3d> corners;
};

struct LandmarkObservation {
    std::int32_t tagId = -1;
    std::int32_t cameraIndex = 0;
    // Camera to tag.
    util::SE3 pose;
    // The four detected corners in the camera model's coordinates.
    std::vector<Eigen::Vector2f> corners;
    // Filled only by the depth mode of the detection: depth at each corner.
    bool hasCornerDepths = false;
    std::vector<float> cornerDepths;
    // The refined pose passed the reprojection check.
    bool poseConsistent = false;
    // The definition's size in metres; 0 without a definition.
    float size = 0.0f;
    // A pose was estimated (the tag has a definition).
    bool hasPose = false;
    // Camera model coordinates.
    Eigen::Vector2f center = Eigen::Vector2f::Zero();
};

} // namespace slam

#endif
