// The EKF session: construction, rebuild and the small operations of its
// interfaces.

#include "odometry/coordinate_transformer.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/session.hpp"

#include "config/parameters.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/visual_update/duplicate_frame_check.hpp"
#include "odometry/ekf_init.hpp"
#include "odometry/ekf/ekf_update_uncertainty.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/session_implementation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "odometry/velocity_generator.hpp"
#include "odometry/vio_init.hpp"
#include "slam/pose_sample.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// Not in the settings record: the frame-rate estimate before two frame
// intervals are known, and the IMU's.
constexpr double NOMINAL_FRAME_RATE = 30.0;
constexpr std::size_t FRAME_RATE_WINDOW = 10;
constexpr double NOMINAL_IMU_RATE = 100.0;
constexpr std::size_t IMU_RATE_WINDOW = 100;
// Updates closer together than this get proportionally larger variances.
constexpr double UPDATE_INTERVAL = 1.0;
// The altitude update's variance is this fraction of the barometric one.
constexpr double ALTITUDE_VARIANCE_FRACTION = 0.1;

// Fills the ekf and trackerControl factories when they are empty, so the constructor can call them
// without a check. An empty slam factory stays empty and reaches SlamHandler::create as it is.
Session::Components completed(const Session::Components &given) {
    Session::Components components = given;
    if (!components.ekf) components.ekf = &EKF::create;
    if (!components.trackerControl) {
        components.trackerControl = [](const Parameters &parameters) {
            return TrackerControl::create(parameters);
        };
    }
    return components;
}

} // namespace

// The initialisers run in member order: ctx takes the context before parameters is read from it.
// The factories are called through this->components, because the constructor argument of the same
// name may still hold empty ones. A context taken over from an earlier session already carries
// some parts; those are kept and the absent ones created.
SessionImplementation::SessionImplementation(std::unique_ptr<BackEndContext> context,
                                             Barometer *barometer, const Components &components)
    : components(completed(components)),
      ctx(std::move(context)),
      parameters(ctx->parameters),
      barometer(barometer),
      ekf(this->components.ekf(*parameters)),
      store(*parameters),
      frameRate(util::FpsEstimator::create(NOMINAL_FRAME_RATE, FRAME_RATE_WINDOW)),
      imuRate(util::FpsEstimator::create(NOMINAL_IMU_RATE, IMU_RATE_WINDOW)),
      visualUpdate(VisualUpdate::create(*parameters)),
      stationarity(*parameters),
      poseTrailPool([] { return std::make_unique<std::vector<Output::PoseTrailPose>>(); },
                    "backend pose trail") {
    const ParametersOdometry &o = parameters->odometry;
    if (o.useHeading) headingState = HeadingState::create(*parameters);
    trackerControl = this->components.trackerControl(*parameters);
    vio = EKFVioAdapter::create(*ekf, store);
    if (parameters->tracker.duplicateFrameCheck) {
        duplicateFrameCheck = DuplicateFrameCheck::create(*parameters);
    }
    pointCloudHandler = PointCloudHandler::create(*parameters);
    // The setting is a standard deviation, so it is squared before the fraction applies: 2 gives 2
    // * 2 * 0.1 = 0.4.
    altitudeNoise = EkfUpdateUncertainty::create(
        UPDATE_INTERVAL, o.altitudeUpdateStd * o.altitudeUpdateStd * ALTITUDE_VARIANCE_FRACTION);
    speedNoise =
        EkfUpdateUncertainty::create(UPDATE_INTERVAL, o.speedVarianceScale * o.speedVarianceScale);
    const double velocityScale = o.velocityCovarianceScale;
    velocityNoise = EkfUpdateUncertainty::create(UPDATE_INTERVAL, velocityScale * velocityScale);
    magnetometerNoise = EkfUpdateUncertainty::create(UPDATE_INTERVAL, o.magnetometerNoise);
    if (o.ekfInitEnabled && parameters->tracker.useStereo) ekfInit = EkfInit::create(*parameters);
    if (o.velocityFromPositions && !o.globalPositionHorizontalOnly) {
        // The generator lives in the context, so a rebuilt session keeps the one it finds; it is
        // enabled in either case.
        if (!ctx->velocityGenerator) {
            ctx->velocityGenerator = VelocityGenerator::create(*parameters);
        }
        ctx->velocityGenerator->setEnabled(1);
    }
    // Must come before distributePublisher, which dereferences the estimator without a null check.
    if (!ctx->trackingQuality) ctx->trackingQuality = TrackingQualityEstimator::create(*parameters);
    DebugPublisher *connected = publisher();
    if (connected) distributePublisher(connected);
    if (!ctx->vioInit) {
        ctx->vioInit = VioInit::create(*parameters, nullptr, nullptr, true, false);
        // distributePublisher does not reach the initialiser, so the code that creates one hands
        // it the publisher.
        if (connected) ctx->vioInit->setDebugPublisher(connected);
    }
    if (parameters->slam.useSlam) {
        // The handler is given a reference to the transformer, which is therefore made first and,
        // being declared first, destroyed after it.
        coordinateTransformer = std::make_unique<CoordinateTransformer>(*parameters);
        slamHandler = SlamHandler::create(*ctx, *coordinateTransformer, this->components.slam);
        slamHandler->connectDebugAPI(ctx->debugApi);
    }
}

