#ifndef TERVALO_TRACKER_PRE_TRACKED_HPP
#define TERVALO_TRACKER_PRE_TRACKED_HPP

// tracker::PreTracked: the tracker back end for features the caller tracked
// itself. Each input frame lists features with the caller's ids: a track
// whose id comes again moves to the new position, a track whose id is
// missing is lost, and ids not yet tracked become new-track candidates. With
// a pre-tracked depth frame every position also gets its depth from the
// depth frame attached to that frame. No image processing.
//
// Owned by the tracker driver and called on its thread only.

#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class FrameSet;

class PreTracked {
public:
    virtual ~PreTracked() = default;

    // `tracks` holds the previous tracks of camera 0 on entry; alive ones are
    // moved to their id's position in the current frame set or marked lost
    // (status 3). A frame without features leaves everything as it is. The
    // previous frame set, previous tracks and visualisation are not used.
    virtual void track(const TrackerInput &input, const FrameSet *previousFrameSet,
                       const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
                       odometry::FrameVisualization *visualization) = 0;

    // Refills `candidates` with one record per feature whose id was not in
    // the track list of the last track call, in a shuffled order.
    virtual void detect(const TrackerInput &input, const std::vector<Feature> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;

    static std::unique_ptr<PreTracked> create(const FrameSet &frameSet);
};

} // namespace tracker

#endif
