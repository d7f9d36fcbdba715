/*
 * Fills the empty slots of a component set with built-in parts, wiring them to the objects of the
 * SLAM that owns them. A default set carries only the builtIns flag; the SLAM's constructor sees
 * it and calls fillBuiltInComponents with a context of pointers and callbacks. Slots the caller
 * has already filled are kept, and the mapper factory is left as it came.
 */
#include "slam/sync_slam_components.hpp"

#include <utility>

#include "config/parameters.hpp"
#include "slam/april_tag.hpp"
#include "slam/icp_registration.hpp"
#include "slam/key_frame_icp.hpp"
#include "slam/loop_closure_place_recognition.hpp"
#include "slam/multiway_registration.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

class AprilTagDetection : public LandmarkDetection {
public:
    explicit AprilTagDetection(std::unique_ptr<AprilTag> aprilTag) : aprilTag(std::move(aprilTag)) {}
    void process(const tracker::FrameSet &frameSet, Map &map) override { aprilTag->process(frameSet, map); }

private:
    std::unique_ptr<AprilTag> aprilTag;
};

} // namespace

SyncSlamComponents defaultSyncSlamComponents(const odometry::Parameters &) {
    SyncSlamComponents components;
    components.builtIns = true;
    return components;
}

void fillBuiltInComponents(SyncSlamComponents &components, const SyncSlamContext &context) {
    // The debug publisher may be null and is therefore not checked here.
    TERVALO_CHECK(context.parameters && context.first && context.nextMapPointId && context.mapSearch &&
                  context.loopClosureOptimizer);
    const odometry::Parameters &parameters = *context.parameters;
    if (!components.mapPointCreator) {
        components.mapPointCreator =
            MapPointCreator::create(context.nextMapPointId, *context.first, parameters, context.debugPublisher);
    }
    // Null in a build without ICP: the SLAM then refuses icpEnabled.
    std::shared_ptr<ICP> icp;
    // The ICP object is made only along with the built-in registration, and this block must come
    // before place recognition, whose hooks share it. With an injected registration, icp stays
    // null and setIcpHooks receives that null.
    if (!components.registration) {
        icp = ICP::create(parameters, context.mapSearch);
        if (icp) components.registration = makeIcpRegistration(icp, MultiwayRegistration::create(parameters));
    }
    if (!components.placeRecognition) {
        LoopClosureSteps::Hooks hooks;
        hooks.localMapTracking = context.localMapTracking;
        hooks.debugImage = context.debugImage;
        hooks.keyFramesFollowOdometry = context.keyFramesFollowOdometry;
        setIcpHooks(hooks, icp);
        components.placeRecognition =
            makeLoopClosurePlaceRecognition(parameters, context.loopClosureOptimizer, context.debugPublisher,
                                            std::move(hooks));
    }
    // Both conditions matter: with AprilTags off the slot stays empty, and the SLAM tests it
    // before each use.
    if (!components.landmarkDetection && parameters.slam.aprilTagsEnabled) {
        components.landmarkDetection =
            std::make_unique<AprilTagDetection>(AprilTag::create(parameters, context.debugPublisher));
    }
}

} // namespace slam
