// The EKF session's per-sample step: propagation, auxiliary measurements,
// initialisation and the per-frame work (tracking, visual update, trail).

#include <algorithm>
#include <cmath>
#include <optional>

#include "config/parameters.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/visual_update/collect_track_observations.hpp"
#include "odometry/visual_update/duplicate_frame_check.hpp"
#include "odometry/ekf_init.hpp"
#include "odometry/ekf/ekf_update_uncertainty.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/session_implementation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "odometry/velocity_generator.hpp"
#include "odometry/vio_init.hpp"
#include "slam/pose_sample.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/scoped_timing.hpp"
#include "util/timing_stats.hpp"

namespace odometry {
namespace {

// Not in the settings record: the session always runs its per-frame step.
constexpr bool VISUAL_PROCESSING = true;
// The accelerometer reading of a sample may lag its gyroscope reading by
// this much before a warning.
constexpr double MAX_ACC_GYRO_TIME_DIFFERENCE = 0.025;
// Trail references to the barometer come from a trail pose this close in time.
constexpr double BAROMETER_REFERENCE_MAX_AGE = 1.0;
// Nearest-pose look-ups without a time limit.
constexpr double NO_TIME_LIMIT = 0.0;

using Times = DebugPublisher::UpdateTimes;

// Keys of the per-stage CPU times in the "VIO functions" collector.
constexpr const char *TIMING_PROPAGATION = "IMU propagation";
constexpr const char *TIMING_TRACKER = "tracker";
constexpr const char *TIMING_VISUAL_UPDATE = "visual update";
// Lidar scans held for the SLAM hand-off between two frames.
constexpr std::size_t MAX_HELD_LIDAR_SCANS = 15;

} // namespace

BackEnd::ProcessResult SessionImplementation::process(
    const SyncedSample &input, const std::vector<slam::PoseSample> &poses, const AhrsOutput *,
    const Optional<util::GnssConverter> &gnssConverter,
    std::shared_ptr<const vps::AltitudeService>, Output &output) {
    const ParametersOdometry &o = parameters->odometry;
    output.globalStatus = Output::GLOBAL_STATUS_VIO;
    // Held for the whole call: a replay may replace the slot's collector meanwhile.
    const std::shared_ptr<util::TimingStats> timingStats =
        util::TimingStats::get(util::TimingStats::Slot::VioFunctions);
    timing = timingStats.get();
    // The velocity generator may fill the copy's velocity.
    SyncedSample sample = input;
    const double t = sample.imu.time;
    TrackingQualityEstimator &quality = *ctx->trackingQuality;

    imuRate->addFrame(t);
    quality.addImuSample(imuRate->fps(), sample);
    if (slamHandler) {
        slamLidarScans.insert(slamLidarScans.end(), sample.lidar.begin(), sample.lidar.end());
        // Frames may be skipped for a while; the hand-off keeps only the newest scans anyway.
        if (slamLidarScans.size() > MAX_HELD_LIDAR_SCANS) {
            slamLidarScans.erase(slamLidarScans.begin(), slamLidarScans.end() - long(MAX_HELD_LIDAR_SCANS));
        }
    }
    if (sample.frameSet) {
        frameRate->addFrame(sample.frameSet->inputTime);
        publishUpdateTime(&Times::sample, t);
    }
    if (ctx->velocityGenerator) {
        for (const slam::PoseSample &pose : poses) {
            ctx->velocityGenerator->addPosition({pose.time, pose.position});
        }
        ctx->velocityGenerator->generate(t, sample.velocity);
    }
    if (DebugPublisher *p = publisher()) {
        for (const slam::PoseSample &pose : poses) {
            if (!lacksOrientation(pose)) p->publishPose(pose.time, pose.position, pose.orientation);
        }
        if (sample.velocity.present) p->publishVelocity(sample.velocity.value, ekf->getPosition());
        if (sample.heading.present) p->publishHeading(sample.heading.value, parameters->imuForward);
    }

    switch (handleInitialization(sample, poses, gnssConverter, output)) {
    case 0: return NO_OUTPUT;
    case 1: return OUTPUT;
    default: break;
    }

    if (!poses.empty() && !ctx->externalPoseState && (o.useGnss || o.useExternalPose)) {
        ctx->externalPoseState = ExternalPoseState::create(*parameters, globallyAligned);
    }
    if (ctx->externalPoseState) applyPoseInputs(t, poses, output);

    const double skew = std::abs(t - sample.imu.accelerometerTime);
    // At IMU rate: the 1st, 10th, 100th ... occurrence is reported.
    if (skew > MAX_ACC_GYRO_TIME_DIFFERENCE && util::isLogarithmicReport(++timestampWarnings)) {
        util::warn("Large acc-gyro timestamp difference: %.3f", skew);
    }

    double frameTime = t;
    {
        const util::ScopedTiming timed(timing, TIMING_PROPAGATION);
        // A frame set's pose belongs at its processing time, not at the IMU
        // sample that carries it.
        frameTime = framePlacement.predict(*ekf, t, sample.imu.gyroscope, sample.imu.accelerometer,
                                           sample.frameSet ? &sample.frameSet->time : nullptr);
    }
    gyroscopeSinceFrame.add(sample.imu.gyroscope);

    applyMagnetometer(sample);
    applyHeading(sample);

    if (sample.velocity.present && globallyAligned &&
        !(o.velocityOnlyWhenNotTracking && quality.outputStatus() == Output::STATUS_TRACKING)) {
        const VelocitySample &velocity = sample.velocity.value;
        const double u = velocityNoise->computeVariance(velocity.time);
        ekf->updateVelocity(velocity.velocity, velocity.covariance * u);
        noVelocityUpdateYet = false;
        publishUpdateTime(&Times::velocity, velocity.time);
    }
    if (sample.speed.present && o.useSpeed) {
        const SpeedSample &speed = sample.speed.value;
        const double v = speedNoise->computeVariance(speed.time);
        ekf->updateSpeed(speed.speed, speed.variance > 0.0 ? v * speed.variance : v);
        publishUpdateTime(&Times::speed, speed.time);
    }
    if (o.imuStationarityDetection) {
        stationarity.addSample(sample.imu.accelerometer);
        ekf->setStationary(stationarity.isStationary());
    }
    if (o.initialZeroVelocityUpdates && noVelocityUpdateYet && !motionSeen) {
        ekf->updateInitialZeroVelocity();
    }
    if (o.speedLimitUpdate && ekf->getHorizontalSpeed() > o.speedLimit) {
        ekf->updateHorizontalSpeed(o.speedLimitTarget, o.speedLimitNoise);
    }
    if (o.useAltitude) {
        updateBarometerReference(sample, gnssConverter);
        if (sample.calibratedAltitude.present) {
            processCalibratedAltitudeSample(sample.calibratedAltitude.value, gnssConverter);
        }
    }
    if (o.conditioningIntervalSeconds > 0.0) {
        double now = 0.0;
        TERVALO_CHECK(ekf->getTime(now));
        if (lastConditioningTime == 0.0 || now - lastConditioningTime >= o.conditioningIntervalSeconds) {
            store.clearPointSlots();
            ekf->conditionOnLastPose();
            lastConditioningTime = now;
        }
    }
    if (DebugPublisher *p = publisher()) p->publishPose(t, ekf->getPosition(), ekf->getOrientation());
    frameFeatures.clear();

    if (sample.frameSet && VISUAL_PROCESSING) {
        return processFrame(frameTime, sample.imu.gyroscope, sample.frameSet, sample.vps,
                            gnssConverter, output);
    }
    return NO_OUTPUT;
}

int SessionImplementation::handleInitialization(const SyncedSample &sample,
                                                const std::vector<slam::PoseSample> &poses,
                                                const Optional<util::GnssConverter> &gnssConverter,
                                                Output &output) {
    const ParametersOdometry &o = parameters->odometry;
    VioInit &init = *ctx->vioInit;
    if (init.isInitialized()) return 2;
    const double t = sample.imu.time;
    for (const slam::PoseSample &pose : poses) init.addPose(pose);
    if (sample.magnetometerOutput.present) {
        const MagnetometerState::Output &m = sample.magnetometerOutput.value;
        init.addMagnetometer(m.time, m.field, m.declinationDegrees);
    }
    if (sample.heading.present) init.addHeading(sample.heading.value);

    VioInit::Result result;
    const int code = init.tryInitialize(sample, result);
    if (result.valid) {
        if (result.hasVelocity) {
            ekf->initialize(result.position, result.orientation, result.velocity,
                            result.headingKnown, result.velocityStd);
        } else {
            ekf->initializeAtRest(result.position, result.orientation, result.headingKnown);
        }
        if (result.explicitStart) {
            if (barometer) {
                barometer->reset();
                if (gnssConverter.present) {
                    const double altitude = gnssConverter.value.enuToWgs(result.position).z();
                    barometer->addAltitudeReference(altitude, t, -1.0, 0);
                }
            }
            ctx->trackingQuality->applyStartPenalty();
        }
    }
    if (code != VioInit::NOT_INITIALIZED) {
        if (code == VioInit::INITIALIZED_ALIGNED || code == VioInit::INITIALIZED_ALIGNED_WITH_VELOCITY) {
            globallyAligned = true;
            output.initializedNow = true;
            if (ctx->externalPoseState) ctx->externalPoseState->setAligned();
        }
        if (code == VioInit::INITIALIZED_ALIGNED_WITH_VELOCITY) noVelocityUpdateYet = false;
        if (ctx->velocityGenerator && o.velocityFromPositionsUntilInit) {
            ctx->velocityGenerator->setEnabled(0);
        }
        return 2;
    }

    if (!o.processFramesBeforeInit || !sample.frameSet) return 0;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Matrix3d positionCovariance;
    if (!init.takeOffPreview(position, orientation, positionCovariance)) return 0;
    TrackingQualityEstimator &quality = *ctx->trackingQuality;
    quality.updateStatus(trackerOutput, t);
    output.status = quality.outputStatus();
    output.trackingQuality = quality.quality();
    output.tag = sample.frameSet->frameNumber;
    if (gnssConverter.present) output.gnssConverter = gnssConverter;
    fillTakeOffPreviewOutput(output, position, orientation, positionCovariance);
    output.globalPoseReady = gnssConverter.present;
    if (DebugPublisher *p = publisher()) {
        p->publishFrameSet(*sample.frameSet, *vio);
        p->publishPose(t, position, orientation);
    }
    return 1;
}

void SessionImplementation::applyPoseInputs(double t, const std::vector<slam::PoseSample> &poses,
                                            Output &output) {
    ExternalPoseState &state = *ctx->externalPoseState;
    for (const slam::PoseSample &pose : poses) {
        const ExternalPoseState::Result result =
            lacksOrientation(pose) ? state.addPosition(pose, *vio) : state.addPose(pose, *vio);
        applyExternalPoseStateResult(result);
        if (parameters->odometry.externalPoseQualityStd > 0.0) {
            ctx->trackingQuality->checkGlobalPosition(pose.position, pose.positionCovariance,
                                                      ekf->getPosition());
        }
    }
    if (state.isAligned()) globallyAligned = true;
    if (state.hasRecentUpdate(t)) output.globalStatus = Output::GLOBAL_STATUS_GNSS;
}

void SessionImplementation::applyMagnetometer(const SyncedSample &sample) {
    if (!sample.magnetometerOutput.present || !globallyAligned) return;
    const MagnetometerState::Output &m = sample.magnetometerOutput.value;
    const auto [found, index] = vio->findNearestPose(m.time, NO_TIME_LIMIT);
    if (!found) return;
    if (DebugPublisher *p = publisher()) {
        publishMagnetometerDebug(*parameters, m, ekf->getBma(), ekf->getTrailOrientation(index), p);
    }
    ekf->updateMagnetometerHeading(m.field, m.declinationDegrees,
                                   magnetometerNoise->computeVariance(m.time), index);
    publishUpdateTime(&Times::magnetometer, m.time);
}

// At rest the images cannot tell a time shift, so its prior stays tight there.
// In the first turn the image lags the gyroscope by rate x shift, which the
// tracks also read as a gyroscope-bias error: the two cannot be told apart
// while the rate ramps up. With the bias learnt at rest the lag can only be
// the shift; held tight, the shift would leave it to the tilt, the
// accelerometer bias and the gyroscope bias, which then take seconds to heal.
// The first moving frames move slowly: their lag is below the start-up
// errors of velocity and pose, which a wide shift would take in instead, so
// the widening may wait for a real turn (`timeShiftMotionRate`).
void SessionImplementation::loosenTimeShiftAtMotion(const Eigen::Vector3d &frameGyroscope) {
    const ParametersOdometry &o = parameters->odometry;
    if (o.timeShiftMotionRate > 0.0 &&
        (frameGyroscope - ekf->getBga()).norm() < o.timeShiftMotionRate) {
        return;
    }
    timeShiftMotionChecked = true;
    if (o.timeShiftMotionStd <= 0.0) return;
    const double learnt = 0.5 * o.initialGyroBiasVariance * o.ekfBaseStd;
    if (ekf->getBgaVariance().maxCoeff() > learnt * learnt) return;
    ekf->loosenTimeShift(o.timeShiftMotionStd);
}

void SessionImplementation::applyHeading(const SyncedSample &sample) {
    if (!headingState || !sample.heading.present) return;
    const HeadingSample &heading = sample.heading.value;
    const auto [found, index] = vio->findNearestPose(heading.time, NO_TIME_LIMIT);
    if (!found) return;
    const HeadingState::Output result =
        headingState->process(heading, ekf->getTrailOrientation(index));
    if (!result.valid) return;
    if (result.reset) {
        ekf->setPose(ekf->getTrailPosition(index), result.resetOrientation, index);
        ctx->trackingQuality->resetPoseTrail();
    } else {
        ekf->updateHeading(result.heading, result.variance, index);
    }
    publishUpdateTime(&Times::heading, heading.time);
}

void SessionImplementation::updateBarometerReference(
    const SyncedSample &sample, const Optional<util::GnssConverter> &gnssConverter) {
    if (!barometer) return;
    const ParametersOdometry &o = parameters->odometry;
    // With take-off initialisation the reference waits for the climb.
    const bool waitForReference = o.useTakeOffInit;
    if (waitForReference && !barometer->hasAltitudeReference()) {
        const double altitude = ekf->getPosition().z();
        if (!hasMinAltitude || altitude < minAltitude) {
            hasMinAltitude = true;
            minAltitude = altitude;
        }
        if (altitude < minAltitude + o.takeOffMinClimbMeters) return;
    }
    if (!sample.altitude.present && !sample.barometer.present) return;
    if (barometer->hasAltitudeReference() || (!waitForReference && !o.barometerReferenceFromVio) ||
        !ctx->trackingQuality->isTrackingOrDegraded()) {
        return;
    }
    const double t = sample.imu.time;
    const auto [found, index] = vio->findNearestPose(t, BAROMETER_REFERENCE_MAX_AGE);
    if (!found) return;
    const Eigen::Vector3d position = vio->position(index);
    const double altitude =
        gnssConverter.present ? gnssConverter.value.enuToWgs(position).z() : position.z();
    barometer->addAltitudeReference(altitude, t, -1.0, 0);
}

void SessionImplementation::runVisualUpdate(bool isUpdateFrame,
                                            const tracker::FrameSet &frameSet) {
    visualUpdateCounts = VisualUpdateCounts();
    const bool tracking = ctx->trackingQuality->isTracking();
    const Optional<double> noHint;
    // The map points are feedback too: without it the update sees none.
    const bool mapFeedback = slamHandler && slamHandler->feedsFilter();
    visualUpdate->update(*ekf, store, vioFrames, trackerOutput.features,
                         mapFeedback ? slamHandler->mapPoints() : emptyMapPoints,
                         mapFeedback ? slamHandler->mapPointTrackIndex() : emptyMapIds, trackResults, isUpdateFrame,
                         tracking, noHint, candidates, visualUpdateCounts, frameSet.visualization.get());
    for (int id : visualUpdateCounts.rejectedTrackIds) trackerControl->removeTrack(id);
    for (const VisualUpdateTrackResult &result : trackResults) {
        PointFeature point;
        point.id = result.trackId;
        point.status = result.status;
        point.pixel = Eigen::Vector2f(result.pixel[0], result.pixel[1]);
        point.position = result.point;
        frameFeatures.push_back(point);
    }
}

void SessionImplementation::handOffToSlam(double t, const Eigen::Vector3d &gyroscope,
                                          const std::shared_ptr<tracker::FrameSet> &frameSet,
                                          bool keepFrame) {
    if (!vioFrames.empty() && vioFrames[0]) {
        coordinateTransformer->imuToCamera = vioFrames[0]->getExtrinsics();
        coordinateTransformer->ready = true;
    }
    SlamHandler::Frame frame;
    frame.gyroscope = gyroscope;
    frame.ekf = ekf.get();
    frame.trackStore = &store;
    frame.vio = vio.get();
    frame.externalPoseState = ctx->externalPoseState.get();
    frame.visualUpdate = visualUpdate.get();
    frame.trackingStatus = ctx->trackingQuality->isTracking() ? 2 : 0;
    frame.frameSet = frameSet;
    frame.trackingFrames = &vioFrames;
    frame.features = &trackerOutput.features;
    frame.descriptors = &trackerOutput.descriptors;
    frame.visualFrame = keepFrame;
    frame.pointCloudHandler = pointCloudHandler.get();
    frame.lidarSamples = &slamLidarScans;
    SlamHandler::Outcome outcome;
    const bool applied = slamHandler->handleFrame(frame, outcome);
    slamLidarScans.clear();
    // With feedback a candidate must not be replaced by the next frame: its
    // result is applied to its trail pose. Without, SLAM keeps its own poses.
    const bool feedback = slamHandler->feedsFilter();
    slamRequestsAugment = feedback && outcome.inputCreated;
    // The map optimisation broke down: the poses it fed back are not to be
    // trusted. Without feedback the filter never saw them.
    if (feedback && outcome.numericalError) ctx->trackingQuality->setLost(t);
    if (applied && slamHandler->hasSlamReference() && slamHandler->waitsForSlamReference()) {
        globallyAligned = true;
    }
}

BackEnd::ProcessResult SessionImplementation::processFrame(
    double t, const Eigen::Vector3d &gyroscope, const std::shared_ptr<tracker::FrameSet> &frameSet,
    const Optional<VpsSample> &vps, const Optional<util::GnssConverter> &gnssConverter,
    Output &output) {
    const ParametersOdometry &o = parameters->odometry;
    tracker::FrameSet &frames = *frameSet;
    TrackingQualityEstimator &quality = *ctx->trackingQuality;
    DebugPublisher *p = publisher();

    store.stampNewestFrame(frames.sequenceNumber, t, frames.inputTime);
    if (p) p->publishFrameSet(frames, *vio);
    if (duplicateFrameCheck) {
        // Image work, counted with the tracker's.
        const util::ScopedTiming timed(timing, TIMING_TRACKER);
        if (!duplicateFrameCheck->check(frameSet, store, *trackerControl)) return NO_OUTPUT;
    }
    if (!frames.hasAnyTrackableFrames()) return NO_OUTPUT;
    frames.getVioFrames(vioFrames);

    const double gapLimit = parameters->tracker.maxFrameGapSeconds;
    if (gapLimit > 0.0 && hasPreviousFrame && frames.time - previousFrameTime > gapLimit) {
        store.pruneTracks(false);
    }
    hasPreviousFrame = true;
    previousFrameTime = frames.time;

    Optional<double> heightAboveGround;
    trackerInput.predictionDistance = Optional<double>();
    vio->updateCameraPoses(vioFrames);
    {
        const util::ScopedTiming timed(timing, TIMING_TRACKER);
        trackerControl->apply(*vio, frameSet, trackerInput, trackerOutput);
    }
    pointCloudHandler->attachFeatureDepths(frames, vioFrames, trackerOutput.features);

    // The mean over the frame interval, not this sample's reading alone.
    const Eigen::Vector3d frameGyroscope = gyroscopeSinceFrame.take(gyroscope);
    if (trackerOutput.visualStationarity == TrackerControl::STATIONARITY_MOVING) motionSeen = true;
    if (motionSeen && !timeShiftMotionChecked) loosenTimeShiftAtMotion(frameGyroscope);
    bool moving = trackerOutput.visualStationarity != TrackerControl::STATIONARITY_STATIC;
    const double interval = trackerOutput.frameSetInterval;
    const bool stillInImages =
        o.visualZeroVelocityUpdates && trackerOutput.visuallyStationary && interval > 0.0;
    if (stillInImages) {
        ekf->updateZeroVelocity(o.visualZeroVelocityNoise / interval);
        if (o.visualGyroBiasNoise > 0.0) {
            ekf->updateGyroBias(frameGyroscope, o.visualGyroBiasNoise / interval);
        }
        ekf->normalizeQuaternions(false);
    }

    const int period = std::max(1, o.visualUpdateEveryNthFrame);
    const bool isUpdateFrame = frames.sequenceNumber % period == 0 || store.frameCount() < 2;
    if (!isUpdateFrame) moving = false;
    if (slamRequestsAugment || vpsRequestsAugment || (!moving && lastVisualUpdates == 0)) {
        moving = true;
    }

    const std::size_t fullTrail = static_cast<std::size_t>(o.cameraTrailLength) + 1;
    bool augment = true;
    bool visualUpdateUsed = false;
    bool visualUpdateRan = false;
    if (ekf->getStationary() && store.frameCount() >= fullTrail) {
        quality.updateStatus(trackerOutput, t);
        // At rest the trail is full enough, unless SLAM still has to place
        // itself in the filter: then its key frames must stay in the trail.
        augment = slamHandler && slamHandler->feedsFilter() && !slamHandler->hasSlamReference();
    } else {
        if (!moving && store.frameCount() >= 2) {
            store.erasePreviousFrame();
            ekf->dropNewestTrailPose();
        }
        std::optional<util::ScopedTiming> visualTiming;
        visualTiming.emplace(timing, TIMING_VISUAL_UPDATE);
        if (o.visualUpdateEnabled) {
            collectTrackObservations(store, trackerOutput.features, output, candidates, vioFrames,
                                     *parameters, frames.visualization.get());
        }
        // Without visual updates (`visualUpdateEnabled` off) the frames only
        // extend the trail; the stereo initialisation is a visual update too.
        if (o.visualUpdateEnabled && ekfInit && !ekfInit->isDone() && !vioFrames.empty() &&
            vioFrames[0]) {
            const bool applied = ekfInit->update(*ekf, store, *vioFrames[0]->camera,
                                                 trackerOutput.features, vioFrames, frames);
            visualUpdateCounts = VisualUpdateCounts();
            visualUpdateCounts.tried = o.maxSuccessfulVisualUpdates;
            visualUpdateCounts.used = applied ? o.maxSuccessfulVisualUpdates : 0;
            visualUpdateUsed = applied;
            visualUpdateRan = true;
        } else if (o.visualUpdateEnabled && (isUpdateFrame || o.visualUpdateOnSkippedFrames)) {
            runVisualUpdate(isUpdateFrame, frames);
            visualUpdateUsed = visualUpdateCounts.used > 0;
            visualUpdateRan = true;
        }
        visualTiming.reset();
        if (isUpdateFrame) {
            lastVisualUpdates = visualUpdateCounts.used;
            quality.addVisualUpdateResult(visualUpdateCounts, t, frameRate->fps());
        }
        if (o.pointCloudUpdateEnabled) {
            pointCloudHandler->buildFeaturePointCloud(*vio, vioFrames, trackerOutput.features,
                                                      frames, frameFeatures);
        }
        quality.updateStatus(trackerOutput, t);
    }

    // The frame with its observations becomes store entry 1 = trail pose 0.
    if (augment) {
        const int dropped = store.addFrame(frames.sequenceNumber, t, frames.inputTime);
        ekf->augmentTrail(dropped - 1);
    }

    // A frame kept in the trail, or one that shows motion, may become a
    // key-frame candidate.
    if (slamHandler) handOffToSlam(t, gyroscope, frameSet, augment || moving);

    if (vpsHandler && gnssConverter.present && globallyAligned) {
        const VpsHandler::Result result = vpsHandler->process(
            *vio, quality.outputStatus(), frames, vps, heightAboveGround, gnssConverter, *this);
        vpsRequestsAugment = result.keepNextFrame;
        if (result.vpsStatus) output.globalStatus = Output::GLOBAL_STATUS_VPS;
    }

    // At rest the filter needs no visual update (and skips them once its
    // trail is full): the rest keeps the outputs' support, not the evidence.
    // Images that show the rig at rest hold its pose as a visual update does:
    // a mono rig that waits to move is not dead reckoning.
    noteVisualSupport(t, visualUpdateUsed,
                      visualUpdateUsed || stillInImages || ekf->getStationary());
    output.tag = frames.frameNumber;
    output.aboveGroundLevelMeters = heightAboveGround;
    buildOutput(t, output, false);
    if (gnssConverter.present) output.gnssConverter = gnssConverter;
    if (output.poseTrail) {
        quality.addPoseTrail(*output.poseTrail, store.trailDuration(), frameRate->fps(), frames);
    }
    if (p && !o.outputFrontEndEnabled) {
        const Eigen::Vector3f angular = output.angularVelocity;
        const Eigen::Vector3f acceleration = output.acceleration;
        p->publish([&](DebugPublisher::Output &out) {
            out.outputAngularVelocity = angular;
            out.outputAcceleration = acceleration;
        });
    }
    output.stationaryVisual = trackerOutput.visuallyStationary;
    output.stationaryImu = ekf->getStationary();
    if (visualUpdateRan) {
        output.visualUpdateTried = visualUpdateCounts.tried;
        output.visualUpdateUsed = visualUpdateCounts.used;
        output.visualUpdateGateRejected = visualUpdateCounts.gateRejected;
    }
    if (quality.isTracking()) goodPosition = ekf->getPosition();

    output.pointCloud = ctx->pointCloudPool.acquire();
    fillPointCloud(*output.pointCloud);
    if (p) p->publishPose(t, output.pose.position, output.pose.orientation);
    return OUTPUT;
}

} // namespace odometry
