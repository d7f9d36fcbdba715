#ifndef TERVALO_TRACKER_DESCRIPTOR_TRACKER_HPP
#define TERVALO_TRACKER_DESCRIPTOR_TRACKER_HPP

// tracker::DescriptorTracker: builds tracks from key points that already
// carry binary descriptors (ORB or FREAK features on the frames) instead of
// following image patches. Owned by its creator (the odometry's tracker
// control) and called on that owner's thread only.

#include <vector>

#include "tracker/descriptor_observation_store.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class Frame;
class TrackerDebugHook;

class DescriptorTracker {
public:
    struct Output {
        std::vector<Feature> features;
        // One entry per reported track, in the same order.
        slam::DescriptorObservationStore descriptors;
    };

    virtual ~DescriptorTracker() = default;
    // Clears and refills `output` with the tracks of the frames (one per
    // camera, in camera order; entries may be null). `visualization` may be null.
    virtual void process(const std::vector<const Frame *> &frames, const FlowPredictor &predictor,
                         int frameNumber, Output &output,
                         odometry::FrameVisualization *visualization) = 0;
    // Not owned; null for none.
    virtual void setDebugHook(TrackerDebugHook *hook) = 0;
};

} // namespace tracker

#endif
