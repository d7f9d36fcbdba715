#ifndef TERVALO_ODOMETRY_FRAME_VISUALIZATION_HPP
#define TERVALO_ODOMETRY_FRAME_VISUALIZATION_HPP

// odometry::FrameVisualization: debug content that the stages processing one
// frame set add for display. Owned by its tracker::FrameSet and written only
// by the thread processing that frame set. Lists indexed by camera use the
// positions in the frame set's list of tracked frames.

#include <array>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/epipolar_curve.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/overlap_rect.hpp"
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

// One track of a visual update. Each pixel vector holds 2 (F + 1) values, F
// the largest frame index among the track's observations; the pair 2j, 2j + 1
// is the pixel of the observation in frame entry j (0 where none or where
// the ray does not project).
struct VisualUpdateTrackVisualization {
    int residualStatus = 0;
    // 1 for a track whose point was known.
    unsigned char estimateStatus = 0;
    // The track store's observation layout kind.
    int layout = 0;
    bool gatePassed = false;
    // Put on the rejected list in this update.
    bool rejected = false;
    // In the feature's own camera.
    Eigen::VectorXd predictedPixels;
    Eigen::VectorXd measuredPixels;
    // In any other camera.
    Eigen::VectorXd otherCameraPredictedPixels;
    Eigen::VectorXd otherCameraMeasuredPixels;
    int cameraIndex = -1;
    int secondCameraIndex = -1;
};

// One point of a VPS sample; a pixel that does not project is (-1, -1).
struct VpsPointVisualization {
    std::array<float, 2> observedPixel{-1.0f, -1.0f};
    // Projection of the known point with the filter's pose before and after
    // the sample's updates.
    std::array<float, 2> predictedPixelBefore{-1.0f, -1.0f};
    std::array<float, 2> predictedPixelAfter{-1.0f, -1.0f};
    // 0 applied, 1 residual build failed, 2 rejected by the gate, 3 not processed.
    int status = 3;
    int cameraIndex = -1;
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
    // Accepted stereo matches of cameras 0 and 1 with their curves
    // (epipolarDebugMode TRACKED, descriptor tracking).
    tracker::EpipolarCurves trackedStereoMatches;
    // Stereo matches of the legacy tracker with their curves: of tracked
    // features (epipolarDebugMode TRACKED) or new ones (DETECTED).
    tracker::EpipolarCurves epipolarCurves;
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
    // Appended by the visual update, one per track that reached a residual.
    std::vector<VisualUpdateTrackVisualization> visualUpdateTracks;
    // Appended by the VPS update.
    std::vector<VpsPointVisualization> vps;
    // The camera overlaps the tracker control works with (shared with it).
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
    // The tracks the tracker control reported for the frame set.
    std::vector<tracker::Feature> features;
};

} // namespace odometry

#endif
