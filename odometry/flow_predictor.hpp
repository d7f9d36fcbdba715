#ifndef TERVALO_ODOMETRY_FLOW_PREDICTOR_HPP
#define TERVALO_ODOMETRY_FLOW_PREDICTOR_HPP

// The optical-flow prediction that the tracker control hands to the trackers:
// where points of one frame appear in another, from the VIO state when it is
// ready and from the camera extrinsics otherwise. A pure function of its
// arguments, called on the odometry thread during tracking.

#include <vector>

#include "tracker/feature.hpp"
#include "util/optional.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class OpticalFlowPredictorCallbacks;
struct Parameters;

// Refills `output` with one point per input point, in order. `fromPrevious`
// and `toPrevious` tell whether `from` and `to` belong to the previous frame
// set (temporal flow: 1 and 0; two cameras of the current frame set: 0 and 0).
// With `predictionDistance` points are placed at that distance, rays pointing
// down on the horizontal plane that far below the camera; without it each
// point comes from its track's 3-D point when the callbacks have one, else at
// the assumed feature depth along its ray. A point that cannot be predicted is
// passed through unchanged. Without a prediction distance `trackIds` must hold
// an id per point (std::out_of_range otherwise).
void predictFlow(const OpticalFlowPredictorCallbacks &callbacks, const Parameters &parameters,
                 const Optional<double> &predictionDistance,
                 const std::vector<tracker::Feature::Point> &points,
                 const std::vector<int> &trackIds, const tracker::Frame *from,
                 const tracker::Frame *to, int fromPrevious, int toPrevious,
                 std::vector<tracker::Feature::Point> &output);

} // namespace odometry

#endif
