#ifndef TERVALO_TRACKER_TRACKER_HPP
#define TERVALO_TRACKER_TRACKER_HPP

// tracker::Tracker: turns the stream of frame sets into feature tracks. It
// picks a back end on the first usable frame set, continues the tracks of
// each camera from the frame set in which that camera was last tracked,
// drops views outside the usable area or inside tracker masks, rejects
// outliers with the RANSAC pipeline, thins near-duplicates and surplus
// single-view tracks, reports the alive tracks with ids and ages and accepts
// new tracks up to maxTrackedFeatures.
//
// Created and owned by the odometry's tracker control and called on its
// thread only; the parameters must outlive the tracker. Frame sets are kept
// (shared) as the previous frame set of each camera.

#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

// Receives track lists for debugging; owned by the caller.
class TrackerDebugHook {
public:
    virtual ~TrackerDebugHook() = default;
    virtual void tracks(const std::vector<Feature> &tracks) = 0;
};

class Tracker {
public:
    // Tracks one frame set. On return `output` holds every alive track
    // continued into this frame set (tracks accepted now first appear in the
    // next call). A first call (after creation or reset), or one with nothing
    // to track, leaves `output` as given.
    virtual void process(const TrackerInput &input, std::vector<Feature> &output) = 0;
    // The track ends before the next frame set without being reported again.
    virtual void removeTrack(int id) = 0;
    // Not owned; null for none.
    virtual void setDebugHook(TrackerDebugHook *hook) = 0;
    virtual ~Tracker() = default;
    // Forgets everything but the random generator and the debug hook; ids
    // start at 1 again.
    virtual void reset() = 0;

    // Parses the tracker masks now: a malformed mask setting throws here.
    static std::unique_ptr<Tracker> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
