/*
 * Connects the sensor inputs, the sample synchroniser, one back end and the output callback.
 * Inputs pass through optional anomaly filters and the IMU synchroniser into SampleSync, which
 * calls consume on its processing thread for each synchronised sample. There the global poses are
 * filtered, the barometer and magnetometer results are added, and the back end runs; its output
 * then drives the tracking status, restarts and emission. With a front end, outputs are queued in
 * it until deliverOutputs drains them; without one, the callback runs directly on the processing
 * thread.
 */
#include "odometry/control.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "config/parameters.hpp"
#include "odometry/back_end.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/front_end.hpp"
#include "odometry/sensors/global_pose_filter.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/imu_anomaly_filter.hpp"
#include "odometry/imu_sample_sync.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sample_sync.hpp"
#include "slam/pose_sample.hpp"
#include "tervalo/inputs.hpp"
#include "tervalo/vio_output.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/timing_stats.hpp"

namespace odometry {
namespace {

// Not in the settings record: the back end always runs its per-frame step,
// and global pose inputs are used in the frame they are given in.
constexpr bool VISUAL_PROCESSING = true;
const Eigen::Matrix4d GLOBAL_POSE_TRANSFORM = Eigen::Matrix4d::Identity();

// consume advances these slots once per sample that carries a frame set, so IMU-only samples do
// not count as frames.
constexpr util::TimingStats::Slot ODOMETRY_TIMING_SLOTS[] = {
    util::TimingStats::Slot::VioFunctions,
    util::TimingStats::Slot::VioTotal,
    util::TimingStats::Slot::Extra,
};

// Before any component or thread exists, so a refused configuration leaves
// nothing to stop.
void checkSupportedSettings(const Parameters &parameters) {
    const ParametersOdometry &p = parameters.odometry;
    if (p.useAhrs || !p.vpsText3.empty()) {
        util::throwError("`useAhrs` requires build with VPS support.");
    }
    if (p.useAerialVioInit) util::throwError("`useAerialVioInit` requires build with VPS support.");
    if (!p.vpsMapPath.empty()) util::throwError("`vpsMapPath` requires build with VPS support.");
}

// The comparison is exact: it recognises a quaternion that was never filled in, not one that is
// merely small.
bool isAllZero(const Eigen::Vector4d &q) { return (q.array() == 0.0).all(); }

class ControlImplementation : public Control, public BackEndBase {
public:
    // The parameters are kept by reference and must outlive the object, while the component
    // factories are copied because the rebuild factories are needed later.
    ControlImplementation(const Parameters &parameters, const OutputCallback &outputCallback,
                          api::OutputProcessor *outputProcessor,
                          const ControlComponents &components)
        : parameters(parameters), components(components), outputCallback(outputCallback) {
        checkSupportedSettings(parameters);
        const ParametersOdometry &p = parameters.odometry;
        // A session factory and its rebuild factory come together or not at all, since
        // resetBackEnd calls the rebuild one without testing it whenever a session exists.
        TERVALO_CHECK(!components.ekfSession == !components.rebuildEkfSession);
        TERVALO_CHECK(!components.aftSession == !components.rebuildAftSession);

        // A setting that is on without a matching factory is no error: the pointer stays null and
        // consume skips the step.
        if (p.useMagnetometer && components.magnetometerState) {
            magnetometerState = components.magnetometerState(parameters);
        }
        if (p.useHeading && components.headingState) {
            headingState = components.headingState(parameters);
        }
        if (p.gyroAnomalyFilter) {
            gyroFilter = ImuAnomalyFilter::create(p.gyroAnomalyThreshold, p.gyroAnomalyCount);
        }
        if (p.accAnomalyFilter) {
            accFilter = ImuAnomalyFilter::create(p.accAnomalyThreshold, p.accAnomalyCount);
        }
        imuSync = ImuSampleSync::create(parameters);
        // No input can arrive before create() returns, so the "vio" thread
        // starts idle and never sees a half-built object.
        sampleSync = SampleSync::create(
            parameters, [this](SyncedSample &sample,
                               const std::vector<slam::PoseSampleMaybeWgs> &poses,
                               const std::vector<SampleSync::Trigger> &triggers) {
                return consume(sample, poses, triggers);
            });
        // Starts as false, because the back end always runs its per-frame step, and turns true for
        // good with the first output.
        consumerResult = !VISUAL_PROCESSING;
        // Must come before the back end is chosen, because the EKF session receives this barometer
        // as a raw pointer.
        if (p.useAltitude && components.barometer) {
            barometer = components.barometer(parameters, p.useAhrs);
        }
        // The AFT setting takes precedence: with useAft on and no AFT factory there is no back end
        // at all, even if useEkfSession is set. Every use of backEnd therefore has to allow for
        // null.
        if (parameters.slam.useAft) {
            if (components.aftSession) {
                aftSession = components.aftSession(parameters, outputProcessor);
                backEnd = aftSession.get();
            }
        } else if (p.useEkfSession && components.ekfSession) {
            ekfSession = components.ekfSession(parameters, outputProcessor, barometer.get());
            backEnd = ekfSession.get();
        }
        // Whether this object exists decides the output route everywhere below: who answers
        // triggers, and whether outputs are queued or sent straight to the callback.
        if (p.outputFrontEndEnabled) frontEnd = FrontEnd::create(parameters);
    }

