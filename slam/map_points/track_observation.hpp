#ifndef TERVALO_SLAM_MAP_POINTS_TRACK_OBSERVATION_HPP
#define TERVALO_SLAM_MAP_POINTS_TRACK_OBSERVATION_HPP

// slam::TrackObservation: one odometry feature track as SLAM receives it with
// a key-frame candidate (part of the SLAM input). A plain value, written by
// the odometry's thread and read by the thread that runs SLAM.

#include <array>

#include <Eigen/Core>

namespace slam {

// One feature track of the key-frame candidate.
struct TrackObservation {
    int id = -1;
    std::array<int, 2> cameraIndex{{0, 1}};
    // 1 and 2 mean observed; any other value leaves the slot empty.
    std::array<int, 2> status{{0, 0}};
    std::array<Eigen::Vector2f, 2> pixel{{Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero()}};
    // Of slot 0 (the distance along its ray); positive when known.
    float depth = -1.0f;
    // The depth is a measurement (a depth image's), not an estimate.
    bool depthMeasured = false;
    // Key-point index per slot, -1 for none.
    std::array<int, 2> keyPointIndex{{-1, -1}};

    bool observed(int slot) const { return status[slot] == 1 || status[slot] == 2; }
};

} // namespace slam

#endif