SessionImplementation::~SessionImplementation() {
    // Without this the user sees a run without outputs and no reason.
    if (slamHandler && slamHandler->waitsForSlamReference() && !globallyAligned && outputsHeldForReference > 0) {
        // Reached when the handler waits for a reference, the session was never aligned and at
        // least one output was held. The count belongs to the session and not to the context, so a
        // rebuild starts it at zero.
        util::warn("%zu tracking outputs were held as not ready: SLAM never placed the session in %s "
                   "(slamPoseFeedback, slamOutputWaitsForReference and slamAbsolutePoseAlignment wait for "
                   "that; outputInAnyStatus shows the outputs anyway)",
                   outputsHeldForReference,
                   parameters->slam.mapLoadPath.empty() ? "its map" : "the loaded map");
    }
}

DebugPublisher *SessionImplementation::publisher() const {
    // ctx is null once releaseContext has moved it to a successor; the old session then reports no
    // publisher.
    return ctx ? connectedPublisher(ctx->debugApi) : nullptr;
}

// The pointer to member selects which update time is written, so one method serves them all. With
// no publisher connected the call does nothing.
void SessionImplementation::publishUpdateTime(double DebugPublisher::UpdateTimes::*field,
                                              double time) const {
    if (DebugPublisher *p = publisher()) {
        p->publish([field, time](DebugPublisher::Output &out) { out.updateTimes.*field = time; });
    }
}

void SessionImplementation::distributePublisher(DebugPublisher *p) {
    pointCloudHandler->setDebugPublisher(p);
    if (ekfInit) ekfInit->setDebugPublisher(p);
    visualUpdate->setDebugPublisher(p);
    trackerControl->setDebugPublisher(p);
    ctx->trackingQuality->setDebugPublisher(p);
}

void SessionImplementation::connectDebugAPI(DebugAPI *debugApi) {
    ctx->debugApi = debugApi;
    if (DebugPublisher *p = publisher()) distributePublisher(p);
    if (slamHandler) slamHandler->connectDebugAPI(debugApi);
}

bool SessionImplementation::needsInitialPose() const { return !ctx->vioInit->isInitialized(); }

// Feeds the given pose and velocity to the initialiser as samples with unit covariance, then marks
// the start as explicit. The filter is not touched here, and once the initialiser has finished the
// call has no effect.
void SessionImplementation::initializeFromPose(const InitialPose &pose) {
    VioInit &init = *ctx->vioInit;
    if (init.isInitialized()) return;
    slam::PoseSample sample;
    sample.time = pose.time;
    sample.position = pose.position;
    sample.orientation = pose.orientation;
    sample.positionCovariance = Eigen::Matrix3d::Identity();
    init.addPose(sample);
    VelocitySample velocity;
    velocity.time = pose.time;
    velocity.velocity = pose.velocity;
    velocity.covariance = Eigen::Matrix3d::Identity();
    velocity.generated = false;
    init.addVelocity(velocity);
    init.setExplicitStart(true);
}

// Replaces the initialiser with a new one seeded with the pose. goodPosition is set too, so that a
// rebuild with carry-over before its next update starts from this position and not from an older
// one.
void SessionImplementation::restartFromPose(const Eigen::Vector3d &position,
                                            const Eigen::Vector4d &orientation,
                                            bool aligned) {
    ctx->vioInit = VioInit::create(*parameters, &position, &orientation, false, aligned);
    goodPosition = position;
    if (DebugPublisher *p = publisher()) ctx->vioInit->setDebugPublisher(p);
}

double SessionImplementation::timeShift() const { return ekf->getTimeShift(); }

// Grades the output from 0, the best, to 2. Missing global alignment or lost tracking gives 2;
// degraded tracking or a camera trail that is still filling gives 1.
int SessionImplementation::outputReliability() const {
    if (!globallyAligned) return 2;
    const TrackingQualityEstimator &quality = *ctx->trackingQuality;
    if (!quality.isTrackingOrDegraded()) return 2;
    // With cameraTrailLength = 20 the store must hold 21 frames: 20 frames give 1 even while
    // tracking is good, 21 give 0.
    const std::size_t fullTrail = static_cast<std::size_t>(parameters->odometry.cameraTrailLength) + 1;
    return !quality.isTracking() || store.frameCount() < fullTrail ? 1 : 0;
}