    ~ControlImplementation() override {
        // Taking the lock waits for a running consume to finish before the flag changes.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // A consume that starts after this returns at once. That matters for drops, debugPublisher
        // and filteredPoses, which are declared after sampleSync and so are destroyed before it.
        closed = true;
        // The members then go in reverse order: the synchroniser (joining
        // "vio") before everything its consumer touches.
    }

    void connectDebugAPI(DebugAPI &debugApi) override {
        DebugAPI *api = &debugApi;
        // Runs as a task on the processing thread, so the back end is not touched in the middle of
        // a sample. Only the address is captured, hence the interface must still exist when the
        // task runs. A rebuilt session gets the interface from its predecessor's context, not from
        // here.
        sampleSync->runOnProcessingThread(
            [this, api] {
                if (api->publisher) debugPublisher.store(api->publisher);
                if (backEnd) backEnd->connectDebugAPI(api);
                if (barometer) barometer->setDebugPublisher(api->publisher);
            },
            false);
    }

    std::string statusString() override {
        // The back end may be replaced by the step at any time.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return backEnd ? backEnd->statusString() : std::string();
    }

    std::shared_ptr<const VisualEvidence> visualEvidence() override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return backEnd ? backEnd->visualEvidence() : nullptr;
    }

    // Replaces the current session by one built from it and restarts the initialisation timeout at
    // the last sample. With a timeout of 10 s, a reset at 42.0 s lets the next timeout pass only
    // for samples after 52.0 s. Before the first sample there is no such time, so the call does
    // nothing. storedStatus is left as it is, and carryOver reaches only the EKF session.
    void resetBackEnd(bool carryOver) override {
        if (!hasSample) return;
        firstOutputSeen = true;
        firstOutputTime = lastSampleTime;
        if (parameters.slam.useAft) {
            if (aftSession) {
                // The old session is given up to the factory, so backEnd must be pointed at the
                // new one straight afterwards or it would dangle.
                aftSession = components.rebuildAftSession(std::move(aftSession));
                backEnd = aftSession.get();
            }
        } else if (ekfSession) {
            ekfSession =
                components.rebuildEkfSession(std::move(ekfSession), barometer.get(), carryOver);
            backEnd = ekfSession.get();
        }
    }

    // The anomaly filter may hold a sample back and release several later, so one call can pass on
    // none, one or many. The IMU synchroniser is polled only when something reached it.
    void addGyro(double time, const Eigen::Vector3d &value) override {
        bool reached = false;
        if (gyroFilter) {
            gyroFilter->add(time, value);
            double t;
            Eigen::Vector3d v;
            while (gyroFilter->next(t, v)) {
                imuSync->addGyroscope(t, v);
                reached = true;
            }
        } else {
            imuSync->addGyroscope(time, value);
            reached = true;
        }
        if (reached) forwardImuSamples();
    }

