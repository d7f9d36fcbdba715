#ifndef TERVALO_TRACKER_FLOW_STEP_HPP
#define TERVALO_TRACKER_FLOW_STEP_HPP

// The pieces every optical-flow back end shares: the flow step (one
// optical-flow call between two frames, seeded by the odometry's prediction),
// the recording of that prediction for visualisation, and the stereo
// epipolar check. Free functions run on the tracker's thread;
// all lists belong to the caller and are reused.

#include <vector>

#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
struct ParametersTracker;
}

namespace tracker {

class Frame;
class OpticalFlow;

// What a flow kind records in the visualisation record.
enum FlowKind : int {
    FLOW_KIND_NEW_STEREO = 0,  // stereo flow of new candidates
    FLOW_KIND_TEMPORAL = 1,  // frame to frame
    FLOW_KIND_STEREO = 2,  // stereo flow of continued tracks
};

struct FlowRequest {
    const std::vector<Feature::Point> &sourcePoints;
    // Receives the initial guesses (when predicting) and then the found points.
    std::vector<Feature::Point> &targetPoints;
    const std::vector<int> &trackIds;
    std::vector<int> &statuses;
    const Frame &sourceFrame;
    const Frame &targetFrame;
    // Passed to the prediction: (1, 0) frame to frame, (0, 0) stereo.
    int temporal;
    int option;
    OpticalFlow &opticalFlow;
    // Null counts as an empty function.
    const FlowPredictor *flowPredictor;
    const odometry::ParametersTracker &settings;
    FlowKind kind;
    odometry::FrameVisualization *visualization;
};

// Records the predicted target points by track id in the visualisation's
// prediction map of the source frame (frame-to-frame flow, opticalFlowDebugMode
// PRIMARY) or of the target frame (stereo flow of continued tracks, SECONDARY);
// other kinds and modes record nothing.
void recordFlowPredictions(const odometry::ParametersTracker &settings, FlowKind kind,
                           const Frame &sourceFrame, const Frame &targetFrame,
                           const std::vector<int> &trackIds,
                           const std::vector<Feature::Point> &targetPoints,
                           odometry::FrameVisualization &visualization);

// With useFlowPrediction the prediction fills the target points first (an
// empty predictor throws std::bad_function_call) and, per opticalFlowDebugMode,
// is recorded; then the flow runs between the frames' pyramids, which must
// have been built. A frame-to-frame flow whose tracked points show a
// significant brightness gain (opticalFlowGainThreshold) runs again against
// the target scaled back by it. Returns the optical flow's result.
int runFlowStep(const FlowRequest &request);

// Rejects stereo matches whose target pixel lies farther than
// maxEpipolarErrorPixels (per 720 pixels of the source image's smaller side)
// from the epipolar curve of the source pixel: second-view status 7, and the
// first-view status too unless keepFirstView. Only matches whose two statuses
// are usable are checked; nothing happens when the setting is 0 or below.
// Both frames must be configured and have cameras.
void checkEpipolar(const std::vector<Feature::Point> &sourcePoints,
                   const std::vector<Feature::Point> &targetPoints, const Frame &sourceFrame,
                   const Frame &targetFrame, std::vector<int> &firstStatuses,
                   std::vector<int> &secondStatuses, std::vector<Feature::Point> &curve,
                   const odometry::Parameters &parameters, bool keepFirstView,
                   odometry::FrameVisualization *visualization);

} // namespace tracker

#endif
