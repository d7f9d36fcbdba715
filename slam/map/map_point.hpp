#ifndef TERVALO_SLAM_MAP_MAP_POINT_HPP
#define TERVALO_SLAM_MAP_MAP_POINT_HPP

// slam::MapPoint, a 3-D point of the SLAM map, and slam::MapPointObservation,
// one observation of a map point by a key frame. Plain values owned by the
// map; references stay valid until the record is removed or the map cleared.
// Used by the thread that owns the map.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace slam {

struct Map;

struct MapPoint {
    std::int32_t id = 0;
    // Map frame.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct MapPointObservation {
    // The point in one camera, in that camera model's coordinates.
    struct Measurement {
        std::int32_t cameraIndex = 0;
        float x = 0.0f;
        float y = 0.0f;
    };

    std::int32_t mapPointId = 0;
    // Distance from the camera centre along the viewing ray; negative when
    // the observation has no depth.
    float depth = -1.0f;
    // Set by the map-point creators; the map files keep it.
    bool hasMeasuredDepth = false;
    // One per camera that saw the point; the first is the reference.
    std::vector<Measurement> measurements;

    // The map-frame point that the depth gives along the reference
    // measurement's ray, seen from a key frame at `keyFramePose`. False, with
    // `out` untouched, without depth or when the camera model has no ray for
    // the measurement. An observation without measurements fails an internal
    // check; an unknown camera throws std::out_of_range.
    bool pointFromDepth(const util::SE3 &keyFramePose, const Map &map, Eigen::Vector3d &out) const;
};

} // namespace slam

#endif
