#ifndef TERVALO_ODOMETRY_BACK_END_CONTEXT_HPP
#define TERVALO_ODOMETRY_BACK_END_CONTEXT_HPP

// odometry::BackEndContext: what must survive when the control object
// rebuilds the EKF session: the VIO initialiser, the external-pose state, the
// velocity generator, the tracking-quality estimator, the record of what the
// cameras gave (shared with the session's owners), the connected debug
// interface, the pool of output point lists and the pool of SLAM inputs. Created with the first EKF
// session and owned by whichever session is current; odometry thread only.

#include <memory>
#include <vector>

#include "odometry/visual_update/output.hpp"
#include "slam/slam_input.hpp"
#include "util/allocator.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

class ExternalPoseState;
class TrackingQualityEstimator;
class VisualEvidence;
class VelocityGenerator;
class VioInit;
struct DebugAPI;
struct Parameters;

struct BackEndContext {
    // The parameters must outlive the context.
    explicit BackEndContext(const Parameters &parameters);
    ~BackEndContext();

    BackEndContext(const BackEndContext &) = delete;
    BackEndContext &operator=(const BackEndContext &) = delete;

    const Parameters *parameters;
    // Not owned; handed on to the SLAM hand-off.
    api::OutputProcessor *outputProcessor = nullptr;
    std::unique_ptr<VioInit> vioInit;
    // Created when the first pose inputs arrive.
    std::unique_ptr<ExternalPoseState> externalPoseState;
    // May stay null.
    std::unique_ptr<VelocityGenerator> velocityGenerator;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    // Not owned; null while none is connected.
    DebugAPI *debugApi = nullptr;
    // "session point cloud": the outputs' point lists.
    util::Allocator<std::vector<PointFeature>> pointCloudPool;
    // "SLAM input store": inputs of the SLAM hand-off.
    util::Allocator<slam::SlamInput> slamInputPool;
    // Never null.
    std::shared_ptr<VisualEvidence> visualEvidence;
};

} // namespace odometry

#endif
