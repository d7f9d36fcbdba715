#ifndef TERVALO_ODOMETRY_FRAME_VISUALIZATION_HPP
#define TERVALO_ODOMETRY_FRAME_VISUALIZATION_HPP

// The per-frame visualization record attached to a frame set when
// visualization is on: diagnostics that the odometry fills while it processes
// the frame set. Owned by its frame set; written on the odometry thread only.
// Holds the parts that the track store and the observation collection fill.

#include <map>
#include <vector>

#include <Eigen/Core>

namespace odometry {

// The pixel history of one track.
struct TrackTrail {
    // First-camera pixels, newest frame first.
    std::vector<Eigen::Vector2d> pixels;
    double value = 0.0;
    // The newest frame observes the track.
    bool inNewestFrame = false;
};

// The rolling-shutter correction of a track's newest first-camera measurement.
struct RollingShutterVisualization {
    Eigen::Vector2d measured = Eigen::Vector2d::Zero();
    Eigen::Vector2d corrected = Eigen::Vector2d::Zero();
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
};

struct FrameVisualization {
    // By track id.
    std::map<int, TrackTrail> trackTrails;
    // Normalized coordinates when appended by the track store, converted to
    // pixels by the observation collection.
    std::vector<RollingShutterVisualization> rollingShutter;
};

} // namespace odometry

#endif