    // Works as addGyro does, with its own filter; both feed the same IMU synchroniser, which
    // combines the two streams.
    void addAcc(double time, const Eigen::Vector3d &value) override {
        bool reached = false;
        if (accFilter) {
            accFilter->add(time, value);
            double t;
            Eigen::Vector3d v;
            while (accFilter->next(t, v)) {
                imuSync->addAccelerometer(t, v);
                reached = true;
            }
        } else {
            imuSync->addAccelerometer(time, value);
            reached = true;
        }
        if (reached) forwardImuSamples();
    }

    void addBarometer(double time, double pressure, Optional<double> temperature) override {
        sampleSync->addBarometer(time, pressure, temperature);
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field) override {
        sampleSync->addMagnetometer(time, field);
    }

    void setWorldMagneticField(double time, const Eigen::Vector3d &field) override {
        sampleSync->setWorldMagneticField(time, field);
    }

    void addVelocity(double time, const Eigen::Vector3d &velocity,
                     const Eigen::Matrix3d &covariance) override {
        VelocitySample sample;
        sample.time = time;
        sample.velocity = velocity;
        sample.covariance = covariance;
        sample.generated = false;
        sampleSync->addVelocity(sample);
    }

    void addSpeed(double time, double speed, double variance) override {
        SpeedSample sample;
        sample.time = time;
        sample.speed = speed;
        sample.variance = variance;
        sampleSync->addSpeed(sample);
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        sampleSync->addLidar(sample);
    }

    // The configured offset is added here, once, so everything behind the synchroniser sees the
    // corrected altitude: 100 with an offset of 2.5 arrives as 102.5.
    void addAltitude(double time, float altitude) override {
        sampleSync->addAltitude(time, altitude + parameters.odometry.altitudeOffset);
    }

    void addHeading(double time, float heading) override {
        sampleSync->addHeading(time, heading);
    }

    void addFrameCameraRays(double, const std::vector<tervalo::CameraRayTo3DMatch> &,
                            const std::vector<tervalo::CameraRayToWgsMatch> &, int) override {
        util::throwError("VPS integration is not supported in this build");
    }

    void addPose(const slam::PoseSampleMaybeWgs &pose) override { sampleSync->addPose(pose); }

    // Drains the front end's queue and calls the callback on the caller's thread, without holding
    // the mutex. The debug publisher is loaded anew for each record, since the processing thread
    // may set it meanwhile. Without a front end there is nothing to drain.
    void deliverOutputs() override {
        if (!frontEnd) return;
        Output work;
        while (frontEnd->popOutput(work)) {
            if (DebugPublisher *publisher = debugPublisher.load()) {
                publisher->publishPose(work.time, work.pose.position, work.pose.orientation);
                publisher->publish([&work](DebugPublisher::Output &out) {
                    out.outputAngularVelocity = work.angularVelocity;
                    out.outputAcceleration = work.acceleration;
                });
            }
            outputCallback(work);
        }
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        TERVALO_CHECK(frameSet);
        if (frontEnd && parameters.odometry.outputOnFrames) {
            // Time and number are read here because the frame set is moved away just below.
            frontEnd->addFrameTrigger(frameSet->time, frameSet->frameNumber);
        }
        sampleSync->addFrameSet(std::move(frameSet));
    }

    // With a front end the trigger goes there and never reaches answerTrigger; otherwise the
    // synchroniser hands it to consume together with a sample.
    void addTrigger(double time, std::int32_t tag) override {
        if (frontEnd) {
            frontEnd->addTrigger(time, tag);
        } else {
            sampleSync->addTrigger(time, tag);
        }
    }

private:
    void forwardImuSamples() {
        ImuSample sample;
        // One gyroscope or accelerometer value may complete no IMU sample or several, so the loop
        // runs until the synchroniser has none left.
        while (imuSync->nextImuSample(sample)) {
            sampleSync->addImu(sample);
            if (frontEnd) {
                frontEnd->addImu(sample);
                // Requested after addImu, so the front end already holds the sample whose time the
                // trigger names.
                if (parameters.odometry.outputOnImuSamples) frontEnd->addTrigger(sample.time, -1);
            }
        }
    }

