/*
 * Takes the default odometry components and replaces the three factories that make or rebuild a
 * session. The EKF path nests factories: the session factory installs a SLAM factory, which in
 * turn builds the synchronous SLAM with the mapper added and hands it to the wrapper. The AFT
 * paths do not use the wrapper. Nothing is built here; the stored functions run later, so they
 * hold their own copies of what they need.
 */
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
                                           OutputProcessor *outputProcessor, const SyncSlamWrapper &wrapSlam) {
    return slam::createAsyncSlam(
        parameters, outputProcessor,
        [wrapSlam](const odometry::Parameters &p, const slam::Slam::Input &first, OutputProcessor *processor,
                   slam::DebugPublisher *debugPublisher) {
            // Start from the defaults and replace the mapper alone, so the other SLAM parts stay
            // as they are.
            slam::SyncSlamComponents parts = slam::defaultSyncSlamComponents(p);
            parts.mapperFactory = mapperFactory();
            std::unique_ptr<slam::SyncSlam> built =
                slam::createSyncSlam(p, first, processor, debugPublisher, std::move(parts));
            // An empty wrapper hands the built SLAM on unchanged; otherwise ownership passes
            // through the wrapper.
            return wrapSlam ? wrapSlam(std::move(built)) : std::move(built);
        });
}

} // namespace

odometry::ControlComponents sessionControlComponents(const SyncSlamWrapper &wrapSlam) {
    odometry::ControlComponents components = odometry::defaultControlComponents();
    // Rebuilt sessions keep the components of the session they replace.
    components.ekfSession = [wrapSlam](const odometry::Parameters &parameters, OutputProcessor *outputProcessor,
                                       odometry::Barometer *barometer) {
        odometry::Session::Components parts;
        parts.slam = [wrapSlam](const odometry::Parameters &slamParameters, OutputProcessor *processor) {
            return slamWithMapper(slamParameters, processor, wrapSlam);
        };
        return std::unique_ptr<odometry::EkfBackEnd>(
            odometry::Session::create(parameters, outputProcessor, barometer, parts));
    };
    components.aftSession = [](const odometry::Parameters &parameters, OutputProcessor *outputProcessor) {
        odometry::AftSession::Components parts;
        parts.slamAft = aft::syncVioFactory();
        return std::unique_ptr<odometry::BackEnd>(odometry::AftSession::create(parameters, outputProcessor, parts));
    };
    // The previous session is moved in and consumed, so the caller must use the returned one.
    components.rebuildAftSession = [](std::unique_ptr<odometry::BackEnd> previous) {
        return std::unique_ptr<odometry::BackEnd>(odometry::AftSession::rebuild(std::move(previous)));
    };
    return components;
}

} // namespace api
