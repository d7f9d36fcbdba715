#ifndef TERVALO_ODOMETRY_FRAME_VISUALIZATION_HPP
#define TERVALO_ODOMETRY_FRAME_VISUALIZATION_HPP

// odometry::FrameVisualization: debug content that the stages processing one
// frame set add for display. Owned by its tracker::FrameSet and written only
// by the thread processing that frame set. Lists indexed by camera use the
// positions in the frame set's list of tracked frames.

#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/epipolar_curve.hpp"
#include "tracker/feature.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/tracker_masks.hpp"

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
    // The composed picture of the frame set's images, made by the public
    // interface's visualization helper, and the rectangle each source image
    // occupies in it.
    cv::Mat image;
    std::vector<cv::Rect> regions;
    // Per camera: track id -> predicted pixel of the flow (see opticalFlowDebugMode).
    std::vector<std::map<int, tracker::Feature::Point>> predictions;
    // Per camera: the detection mask (see detectionMaskDebug).
    std::vector<cv::Mat> debugImages;
    // Stereo matches rejected by the epipolar check (epipolarDebugMode FAILED).
    tracker::EpipolarCurves rejectedStereoMatches;
    // The tracker's previous tracks of camera 0 and its current tracks (see
    // opticalFlowDebugMode).
    std::vector<tracker::Feature> previousTracks;
    std::vector<tracker::Feature> currentTracks;
    // Copied once, when the tracker has computed its masks.
    std::vector<tracker::MaskRect> trackerMasks;
    // Replaced every frame set while track statistics are kept.
    std::unique_ptr<tracker::TrackStatisticsReport> trackStatistics;
    // By track id.
    std::map<int, TrackTrail> trackTrails;
    // Normalized coordinates when appended by the track store, converted to
    // pixels by the observation collection.
    std::vector<RollingShutterVisualization> rollingShutter;
};

} // namespace odometry

#endif
