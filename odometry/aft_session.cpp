/*
 * Feeds synchronised samples to the AFT VIO and, when one starts a key frame, tracks its images,
 * attaches pose and lidar data, optimises and fills an output. The session owns helpers that are
 * built anew on a rebuild; the context it passes on keeps the settings pointer, the frame input,
 * the last output and the reference pose. Helpers read poses through the adapter, which gets an
 * output only after optimisation, so tracking and lidar work for a new frame rest on the previous
 * result.
 */
#include "odometry/aft_session.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>

#include "config/parameters.hpp"
#include "odometry/aft_vio_adapter.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/tracker_control.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"

namespace odometry {
namespace {

// The quality estimator's frame rate; there is no setting for it.
constexpr double NOMINAL_FRAME_RATE = 30.0;
// Lidar samples waiting to be attached to a frame set.
constexpr std::size_t MAX_WAITING_LIDAR_SAMPLES = 15;

// The external pose state is only the time-ordered queue of pose inputs here
// (the AFT VIO attaches the newest to its key frame); without updates it
// never asks the session to move its state, so a pose input cannot fail.
Parameters queueOnlyParameters(const Parameters &parameters) {
    Parameters copy = parameters;
    copy.odometry.globalPoseUpdates = false;
    return copy;
}

[[noreturn]] void refuse(const std::string &text) { throw std::invalid_argument("Tervalo error: " + text); }

// Settings the AFT VIO cannot honour, refused while the session is built
// rather than by the AFT VIO on its first sample on the "vio" thread; the
// codes are the ones the AFT VIO stops with.
void refuseUnsupportedSettings(const Parameters &parameters) {
    const ParametersSlam &s = parameters.slam;
    if (s.useLandmarks) refuse("x:83: useAft does not support useLandmarks");
    if (!s.mapLoadPath.empty()) refuse("x:84: useAft does not support mapLoadPath");
    if (s.icpEnabled) refuse("x:85: useAft does not support icpEnabled");
    // The synchronisation interval divides the frame count and bounds the
    // key frames that the window culling marginalises.
    if (s.keyframeCandidateInterval < 1) refuse("useAft needs a keyframeCandidateInterval of at least 1");
    // An interval of 6 needs a trail of at least 8. The check above has already ruled out
    // intervals below 1, so the bound is never under 3.
    const long shortest = long(s.keyframeCandidateInterval) + 2;
    if (parameters.odometry.cameraTrailLength < shortest) {
        refuse(util::formatMessage("useAft needs a cameraTrailLength of at least keyframeCandidateInterval + 2 (%ld), "
                                   "not %d",
                                   shortest, parameters.odometry.cameraTrailLength));
    }
}

// What one session hands to the next in a rebuild; everything else is created again by the
// constructor.
struct AftSessionParts {
    std::unique_ptr<AftSessionContext> context;
    AftSession::Components components;
};

class AftSessionImpl final : public AftSession {
public:
    // The context must be in place before poseQueueParameters is initialised from it, which holds
    // because ctx is declared first. The AFT VIO is not built here but on the first processed
    // sample.
    explicit AftSessionImpl(AftSessionParts parts)
        : ctx(std::move(parts.context)), components(std::move(parts.components)),
          poseQueueParameters(queueOnlyParameters(*ctx->parameters)) {
        const Parameters &p = *ctx->parameters;
        trackerControl = components.trackerControl ? components.trackerControl(p) : TrackerControl::create(p);
        adapter = AftVioAdapter::create();
        pointCloudHandler = PointCloudHandler::create(p);
        // Stays null when external poses are off; process and prepareFrameInput test for that.
        if (p.odometry.useExternalPose) externalPoseState = ExternalPoseState::create(poseQueueParameters, false);
        quality = TrackingQualityEstimator::create(p);
        if (DebugPublisher *publisher = connectedPublisher(ctx->debugApi)) {
            pointCloudHandler->setDebugPublisher(publisher);
            trackerControl->setDebugPublisher(publisher);
        }
    }

    // The helpers go first and the context last, since the AFT VIO was created from the parameters
    // and output processor it holds. After takeParts ctx is already null and its reset does
    // nothing.
    ~AftSessionImpl() override {
        quality.reset();
        externalPoseState.reset();
        pointCloudHandler.reset();
        adapter.reset();
        trackerControl.reset();
        vio.reset();
        ctx.reset();
    }