    // The per-sample step, on the processing thread.
    bool consume(SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                 const std::vector<SampleSync::Trigger> &triggers) {
        // Held for the whole step, including the output callbacks made from it, so a slow callback
        // delays statusString, visualEvidence and the destructor.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (closed) return false;
        const ParametersOdometry &p = parameters.odometry;
        DebugPublisher *publisher = debugPublisher.load();

        Output output;
        // Published before the steps below write barometer and magnetometer results into the
        // sample, so the debug record shows the inputs as they arrived.
        if (publisher && sample.frameSet) publisher->publishSampleInputs(sample, poses, triggers);
        if (sample.frameSet) {
            for (util::TimingStats::Slot slot : ODOMETRY_TIMING_SLOTS) {
                if (std::shared_ptr<util::TimingStats> stats = util::TimingStats::get(slot)) {
                    stats->nextFrame();
                }
            }
        }

        // Has to run before the barometer and the back end, which both read filteredPoses.
        filterGlobalPoseInputs(parameters, gnssConverter, poses, filteredPoses, drops,
                               GLOBAL_POSE_TRANSFORM, publisher);
        // Clearing the list here also keeps these poses from serving as altitude references below.
        if (ekfSession && ekfSession->ignoresPoseInputs()) filteredPoses.clear();

        if (barometer) {
            // Pose altitudes calibrate the barometer only if a converter exists to turn local
            // positions into WGS heights and the poses are not horizontal-only. With
            // useTakeOffInit the first reference must come from elsewhere; until then poses are
            // not used.
            if ((!p.useTakeOffInit || barometer->hasAltitudeReference()) &&
                !p.globalPositionHorizontalOnly && gnssConverter) {
                for (const slam::PoseSample &pose : filteredPoses) {
                    const Eigen::Vector3d wgs = gnssConverter->enuToWgs(pose.position);
                    // The vertical variance, element (2, 2) of the covariance, goes with the
                    // height; kind 0 marks a global pose input.
                    barometer->addAltitudeReference(wgs.z(), pose.time,
                                                    pose.positionCovariance(2, 2), 0);
                }
            }
            // Runs after the references are added, so this sample's poses already count, and
            // before the back end, which reads the sample.
            barometer->process(sample);
        }
        if (magnetometerState && sample.magnetometer) {
            sample.magnetometerOutput = magnetometerState->process(*sample.magnetometer);
        }

        // Set before the back end runs, because handling its output may call resetBackEnd, which
        // needs both values.
        hasSample = true;
        lastSampleTime = sample.imu.time;

        bool produced = false;
        if (backEnd) {
            const BackEnd::ProcessResult result =
                backEnd->process(sample, filteredPoses, nullptr, gnssConverter, nullptr, output);
            produced = result != BackEnd::NO_OUTPUT;
            if (produced) consumerResult = true;
            // The configured shift holds also when the filter does not
            // estimate one (its estimate is then 0): a calibrated camera
            // time shift must not be dropped.
            const double shift =
                (ekfSession ? ekfSession->timeShift() : 0.0) + p.timeShiftSeconds;
            // An estimate of 0.004 s with a configured 0.010 s sends 0.014 s to the synchroniser
            // and the front end alike. With the AFT session only the configured part is used.
            sampleSync->setTimeShift(shift);
            if (frontEnd) frontEnd->setTimeOffset(shift);
        }

        // Comes before the triggers, so if this restarts the odometry, they are answered by the
        // new back end.
        if (produced) handleProducedOutput(sample, output, publisher);

        if (backEnd) {
            for (const SampleSync::Trigger &trigger : triggers) answerTrigger(trigger, publisher);
        }
        // Not the result of this sample alone: once one output has been produced, it stays true
        // for later samples as well.
        return consumerResult;
    }

