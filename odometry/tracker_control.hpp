#ifndef TERVALO_ODOMETRY_TRACKER_CONTROL_HPP
#define TERVALO_ODOMETRY_TRACKER_CONTROL_HPP

// odometry::TrackerControl, the odometry's single entry into feature
// tracking: per frame set it picks the tracking frames, runs the optical-flow
// tracker (or the descriptor tracker when the frame set carries descriptors)
// with a flow predictor over the VIO state, and decides from the tracks'
// bearings whether the rig is visually static.
//
// Owned by the back end (or the take-off initialiser) that created it and
// called on the odometry thread only, one call at a time; the parameters must
// outlive it. The trackers are created on first use.

#include <functional>
#include <memory>
#include <vector>

#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/overlap_rect.hpp"
#include "odometry/visual_update/stationarity_reference.hpp"
#include "util/optional.hpp"

namespace tracker {
class DescriptorTracker;
class FrameSet;
class Tracker;
} // namespace tracker

namespace odometry {

class DebugPublisher;
class OpticalFlowPredictorCallbacks;
struct Parameters;

class TrackerControl : public StationarityReference {
public:
    // Visual stationarity results.
    static constexpr int STATIONARITY_STATIC = 0;
    static constexpr int STATIONARITY_UNDETERMINED = 1;
    static constexpr int STATIONARITY_MOVING = 2;

    struct Input {
        // Metres: place unprojected points at this distance for flow
        // prediction; absent: the assumed feature depth along the ray.
        Optional<double> predictionDistance;
    };

    // Written by apply; the caller owns it and reuses it from call to call.
    struct Output {
        // The tracks of the frame set and, from the descriptor tracker, one
        // descriptor entry per track.
        std::vector<tracker::Feature> features;
        slam::DescriptorObservationStore descriptors;
        // Bearing comparison with the reference tracks (STATIONARITY_*).
        int visualStationarity = STATIONARITY_UNDETERMINED;
        // At least the settle time has passed since the last frame set whose
        // comparison was not static.
        bool visuallyStationary = false;
        // Input time of this frame set minus that of the previous one; 0 at first.
        double frameSetInterval = 0.0;
    };

    // Factories of the trackers (tests inject fakes).
    struct Trackers {
        std::function<std::unique_ptr<tracker::Tracker>(const Parameters &)> tracker;
        // (kind 1 ORB or 2 FREAK, culling, overlaps, parameters).
        std::function<std::unique_ptr<tracker::DescriptorTracker>(
            int kind, bool cull, const std::vector<tracker::OverlapRect> &overlaps,
            const Parameters &)>
            descriptorTracker;
    };

    // The trackers of this build.
    static Trackers defaultTrackers();
    static std::unique_ptr<TrackerControl> create(const Parameters &parameters);
    static std::unique_ptr<TrackerControl> create(const Parameters &parameters,
                                                  const Trackers &trackers);

    virtual ~TrackerControl() = default;

    // One tracking step. Errors of the trackers pass to the caller; with
    // camera poses for the tracker (`uprightRansac`) a frame set without
    // tracking frames throws std::out_of_range.
    virtual void apply(const OpticalFlowPredictorCallbacks &callbacks,
                       std::shared_ptr<tracker::FrameSet> frameSet, const Input &input,
                       Output &output) = 0;
    // The optical-flow tracker drops the track at its next step.
    virtual void removeTrack(int trackId) = 0;
    // Not owned; null disconnects. Trackers created later get it too.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace odometry

#endif