// With globalPoseAlignOnly, external poses are ignored from the moment their state reports
// alignment. Without an external-pose state the answer is false.
bool SessionImplementation::ignoresPoseInputs() const {
    return parameters->odometry.globalPoseAlignOnly && ctx->externalPoseState &&
           ctx->externalPoseState->isAligned();
}

Eigen::Vector4d SessionImplementation::currentOrientation() const { return ekf->getOrientation(); }

void SessionImplementation::resetPose(const Eigen::Vector3d &position,
                                      const Eigen::Vector4d &orientation, int trailIndex) {
    ekf->setPose(position, orientation, trailIndex);
    // The estimator's trail holds poses from before the jump, so it is reset along with the
    // filter's pose.
    ctx->trackingQuality->resetPoseTrail();
}

void SessionImplementation::headingUpdate(double headingDegrees, const Eigen::Vector3d &direction,
                                          double noise, int trailIndex, double gate) {
    ekf->updateHeadingDirection(headingDegrees, direction, noise, trailIndex, gate, false);
}

void SessionImplementation::horizontalSpeedUpdate(double speed, double variance) {
    ekf->updateHorizontalSpeed(speed, variance);
}

// Hands the id to the track store as a pending frame. dropIdsBelow gets the bound plus one so that
// the bound itself goes too: a bound of 7 calls it with 8.
void SessionImplementation::registerTrackId(int id, Optional<int> bound) {
    store.addPendingFrame(id);
    // Up to and including the bound.
    if (bound.present) store.dropIdsBelow(bound.value + 1);
}

void SessionImplementation::addAltitudeReference(double time, double altitude, double scale) {
    // The barometer takes altitude before time, the reverse of this method's order. Without a
    // barometer the reference is dropped.
    if (barometer) barometer->addAltitudeReference(altitude, time, scale, 1);
}

std::unique_ptr<Session> Session::create(const Parameters &parameters,
                                         api::OutputProcessor *outputProcessor,
                                         Barometer *barometer) {
    return create(parameters, outputProcessor, barometer, Components());
}

std::unique_ptr<Session> Session::create(const Parameters &parameters,
                                         api::OutputProcessor *outputProcessor,
                                         Barometer *barometer, const Components &components) {
    auto context = std::make_unique<BackEndContext>(parameters);
    // Set before the session is built, since its constructor hands the context to the SLAM
    // hand-off when useSlam is on.
    context->outputProcessor = outputProcessor;
    return std::make_unique<SessionImplementation>(std::move(context), barometer, components);
}

// The order matters: read what may carry over, release the context, build the successor, then
// bring the context's parts to a fresh start. The constructor keeps an initialiser and a quality
// estimator it finds, so they have to be replaced or reset here.
std::unique_ptr<Session> Session::rebuild(std::unique_ptr<EkfBackEnd> previous,
                                          Barometer *barometer, bool carryOver) {
    auto *old = dynamic_cast<SessionImplementation *>(previous.get());
    TERVALO_CHECK(old);
    const Eigen::Vector3d position = old->lastGoodPosition();
    const Eigen::Vector4d orientation = old->currentOrientation();
    const bool aligned = old->hasGlobalAlignment();
    const Components components = old->componentFactories();
    auto session =
        std::make_unique<SessionImplementation>(old->releaseContext(), barometer, components);
    BackEndContext &context = session->mutableContext();
    const Parameters &parameters = *context.parameters;
    if (carryOver) {
        context.vioInit = VioInit::create(parameters, &position, &orientation, false, aligned);
        // A new session starts with a zero goodPosition; setting it lets another rebuild soon
        // after carry the same position on.
        session->setLastGoodPosition(position);
        if (DebugPublisher *p = connectedPublisher(context.debugApi)) {
            context.vioInit->setDebugPublisher(p);
        }
        session->setGloballyAligned(aligned);
    } else {
        // The existing initialiser is kept and reset; goodPosition stays zero and globallyAligned
        // false, the defaults of a new session.
        context.vioInit->reset();
    }
    if (context.externalPoseState) context.externalPoseState->reset();
    context.trackingQuality->reset();
    // Destroyed last: the old session's SLAM handler was created on this context, which the new
    // session now keeps alive. The destructor may still log the warning about held outputs.
    previous.reset();
    return session;
}

} // namespace odometry
