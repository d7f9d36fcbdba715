/*
 * Creates the parts of the context that exist from the start, the two pools and the visual
 * evidence record; the other owned parts begin as null pointers.
 */
#include "odometry/back_end_context.hpp"

#include "config/parameters.hpp"

#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "odometry/velocity_generator.hpp"
#include "odometry/visual_evidence.hpp"
#include "odometry/vio_init.hpp"

namespace odometry {

BackEndContext::BackEndContext(const Parameters &parameters)
    : parameters(&parameters),
      pointCloudPool([] { return std::make_unique<std::vector<PointFeature>>(); },
                     "session point cloud"),
      slamInputPool([] { return std::make_unique<slam::SlamInput>(); }, "SLAM input store"),
      visualEvidence(std::make_shared<VisualEvidence>(parameters.tracker.maxTrackedFeatures,
                                                      parameters.odometry.minTrackObservations)) {}

// Defined here because the unique_ptr members need complete types to be destroyed, and the header
// only forward-declares them.
BackEndContext::~BackEndContext() = default;

} // namespace odometry