    // Leaves this session without a context, so afterwards it may only be destroyed. The
    // components are const, so std::move copies them here.
    AftSessionParts takeParts() { return {std::move(ctx), std::move(components)}; }

    const AftSessionContext &context() const override { return *ctx; }
    // Zero until the first sample has created the AFT VIO.
    double timeShift() const override { return vio ? vio->timeShift() : 0.0; }

    void connectDebugAPI(DebugAPI *debugApi) override {
        ctx->debugApi = debugApi;
        DebugPublisher *publisher = connectedPublisher(debugApi);
        // Passed on even when null, unlike in the constructor: skipping null here would leave both
        // helpers with the publisher set earlier.
        pointCloudHandler->setDebugPublisher(publisher);
        trackerControl->setDebugPublisher(publisher);
    }

    // Describes the last completed output, which lives in the context and so is still reported
    // right after a rebuild. A point cloud size of -1 means that output had no cloud.
    std::string statusString() const override {
        const Output &last = ctx->frameInput.lastOutput;
        std::ostringstream text;
        if (last.status != 0) {
            text << "KFs " << last.poseTrailSize() + 1 << ", MPs "
                 << (last.pointCloud ? static_cast<long>(last.pointCloud->size()) : -1L) << ", t " << last.time
                 << ", quality " << quality->statusText();
        } else {
            text << "UNINITIALIZED";
        }
        text << ", frame " << ctx->frameInput.trackerData.sequenceIndex << ", KPs "
             << ctx->frameInput.trackerData.features.size();
        return text.str();
    }

    // Returns NO_OUTPUT when the AFT VIO starts no key frame for the sample or cannot process the
    // frame, and OUTPUT once the output is complete. Throws on the first sample if no AFT VIO can
    // be created.
    ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &poses, const AhrsOutput *,
                          const Optional<util::GnssConverter> &, std::shared_ptr<const vps::AltitudeService>,
                          Output &output) override {
        // Poses are queued on every sample, also those without a frame set, so that they are
        // waiting when the next frame asks for them.
        if (externalPoseState) {
            for (const slam::PoseSample &pose : poses) externalPoseState->addPose(pose, *adapter);
        }
        lastSampleTime = sample.imu.time;
        DebugPublisher *publisher = connectedPublisher(ctx->debugApi);
        // A missing factory and one that returns null end in the same exception.
        if (!vio) {
            if (components.slamAft) vio = components.slamAft(*ctx->parameters, ctx->outputProcessor, publisher);
            if (!vio) throw std::runtime_error("Tervalo error: unsupported in the build");
        }

        AftImuSample imu;
        // A frame's key frame is integrated to the frame's own time: the
        // nearest IMU sample may be half an IMU period away, which a turning
        // camera shows as pixels of error.
        imu.time = sample.frameSet ? sample.frameSet->time : sample.imu.time;
        imu.hasFrame = static_cast<bool>(sample.frameSet);
        imu.gyroscope = sample.imu.gyroscope.cast<float>();
        imu.accelerometer = sample.imu.accelerometer.cast<float>();
        imu.position = ctx->referencePosition;
        const Eigen::Vector4d &q = ctx->referenceOrientation;
        // An all-zero quaternion describes no rotation, so the identity stands in for it; the test
        // is exact, with no tolerance.
        if (q.isZero(0.0)) {
            imu.orientation = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
        } else {
            // The conjugate of (w, x, y, z), stored (x, y, z, w).
            imu.orientation = Eigen::Vector4f(float(-q(1)), float(-q(2)), float(-q(3)), float(q(0)));
        }
        // The prediction is not used: optical flow is predicted from the last
        // optimised pose (there is no setting to predict from the IMU).
        Eigen::Vector3d predictedPosition;
        Eigen::Vector4d predictedOrientation;
        if (!vio->addVioSample(imu, predictedPosition, predictedOrientation)) return NO_OUTPUT;
        // The AFT VIO begins key frames only for samples with a frame set.
        TERVALO_CHECK(sample.frameSet);
        const std::shared_ptr<tracker::FrameSet> &frameSet = sample.frameSet;

        AftFrameInput &input = ctx->frameInput;
        if (adapter->isReady() && publisher) publisher->publishFrameSet(*frameSet, *adapter);
        // The frame input is reused from frame to frame, so a prediction distance left from an
        // earlier one has to be removed before tracking.
        input.trackerInput.predictionDistance.reset();
        trackerControl->apply(*adapter, frameSet, input.trackerInput, input.trackerOutput);
        frameSet->getVioFrames(input.trackingFrames);
        // Must come before prepareFrameInput, which copies the features into the tracker data that
        // processFrame receives.
        pointCloudHandler->attachFeatureDepths(*frameSet, input.trackingFrames, input.trackerOutput.features);

        prepareFrameInput(sample);
        // On failure the adapter, the quality estimate, the reference pose and lastOutput all stay
        // as the previous output left them.
        if (!vio->processFrame(input, output)) return NO_OUTPUT;

        // The tracker predicts from the key frames' own poses; the output
        // reports them at the images' moments.
        adapter->setOutput(output);
        vio->moveToImages(output);
        output.timeShift = vio->timeShift();
        // Stamped with the IMU sample's time, not with the frame set's time that imu.time was
        // given above.
        output.time = sample.imu.time;
        output.tag = frameSet->frameNumber;
        input.keyPoints = static_cast<std::int32_t>(input.trackerOutput.features.size());
        input.mapPoints = output.pointCloud ? static_cast<std::int32_t>(output.pointCloud->size()) : 0;
        // The quality estimate is fed with tracked features as tried and point cloud points as
        // used, so 200 features and 50 points count as 200 tried, 50 used. A missing cloud counts
        // as 0.
        VisualUpdateCounts counts;
        counts.tried = input.keyPoints;
        counts.used = input.mapPoints;
        quality->addVisualUpdateResult(counts, output.time, NOMINAL_FRAME_RATE);
        quality->updateStatus(input.trackerOutput, output.time);
        // Only a tracking status is replaced by the estimator's verdict; other statuses pass
        // through unchanged. Both quality updates above must have run, or the verdict would be
        // that of the previous frame.
        if (output.status == Output::STATUS_TRACKING) {
            output.status = quality->outputStatus();
            output.trackingQuality = quality->quality();
            // The reference pose follows the output only while quality is good, so a rebuilt
            // session starts from the last well-tracked pose rather than from a drifted one.
            if (quality->isTracking()) {
                ctx->referencePosition = output.pose.position;
                ctx->referenceOrientation = output.pose.orientation;
            }
        }
        // Stored after the status has been settled, so statusString sees the same status as the
        // caller.
        input.lastOutput = output;
        if (publisher) publishRates(*publisher, sample, output);
        return OUTPUT;
    }

