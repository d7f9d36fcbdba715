#ifndef TERVALO_SLAM_MAP_KEY_FRAME_HPP
#define TERVALO_SLAM_MAP_KEY_FRAME_HPP

// slam::KeyFrame: one key frame of the SLAM map. The map owns every record;
// references stay valid until the key frame is removed or the map cleared.
// Copying copies every field, shares the point cloud and keeps `previous` as
// it is (a copy placed in another map must have it re-pointed). Used by the
// thread that owns the map.

#include <cstdint>
#include <memory>

#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace slam {

// A filter started at rest levels its tilt (and, with one camera, finds its
// scale, or its camera time shift) over the first seconds of motion: poses it
// gave then were 1-3 degrees off in tilt, later ones 0.1-0.3 degrees.
constexpr double ODOMETRY_SETTLING_SECONDS = 5.0;

struct KeyFrame {
    std::int32_t id = 0;
    // Processing index of the frame set it was made from; -1 when the AFT
    // back end made it.
    std::int32_t frameIndex = -1;
    // Seconds.
    double time = 0.0;
    // The odometry pose when the key frame was made (body to map frame).
    util::SE3 vioPose;
    // The map pose (body to map frame) that the optimisers change.
    util::SE3 pose;
    // The key frame before this one on the odometry chain, or null. Points
    // into the key-frame map of the same map.
    KeyFrame *previous = nullptr;
    // Made within ODOMETRY_SETTLING_SECONDS of the map's first key frame: its
    // odometry orientation is only as good as a settling filter's.
    bool odometrySettling = false;
    // The key frame's point cloud, shared; null when none is attached.
    std::shared_ptr<util::PointCloud> frameData;
};

} // namespace slam

#endif
