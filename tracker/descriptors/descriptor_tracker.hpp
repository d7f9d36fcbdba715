#ifndef TERVALO_TRACKER_DESCRIPTOR_TRACKER_HPP
#define TERVALO_TRACKER_DESCRIPTOR_TRACKER_HPP

// tracker::DescriptorTracker: feature tracks from keypoints that already carry
// binary descriptors (ORB or FREAK lists attached to the frames). Each camera's
// features are matched to those of the camera's previous frame set and
// between overlapping cameras; unmatched features start new tracks; outliers
// and crowded tracks are removed, and every surviving track is reported with
// the descriptors of its views.
//
// Created by the odometry's tracker control (with culling by image region) or
// by SLAM (without) and kept for the caller's life; one thread at a time. The
// parameters must outlive the tracker.

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/overlap_rect.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_input.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
}

namespace tracker {

class Frame;

class DescriptorTracker {
public:
    // Frame-set descriptor kinds.
    static constexpr int KIND_ORB = 1;
    static constexpr int KIND_FREAK = 2;

    struct Output {
        // The tracks matched or started in the frame set, ascending ids.
        std::vector<Feature> tracks;
        // One entry per reported track, in the same order.
        slam::DescriptorObservationStore descriptors;
    };

    virtual ~DescriptorTracker() = default;

    // Tracks one frame set. `frames` holds one configured frame with a camera
    // per camera, in camera order; the predictor gives the position where each
    // source feature is searched (an empty predictor throws
    // std::bad_function_call). `output` is cleared and refilled. `debug` may be
    // null.
    virtual void process(const std::vector<const Frame *> &frames, const FlowPredictor &predictor,
                         int frameNumber, Output &output,
                         odometry::FrameVisualization *debug) = 0;

    // Not owned; null for none.
    virtual void setDebugHook(TrackerDebugHook *hook) = 0;

    // Number of tracks remembered, including those not matched lately that
    // are not yet forgotten.
    virtual std::size_t trackCount() const = 0;

    // Kind KIND_ORB reads the frames' ORB features, KIND_FREAK their FREAK
    // features; another kind throws std::runtime_error. With `culling` set the
    // target track count is maxDescriptorTracks and surplus tracks are culled
    // from the most crowded image regions; otherwise the target is
    // maxKeyFrameDescriptorTracks over the whole image. The overlaps name the
    // camera pairs for stereo matching and the RANSAC stereo checks.
    static std::unique_ptr<DescriptorTracker> create(int kind, bool culling,
                                                     const std::vector<OverlapRect> &overlaps,
                                                     const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