    // No initial pose is asked for, as the AFT VIO starts from the reference pose sent with each
    // sample.
    bool needsInitialPose() const override { return false; }
    void initializeFromPose(const InitialPose &) override {}

    // A trigger only logs a warning; the output is left untouched.
    void buildOutput(double time, Output &, bool) override {
        std::fprintf(stderr, "Tervalo WARN: ignoring trigger %g\n", time);
    }

    // Only records the reference pose, which travels to the AFT VIO with the next sample; the
    // running helpers are not reset. An orientation with every component within 1e-12 of zero is
    // no rotation, and the call is then ignored, position included. A later output with good
    // tracking overwrites the recorded pose.
    void restartFromPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool) override {
        if (orientation.cwiseAbs().maxCoeff() <= 1e-12) return;
        ctx->referencePosition = position;
        ctx->referenceOrientation = orientation;
    }

private:
    // Completes the frame input from the tracker's results, the pose queue and the lidar samples.
    // It needs a frame set and must run after tracking and before processFrame.
    void prepareFrameInput(const SyncedSample &sample) {
        AftFrameInput &input = ctx->frameInput;
        const tracker::FrameSet &frameSet = *sample.frameSet;
        TrackerControl::Output &tracked = input.trackerOutput;
        input.trackerData.features = tracked.features;
        input.trackerData.descriptors = tracked.descriptors;
        input.frameSet = sample.frameSet;
        input.trackerData.sequenceIndex = frameSet.sequenceNumber;
        input.trackerData.visuallyStationary = tracked.visuallyStationary;
        // Cleared first because the input is reused: without a pose queue, an old pose would
        // otherwise be attached again.
        input.externalPose = Optional<slam::PoseSample>();
        input.lidarCloud.clear();
        frameSet.getVioFrames(input.trackingFrames);
        if (externalPoseState) input.externalPose = externalPoseState->takeSamplesUntil(frameSet.time);

        const int lidarIndex = ctx->parameters->odometry.lidarIndex;
        // Samples carry no sensor index: they all come from the one lidar, index 0.
        if (lidarIndex <= 0) {
            for (const auto &lidar : sample.lidar) input.lidarSamples.push_back(lidar);
        }
        auto &waiting = input.lidarSamples;
        if (adapter->poseCount() > 0) {
            // The adapter's last pose is its oldest. Lidar samples from before it are dropped:
            // with an oldest pose at 12.0, samples at 11.8, 11.9 and 12.1 leave just the last. The
            // loop stops at the first sample that is recent enough, so it relies on time order.
            // Without poses nothing is dropped by age.
            const double oldest = adapter->poseTime(adapter->poseCount() - 1);
            std::size_t drop = 0;
            while (drop < waiting.size() && waiting[drop]->time < oldest) ++drop;
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        // Keeps the newest ones: of 18 waiting samples the first 3 go. This also bounds the queue
        // while the adapter has no poses yet.
        if (waiting.size() > MAX_WAITING_LIDAR_SAMPLES) {
            waiting.erase(waiting.begin(),
                          waiting.end() - static_cast<std::ptrdiff_t>(MAX_WAITING_LIDAR_SAMPLES));
        }
        if (!waiting.empty()) {
            input.lidarCloud.clear();
            // The adapter has not yet received this frame's output, so the target view is built
            // from the pose of the previous one.
            const Eigen::Matrix4d target = adapter->currentWorldToCamera(frameSet.frames.at(0)->getExtrinsics());
            pointCloudHandler->processLidar(*adapter, waiting, input.lidarCloud, input.trackerData.sequenceIndex,
                                            frameSet.time, target);
        }
    }

    // Bias-corrected rates turned into the world frame, then the pose.
    void publishRates(DebugPublisher &publisher, const SyncedSample &sample, const Output &output) {
        // The orientation (w, x, y, z) turns world vectors into the IMU frame, hence the transpose
        // for the opposite direction. It is normalised first because toRotationMatrix expects a
        // unit quaternion.
        const Eigen::Vector4d &q = output.pose.orientation;
        const Eigen::Matrix3d imuToWorld =
            Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix().transpose();
        const Eigen::Vector3f angular =
            (imuToWorld * (sample.imu.gyroscope - output.biasMeanGyroscopeAdditive)).cast<float>();
        const Eigen::Vector3f acceleration =
            (imuToWorld * (sample.imu.accelerometer - output.biasMeanAccelerometerAdditive)).cast<float>();
        publisher.publish([&](DebugPublisher::Output &out) {
            out.outputAngularVelocity = angular;
            out.outputAcceleration = acceleration;
        });
        publisher.publishPose(output.time, output.pose.position, output.pose.orientation);
    }

    // Null once takeParts has moved it to the next session.
    std::unique_ptr<AftSessionContext> ctx;
    const Components components;
    // A changed copy kept as a member, so that it lives as long as the pose queue created from it.
    const Parameters poseQueueParameters;
    std::unique_ptr<slam::SlamAft> vio;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<AftVioAdapter> adapter;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<TrackingQualityEstimator> quality;
    double lastSampleTime = 0.0;
};

} // namespace

// Settings are checked before anything is built. The parameters are kept by pointer, so they must
// outlive this session and every session rebuilt from it; the components are copied.
std::unique_ptr<AftSession> AftSession::create(const Parameters &parameters, api::OutputProcessor *outputProcessor,
                                               const Components &components) {
    refuseUnsupportedSettings(parameters);
    AftSessionParts parts;
    parts.context = std::make_unique<AftSessionContext>();
    parts.context->parameters = &parameters;
    parts.context->outputProcessor = outputProcessor;
    parts.components = components;
    return std::make_unique<AftSessionImpl>(std::move(parts));
}

// Takes the context and components out, destroys the old session, and only then builds the new
// one, so the two sets of helpers never exist together. The new session has no AFT VIO until its
// next sample. A null or foreign back end fails the check.
std::unique_ptr<AftSession> AftSession::rebuild(std::unique_ptr<BackEnd> previous) {
    auto *old = dynamic_cast<AftSessionImpl *>(previous.get());
    TERVALO_CHECK(old);
    AftSessionParts parts = old->takeParts();
    previous.reset();
    return std::make_unique<AftSessionImpl>(std::move(parts));
}

} // namespace odometry