    // Works with two statuses: the one the back end reports now, and storedStatus, which ignores a
    // return to initialising. The difference between them tells a first start from a later
    // restart. The steps are ordered: update the status, restart if needed, then decide whether
    // and how this output is emitted.
    void handleProducedOutput(const SyncedSample &sample, Output &output,
                              DebugPublisher *publisher) {
        const ParametersOdometry &p = parameters.odometry;
        // The frame's own input time replaces whatever time the back end wrote.
        if (sample.frameSet) output.time = sample.frameSet->inputTime;

        // Read before the update below, since justLost needs the status from before this sample.
        const int previous = storedStatus;
        const int status = output.status;
        // A back end that starts over reports 0; that never hides the last
        // real status.
        if (previous == Output::STATUS_INITIALIZING || status != Output::STATUS_INITIALIZING) {
            // Example: after TRACKING, a reported INITIALIZING leaves TRACKING stored, while a
            // reported LOST is stored.
            storedStatus = status;
        }
        if (!firstOutputSeen) {
            firstOutputSeen = true;
            firstOutputTime = sample.imu.time;
        }
        // The window starts at the first output or the latest reset, whichever is later. Starting
        // at 5.0 s with a timeout of 10 s, a sample at 15.0 s is still in time and the next one is
        // not.
        const bool timedOut = sample.imu.time > firstOutputTime + p.initTimeoutSeconds;
        // Restarts are reported: a restarted odometry emits nothing until it
        // tracks again, which must not look like the end of the data.
        if (storedStatus == Output::STATUS_INITIALIZING && timedOut && p.restartOnInitTimeout) {
            // The counter rises on every restart, also when the warning is withheld, so the
            // printed number is the true total over both branches.
            if (util::isLogarithmicReport(++restarts)) {
                util::warn("The odometry has not started tracking within %.1f s (at %.3f s); "
                           "restarting it (restart %llu).",
                           p.initTimeoutSeconds, sample.imu.time,
                           static_cast<unsigned long long>(restarts));
            }
            // Tracking or loss was never reported, so nothing is carried over. The reset also
            // moves the timeout window, without which every following output would trigger another
            // restart.
            resetBackEnd(false);
        } else if ((p.restartOnLostTracking && status == Output::STATUS_LOST) ||
                   (storedStatus != Output::STATUS_INITIALIZING &&
                    status == Output::STATUS_INITIALIZING && timedOut)) {
            if (util::isLogarithmicReport(++restarts)) {
                if (status == Output::STATUS_LOST) {
                    util::warn("Tracking lost at %.3f s; restarting the odometry (restart %llu).",
                               sample.imu.time, static_cast<unsigned long long>(restarts));
                } else {
                    util::warn("The odometry has not resumed tracking within %.1f s (at %.3f s); "
                               "restarting it (restart %llu).",
                               p.initTimeoutSeconds, sample.imu.time,
                               static_cast<unsigned long long>(restarts));
                }
            }
            // Reached on loss of tracking, if so configured, or when a back end that had once left
            // initialisation is initialising again after the window has passed. Here the EKF
            // session is asked to carry state over. The second case does not depend on
            // restartOnInitTimeout.
            resetBackEnd(true);
        }
        // Receivers see the stored status, so a back end that starts over does not show up as
        // initialising.
        output.status = storedStatus;

        const tervalo::TrackingStatus stored = toPublicTrackingStatus(storedStatus);
        const tervalo::TrackingStatus reported = toPublicTrackingStatus(status);
        // Stored TRACKING is enough to emit, even while the back end reports INIT after starting
        // over. In the other cases the reported status selects the setting: a stored LOST with a
        // reported INIT follows outputDuringInit, not outputWhenLost.
        bool emit;
        if (p.outputInAnyStatus || stored == tervalo::TrackingStatus::TRACKING) {
            emit = true;
        } else if (reported == tervalo::TrackingStatus::INIT) {
            emit = p.outputDuringInit;
        } else if (reported == tervalo::TrackingStatus::LOST_TRACKING) {
            emit = p.outputWhenLost;
        } else {
            emit = false;
        }
        // True for one output per loss, because the next one already finds LOST as the previous
        // status. It matters only when emit is false.
        const bool justLost = previous == Output::STATUS_TRACKING &&
                              reported == tervalo::TrackingStatus::LOST_TRACKING;

        if (publisher) {
            const int kept = storedStatus;
            publisher->publish([kept](DebugPublisher::Output &out) { out.trackingStatus = kept; });
        }

        // Three routes: the front end queues the output; without it and without outputOnFrames,
        // the output is only remembered and receivers are served through triggers; otherwise the
        // callback gets it now.
        if (frontEnd) {
            if (emit) {
                frontEnd->addOutput(output);
                hasLastOutput = true;
                lastOutput = output;
            } else if (justLost) {
                frontEnd->onTrackingLost();
            }
        } else if (!p.outputOnFrames) {
            if (emit) {
                hasLastOutput = true;
                lastOutput = output;
            }
        } else if (emit) {
            outputCallback(output);
            hasLastOutput = true;
            lastOutput = output;
        } else if (justLost) {
            if (!hasLastOutput) {
                hasLastOutput = true;
                lastOutput = output;
            }
            // When lost outputs are suppressed, the receiver still learns of the loss once: the
            // last emitted record is sent again, with its old pose and time but status LOST.
            lastOutput.status = Output::STATUS_LOST;
            outputCallback(lastOutput);
        }
    }

