#ifndef TERVALO_TRACKER_TRACKER_MULTI_HPP
#define TERVALO_TRACKER_TRACKER_MULTI_HPP

// tracker::TrackerMulti: the optical-flow tracker back end for one or more
// ordinary cameras. It follows every track from its camera's previous frame
// into the current one, matches single-view tracks into overlapping cameras
// by stereo flow (checked against epipolar curves), and detects new features
// per camera outside the regions a lower-numbered camera already covers.
// Owned by the tracker driver and called on its thread only; the parameters
// and the overlap list must outlive it (the overlap list unchanged).
//
// Lists indexed by camera (previous frame sets, previous tracks, previous
// indices) and a track's camera indices use positions in the frame set's list
// of tracked frames (FrameSet::getVioFrames).

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "tracker/frame/overlap_rect.hpp"
#include "tracker/tracker_input.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
}

namespace tracker {

class FrameSet;

class TrackerMulti {
public:
    virtual ~TrackerMulti() = default;

    // Refills `tracks` with the continuation of every previous track of each
    // camera whose previous and current frames are present, and appends to
    // previousIndices[camera] the index in `tracks` of each continued record
    // (the caller empties those lists first). Then looks for second views.
    virtual void track(const TrackerInput &input,
                       const std::vector<std::shared_ptr<FrameSet>> &previousFrameSets,
                       const std::vector<std::vector<Feature>> &previousTracks,
                       std::vector<Feature> &tracks,
                       std::vector<std::vector<std::size_t>> &previousIndices,
                       odometry::FrameVisualization *visualization) = 0;

    // Refills `candidates` with fresh records of new features, kept
    // `minDistance` pixels from the previous tracks' positions, without
    // second views; draws the frame's order of the overlapping cameras.
    virtual void detect(const TrackerInput &input,
                        const std::vector<std::vector<Feature>> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;

    // Looks for the second views of this frame's candidates (all or some of
    // those detect gave, in any slices) in the overlapping cameras. Each
    // candidate's result is its own, whatever else the list holds.
    virtual void matchSecondViews(const TrackerInput &input, std::vector<Feature> &candidates) = 0;

    // Detectors are sized to the frame set's tracked frames; the overlap list
    // (null: none) fixes the stereo pairs and the detection masks.
    static std::unique_ptr<TrackerMulti> create(const FrameSet &frameSet,
                                                const std::vector<OverlapRect> *overlaps,
                                                const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
