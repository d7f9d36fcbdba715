#ifndef TERVALO_ODOMETRY_VISUAL_UPDATE_HPP
#define TERVALO_ODOMETRY_VISUAL_UPDATE_HPP

// odometry::VisualUpdate corrects the filter with camera measurements: the
// feature tracks of each frame (sampled, triangulated, gated and applied one
// by one or stacked, some turned into filter point states), VPS samples, and
// results of the SLAM back end. The EKF session owns the one instance; it
// keeps a pointer to the settings record, which must outlive it. Only the
// odometry thread calls it: its random generator and scratch buffers make
// every operation non-reentrant.

#include <array>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "slam/slam.hpp"
#include "tracker/feature.hpp"
#include "util/optional.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class PoseSetPublisher;
class EKF;
class EKFStateIndex;
struct FrameVisualization;
struct Parameters;
struct VpsSample;

using SlamMapPoint = slam::Slam::MapPointOutput;

// Per-frame counts of the visual update. The session resets the record
// before each update.
struct VisualUpdateCounts {
    // Tracks that reached the residual stage.
    int tried = 0;
    // Tracks applied to the filter (update, batch entry or new point state).
    int used = 0;
    // Tracks the RMS or chi-squared gate refused.
    int gateRejected = 0;
    // Feature index of every applied track whose point was estimated.
    std::vector<std::size_t> estimatedFeatureIndices;
    // Every track put on (or already on) the rejected list in this update;
    // the tracker drops their features.
    std::vector<int> rejectedTrackIds;
};

struct VisualUpdateTrackResult {
    // Values of status.
    static constexpr int ESTIMATED = 1;
    static constexpr int FILTER_POINT = 2;
    static constexpr int MAP_POINT = 3;
    static constexpr int GATE_REJECTED = 4;

    int trackId = -1;
    int status = 0;
    // The feature's first-camera pixel in the current frame.
    std::array<float, 2> pixel{-1.0f, -1.0f};
    // World point used for the track.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

// A key frame of a SLAM result whose frame the track store still holds.
struct KeyFrameTrailMatch {
    // Entry of the frame in the track store; its trail index is frameIndex - 1.
    int frameIndex = 0;
    // Index into the result's keyFrames.
    std::size_t keyFrameIndex = 0;
    int frameNumber = 0;
};

class VisualUpdate {
public:
    // Results of vpsUpdate; only VPS_APPLIED means the filter was corrected.
    static constexpr int VPS_APPLIED = 0;
    static constexpr int VPS_NONE_APPLIED = 1;
    static constexpr int VPS_TOO_OLD = 2;
    static constexpr int VPS_NO_FRAMES = 3;
    static constexpr int VPS_NO_POINTS = 4;

    // Throws std::invalid_argument when vioMapUpdateIterations (the most map
    // points applied per SLAM result) is below 1.
    static std::unique_ptr<VisualUpdate> create(const Parameters &parameters);

    virtual ~VisualUpdate();

    // Not owned; null disconnects. Receives the poses of SLAM pose updates.
    virtual void setDebugPublisher(PoseSetPublisher *publisher) = 0;

    // Applies the points of a VPS sample, each as a one-observation track of
    // a known world point, against the stored frame nearest in time. Returns
    // VPS_APPLIED when at least one point was applied, VPS_NONE_APPLIED when
    // none was, and without touching the filter VPS_NO_POINTS (with a
    // warning), VPS_TOO_OLD (no stored frame within 0.2 s, with a warning) or
    // VPS_NO_FRAMES. `visualization` may be null; its VPS list gets one record
    // per usable point.
    virtual int vpsUpdate(EKF &ekf, const EKFStateIndex &stateIndex,
                          const std::vector<const tracker::Frame *> &frames,
                          const VpsSample &sample, FrameVisualization *visualization) = 0;

    // The visual update of one frame. The store holds the frame's
    // observations in entry 0; `frames` is the frame set's camera frame list;
    // `candidates` are the feature indices of the stored observations.
    // `mapPoints` and `mapPointIndexByTrackId` hold SLAM map points known for
    // some tracks. Off update frames only tracks with known points are used,
    // stacked into one update; `tracking` allows new filter point states.
    // On update frames of a single-camera rig, when the limits are reached
    // and the trail is full, the tracks whose unused observations leave with
    // the entry the next addFrame drops get one more allowance of the same
    // limits; `counts` takes only their applied tracks.
    // `results` is cleared, then gets the reported tracks of camera 0.
    // Throws std::runtime_error "Tervalo error: No frames to compute visual
    // scaling factor." when `frames` holds no frame (the filter unchanged).
    virtual void update(EKF &ekf, EKFStateIndex &stateIndex,
                        const std::vector<const tracker::Frame *> &frames,
                        const std::vector<tracker::Feature> &features,
                        const std::vector<SlamMapPoint> &mapPoints,
                        const std::unordered_map<int, int> &mapPointIndexByTrackId,
                        std::vector<VisualUpdateTrackResult> &results, bool isUpdateFrame,
                        bool tracking, const Optional<double> &samplerHint,
                        const std::vector<std::size_t> &candidates, VisualUpdateCounts &counts,
                        FrameVisualization *visualization) = 0;

    // Feeds a valid SLAM result into the filter by the vioMapUpdate mode;
    // `matches` (not empty) pairs its key frames with stored frames, in the
    // result's key-frame order. frames[0] must be present.
    virtual void slamMapUpdate(EKF &ekf, EKFStateIndex &stateIndex,
                               const std::vector<const tracker::Frame *> &frames,
                               const slam::Slam::Result &result,
                               const std::vector<KeyFrameTrailMatch> &matches) = 0;
};

} // namespace odometry

#endif
