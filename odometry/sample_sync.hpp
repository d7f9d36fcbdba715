#ifndef TERVALO_ODOMETRY_SAMPLE_SYNC_HPP
#define TERVALO_ODOMETRY_SAMPLE_SYNC_HPP

// odometry::SampleSync, the input synchroniser. Every input of the odometry
// except the raw gyroscope and accelerometer readings is queued here; the IMU
// samples are released one at a time in time order, each as a SyncedSample
// carrying the frame set and auxiliary samples of its instant, and handed with
// the pose inputs and triggers that became due to the consumer.
//
// Processing runs on the synchroniser's own thread, named "vio", or, with
// `vioThread` off, inside addImu and runOnProcessingThread on the caller's
// thread (one processing lock keeps samples in order when several threads
// call). The consumer runs without the synchroniser's lock, so inputs may
// arrive from any thread at any time, also from within the consumer.
//
// An exception from the consumer (or from a task) never escapes the "vio"
// thread: processing stops and every later call of an input operation on any
// thread rethrows it; one that nobody received is printed as "Tervalo ERROR:"
// when the synchroniser is destroyed. In synchronous mode the exception
// leaves addImu or runOnProcessingThread directly and later inputs work on.
//
// Owned by the control object; destruction stops and joins the thread and
// releases queued inputs unprocessed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/optional.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "slam/pose_sample_maybe_wgs.hpp"

namespace tracker {
class FrameSet;
}

namespace util {
struct LidarSample;
}

namespace odometry {

struct Parameters;

class SampleSync {
public:
    using Trigger = SampleSyncTrigger;

    // Returns the control object's flag; the first true result lets triggers
    // flow. The pose and trigger lists are in ascending time order.
    using Consumer = std::function<bool(SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
                                        const std::vector<Trigger> &)>;

    // What the synchroniser reads of the settings record, with the two
    // switches the record does not have at their fixed values.
    struct Settings {
        bool vioThread = true;
        // With vioThread, a frame input waits while the frame queue is full.
        bool blockingReplay = false;
        // Frame queue capacity; at least 1.
        std::size_t maxFrameQueueSize = 10;
        // IMU samples buffered at which frames are no longer waited for, and
        // the limit of the barometer, magnetometer, altitude and heading
        // queues; 0: no limit.
        std::size_t maxSampleQueueSize = 1000;
        std::size_t maxLidarQueueSize = 100;
        std::size_t maxTriggerQueueSize = 2000;
        // Pose, speed and velocity queues.
        std::size_t maxPoseQueueSize = 50;
        // An IMU sample is released only when a frame set is due or the IMU
        // buffer is full.
        bool syncWaitForFrames = true;
        // Span the IMU buffer must cover before a sample is released.
        double minImuBufferSeconds = 0.0;
        // Release IMU samples without waiting while no frame set was accepted.
        bool processImuBeforeFirstFrame = false;
        // Matching window of auxiliary samples, poses and triggers.
        double auxiliaryMaxTimeDifference = 1.2;
        bool frameRateLimiter = false;
        // Comma-separated CPU indices for the "vio" thread; empty: no pinning.
        std::string cpuAffinity;

        // maxQueuedFrames, maxQueuedSensorSamples, maxQueuedLidarSamples,
        // maxQueuedTriggers, maxQueuedPoses, blockingImuMarginSeconds and
        // cpuAffinityWorkers, with vioThread, blockingReplay,
        // auxiliaryMaxTimeDifference and frameRateLimiter.
        static Settings fromParameters(const Parameters &parameters);
    };

    // Throws std::invalid_argument for a frame queue capacity of 0 or a CPU
    // list that does not parse. Starts the "vio" thread with vioThread.
    static std::unique_ptr<SampleSync> create(const Parameters &parameters, Consumer consumer);
    static std::unique_ptr<SampleSync> create(const Settings &settings, Consumer consumer);

    virtual ~SampleSync() = default;

    // The frame set's `inputTime` is its input time; the synchroniser numbers
    // it (`sequenceNumber`) and, when it is attached, sets `time` to the
    // processing time (input time minus the time shift).
    virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addImu(const ImuSample &sample) = 0;
    virtual void addBarometer(double time, double pressure, const Optional<double> &temperature) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field) = 0;
    // Taken by the magnetometer readings queued from now on; the time is unused.
    virtual void setWorldMagneticField(double time, const Eigen::Vector3d &field) = 0;
    virtual void addLidar(const std::shared_ptr<util::LidarSample> &sample) = 0;
    // Queued with variance 0.
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addPose(const slam::PoseSampleMaybeWgs &pose) = 0;
    virtual void addVelocity(const VelocitySample &sample) = 0;
    virtual void addSpeed(const SpeedSample &sample) = 0;
    // Subtracted from frame input times to get processing times.
    virtual void setTimeShift(double shift) = 0;
    // Runs the task on the processing thread between two samples, with the
    // synchroniser's lock held (the task must not call the synchroniser).
    // One task waits at a time; with `wait` the call returns after the task
    // ran (so from within the consumer `wait` must be false).
    virtual void runOnProcessingThread(std::function<void()> task, bool wait) = 0;
};

} // namespace odometry

#endif
