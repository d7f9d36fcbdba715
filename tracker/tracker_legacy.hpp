#ifndef TERVALO_TRACKER_TRACKER_LEGACY_HPP
#define TERVALO_TRACKER_TRACKER_LEGACY_HPP

// tracker::TrackerLegacy: the tracker back end for frame sets that carry
// ready-made tracker images in their two legacy image slots (first camera,
// optionally a second camera). The images do their own flow, pyramids and
// detection; this back end follows the first image over time, finds the
// second image's view from the first image (stereo, checked against
// epipolar curves) or from the previous second image (temporal), and
// detects new features on the first image.
//
// Owned by the tracker driver and called on its thread only; the parameters
// must outlive it.

#include <cstddef>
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

class TrackerLegacy {
public:
    virtual ~TrackerLegacy() = default;

    // `tracks` holds a copy of `previousTracks` (camera 0, same order) on
    // entry and gets their continuation into the current legacy images.
    // The previous frame set is held for the duration of the call.
    virtual void track(const TrackerInput &input, std::shared_ptr<FrameSet> previousFrameSet,
                       const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
                       odometry::FrameVisualization *visualization) = 0;

    // Refills `candidates` with new features of the first legacy image, kept
    // `minDistance` pixels from the alive previous tracks, each with its
    // stereo view in the second image when there is one.
    virtual void detect(const TrackerInput &input, const std::vector<Feature> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;

    // One or two cameras (the track record holds two views); any other
    // count throws std::out_of_range.
    static std::unique_ptr<TrackerLegacy> create(std::size_t cameraCount,
                                                 const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