    // Answers one trigger on the processing thread, interpolating along the pose trail for older
    // times. Needs a non-null backEnd, which consume checks.
    void answerTrigger(const SampleSync::Trigger &trigger, DebugPublisher *publisher) {
        Output record;
        backEnd->buildOutput(trigger.time, record, true);
        // Time and tag are set after buildOutput, so the answer carries the requested values
        // whatever the back end wrote.
        record.time = trigger.time;
        record.tag = trigger.tag;
        // A record the back end left unfilled must still carry a valid pose.
        if (isAllZero(record.pose.orientation)) {
            record.pose.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
        }
        if (publisher) {
            publisher->publishPose(record.time, record.pose.position, record.pose.orientation);
        }
        // Attached only once a converter exists; before that the record keeps what buildOutput
        // gave it.
        if (gnssConverter) record.gnssConverter = gnssConverter;
        outputCallback(record);
    }

    const Parameters &parameters;
    const ControlComponents components;
    // Serialises the per-sample step against destruction and statusString;
    // recursive so that an output callback may ask for the status line.
    std::recursive_mutex mutex;
    bool closed = false;
    Optional<util::GnssConverter> gnssConverter;
    std::unique_ptr<MagnetometerState> magnetometerState;
    std::unique_ptr<HeadingState> headingState;
    // Once it has left INITIALIZING it never goes back, not even through resetBackEnd.
    int storedStatus = Output::STATUS_INITIALIZING;
    // Back-end restarts so far (their warnings are thinned out).
    std::uint64_t restarts = 0;
    bool firstOutputSeen = false;
    // Start of the initialisation timeout, in IMU sample time; valid only once firstOutputSeen is
    // true.
    double firstOutputTime = 0.0;
    bool hasSample = false;
    double lastSampleTime = 0.0;
    bool consumerResult = false;
    const OutputCallback outputCallback;
    bool hasLastOutput = false;
    // The last output that passed the emission rules, kept for the single LOST notice; meaningful
    // only while hasLastOutput is true.
    Output lastOutput;
    std::unique_ptr<ImuAnomalyFilter> gyroFilter;
    std::unique_ptr<ImuAnomalyFilter> accFilter;
    std::unique_ptr<ImuSampleSync> imuSync;
    std::unique_ptr<FrontEnd> frontEnd;
    std::unique_ptr<EkfBackEnd> ekfSession;
    std::unique_ptr<BackEnd> aftSession;
    // The one of the two that exists; not owned.
    BackEnd *backEnd = nullptr;
    std::unique_ptr<Barometer> barometer;
    std::unique_ptr<SampleSync> sampleSync;
    GlobalPoseDropCounter drops;
    // Written on the processing thread, read also by deliverOutputs.
    std::atomic<DebugPublisher *> debugPublisher{nullptr};
    std::vector<slam::PoseSample> filteredPoses;
};

} // namespace

std::unique_ptr<Control> Control::create(const Parameters &parameters,
                                         const OutputCallback &outputCallback,
                                         api::OutputProcessor *outputProcessor) {
    return create(parameters, outputCallback, outputProcessor, defaultControlComponents());
}

// Settings refused by the constructor surface here as exceptions, and no object is returned.
std::unique_ptr<Control> Control::create(const Parameters &parameters,
                                         const OutputCallback &outputCallback,
                                         api::OutputProcessor *outputProcessor,
                                         const ControlComponents &components) {
    return std::make_unique<ControlImplementation>(parameters, outputCallback, outputProcessor,
                                                   components);
}

} // namespace odometry
