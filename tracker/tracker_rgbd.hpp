#ifndef TERVALO_TRACKER_TRACKER_RGBD_HPP
#define TERVALO_TRACKER_TRACKER_RGBD_HPP

// tracker::TrackerRgbd: the tracker back end for a colour camera with a depth
// image (a depth pair of the frame set). Features are detected and followed
// over time by optical flow on the colour frame only; the depth frame
// attached to the pair's second frame gives each feature's 3-D point, whose
// projection into the second frame's camera becomes the feature's second
// view, so every feature with depth is a two-view track without stereo
// matching.
//
// Owned by the tracker driver and called on its thread only; the parameters
// must outlive it.

#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
}

namespace tracker {

class FrameSet;

class TrackerRgbd {
public:
    virtual ~TrackerRgbd() = default;

    // `tracks` holds a copy of `previousTracks` (camera 0, same order) on
    // entry and gets their continuation: first view by flow from the
    // previous colour frame, second view from depth.
    virtual void track(const TrackerInput &input, const FrameSet *previousFrameSet,
                       const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
                       odometry::FrameVisualization *visualization) = 0;

    // Refills `candidates` with new features of the colour frame, kept
    // `minDistance` pixels from the alive previous tracks, each with its
    // second view from depth.
    virtual void detect(const TrackerInput &input, const std::vector<Feature> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;

    // `aligned` picks the frame set's aligned depth pair, else the unaligned one.
    static std::unique_ptr<TrackerRgbd> create(const odometry::Parameters &parameters,
                                               bool aligned);
};

} // namespace tracker

#endif
