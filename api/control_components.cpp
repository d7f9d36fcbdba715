#include "api/control_components.hpp"

#include "aft/backend/sync_vio.hpp"
#include "api/mapping/mapper_factory.hpp"
#include "odometry/aft_session.hpp"
#include "odometry/session.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
#include "slam/sync_slam_components.hpp"

namespace api {
namespace {

std::unique_ptr<slam::Slam> slamWithMapper(const odometry::Parameters &parameters,
                                           OutputProcessor *outputProcessor) {
    return slam::createAsyncSlam(
        parameters, outputProcessor,
        [](const odometry::Parameters &p, const slam::Slam::Input &first, OutputProcessor *processor,
           slam::DebugPublisher *debugPublisher) {
            slam::SyncSlamComponents parts = slam::defaultSyncSlamComponents(p);
            parts.mapperFactory = mapperFactory();
            return slam::createSyncSlam(p, first, processor, debugPublisher, std::move(parts));
        });
}

} // namespace

odometry::ControlComponents sessionControlComponents() {
    odometry::ControlComponents components = odometry::defaultControlComponents();
    // Rebuilt sessions keep the components of the session they replace.
    components.ekfSession = [](const odometry::Parameters &parameters, OutputProcessor *outputProcessor,
                               odometry::Barometer *barometer) {
        odometry::Session::Components parts;
        parts.slam = slamWithMapper;
        return std::unique_ptr<odometry::EkfBackEnd>(
            odometry::Session::create(parameters, outputProcessor, barometer, parts));
    };
    components.aftSession = [](const odometry::Parameters &parameters, OutputProcessor *outputProcessor) {
        odometry::AftSession::Components parts;
        parts.slamAft = aft::syncVioFactory();
        return std::unique_ptr<odometry::BackEnd>(odometry::AftSession::create(parameters, outputProcessor, parts));
    };
    components.rebuildAftSession = [](std::unique_ptr<odometry::BackEnd> previous) {
        return std::unique_ptr<odometry::BackEnd>(odometry::AftSession::rebuild(std::move(previous)));
    };
    return components;
}

} // namespace api
