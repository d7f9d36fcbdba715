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
    // The key frame's point cloud, shared; null when none is attached.
    std::shared_ptr<util::PointCloud> frameData;
};

} // namespace slam

#endif
