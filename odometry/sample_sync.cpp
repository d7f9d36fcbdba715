/*
 * Merges IMU readings, frame sets and other sensor input into samples built around one IMU reading
 * each, and hands them to a consumer callback. The input methods only queue records, under one
 * mutex; an IMU reading is released once enough newer IMU data has arrived and, by default rules
 * of the settings, the frame queue has caught up. The pop step then takes the oldest reading and
 * picks from each queue what belongs to its time, and the consumer runs with the mutex free. With
 * `vioThread` a worker thread drives this loop; otherwise addImu() and runOnProcessingThread()
 * drive it on the calling thread. A failure on the worker ends processing and is rethrown by later
 * input calls.
 */
#include "odometry/sample_sync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/parameters.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/ring_buffer.hpp"
#include "util/thread.hpp"

namespace odometry {
namespace {

// Pause between checks in the polling waits: a full frame queue, an occupied task slot, a task
// being waited for and an idle worker.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1);
// Jumps further back than this are reported once per synchroniser.
constexpr double TIME_BACKWARDS_REPORT_SECONDS = 100.0;
constexpr double LARGE_IMU_GAP_SECONDS = 0.1;
// Above this lead, thinFrameQueue() blames late IMU data instead of slow processing.
constexpr double FRAMES_AHEAD_OF_IMU_SECONDS = 0.05;
// Lidar samples older than this at their frame set are discarded.
constexpr double MAX_LIDAR_AGE_SECONDS = 3.0;
constexpr std::size_t RATE_RING_SIZE = 15;
constexpr double INPUT_TOO_FAST_MIN_DATA_SECONDS = 10.0;
constexpr double INPUT_TOO_FAST_RATIO = 2.0;

// A steady clock, so that setting the system time cannot distort the data-to-wall-time ratio. Only
// differences of these values mean anything.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Time-ordered buffers are min-heaps in vectors: the std heap functions build
// max-heaps, so they order by "later".
template <typename T> bool later(const T &a, const T &b) { return a.time > b.time; }

template <typename T> void heapPush(std::vector<T> &heap, const T &value) {
    heap.push_back(value);
    std::push_heap(heap.begin(), heap.end(), later<T>);
}

// The heap must not be empty. pop_heap only moves the oldest element to the back, so it still has
// to be taken out and removed there.
template <typename T> T heapPop(std::vector<T> &heap) {
    std::pop_heap(heap.begin(), heap.end(), later<T>);
    T value = std::move(heap.back());
    heap.pop_back();
    return value;
}

// These overloads let enforceLimit() treat both containers alike: a deque loses the record that
// arrived first, a heap the one with the smallest time, which may be the one just added.
template <typename T> void removeOldest(std::deque<T> &queue) { queue.pop_front(); }
template <typename T> void removeOldest(std::vector<T> &heap) { heapPop(heap); }

// A counter with a report threshold that is multiplied after each report.
struct ReportCounter {
    std::uint64_t count = 0;
    std::uint64_t threshold = 1;

    // Counts one and tells whether this count is to be reported.
    bool countAndCheck(std::uint64_t factor) {
        // With factor 10 the counts 1, 10, 100 and so on are reported; with factor 50 they are 1,
        // 50, 2500. Callers that test a condition before `&&` count only the events that meet it.
        ++count;
        if (count < threshold) return false;
        threshold *= factor;
        return true;
    }
};

// Kept per kind, since enforceLimit() derives from each count when to warn again. `imuBufferFull`
// differs: it counts IMU samples released while the buffer was at its limit, not lost ones.
struct DropCounters {
    std::uint64_t lidar = 0;
    std::uint64_t pose = 0;
    std::uint64_t barometer = 0;
    std::uint64_t magnetometer = 0;
    std::uint64_t altitude = 0;
    std::uint64_t heading = 0;
    std::uint64_t speed = 0;
    std::uint64_t trigger = 0;
    std::uint64_t imuBufferFull = 0;
    std::uint64_t velocity = 0;
};

// Rethrowing is the way to get at the object behind an exception_ptr. The pointer must not be
// null.
std::string exceptionMessage(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// `mutex` guards the queues, counters and flags. It is held while a sample is assembled and while
// a task runs, but not while the consumer runs, so input can be queued during slow processing.
class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(const Settings &settings, Consumer consumer)
        : settings(settings), cpus(util::parseCpuAffinity(settings.cpuAffinity)),
          consumer(std::move(consumer)) {
        // Both checks come before the thread starts: throwing with a joinable thread member would
        // terminate the process.
        if (settings.maxFrameQueueSize < 1) {
            throw std::invalid_argument("maxQueuedFrames must be at least 1");
        }
        // `this->` is needed because the parameter of the same name has already been moved from.
        if (!this->consumer) throw std::invalid_argument("The input synchroniser needs a consumer");
        if (settings.vioThread) worker = std::thread([this] { workerLoop(); });
    }

    // Samples still queued are not processed: the worker checks `stop` before each one. After the
    // join no other thread writes `workerError`, so it is read without the lock, and a failure
    // that no input call reported is printed here.
    ~SampleSyncImplementation() override {
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            stopCondition.notify_all();
            worker.join();
        }
        if (workerError && !workerErrorDelivered) {
            std::fprintf(stderr, "Tervalo ERROR: %s\n", exceptionMessage(workerError).c_str());
            std::fflush(stderr);
        }
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        TERVALO_CHECK(frameSet);
        std::unique_lock<std::mutex> lock(mutex);
        throwIfFailed();
        const double t = frameSet->inputTime;

        // Only the worker can make room while this call sleeps. Without a worker, waiting here
        // would block the very thread that has to do the processing.
        if (settings.blockingReplay && settings.vioThread) {
            while (!stop && frames.size() >= settings.maxFrameQueueSize) {
                // When no sample is ready, the worker needs more IMU data, which the blocked
                // caller may be the one to deliver. Giving up the oldest frame set ends that
                // standstill.
                if (!isSampleReady()) {
                    util::warn("dropping frame instead of blocking to avoid deadlock\n");
                    frames.pop_front();
                }
                lock.unlock();
                std::this_thread::sleep_for(POLL_INTERVAL);
                lock.lock();
                // The worker may have failed during the sleep, and then the queue would stay full
                // forever.
                throwIfFailed();
            }
        }

        if (t < lastFrameTime - TIME_BACKWARDS_REPORT_SECONDS && !timeBackwardsWarned) {
            util::warn("Frame timestamps should increase monotonically, but %fs was followed by "
                       "%fs.\n",
                       lastFrameTime, t);
            timeBackwardsWarned = true;
        }
        // Equal times are rejected too, so the queued frame sets have strictly increasing input
        // times and the front one is the oldest.
        if (t <= lastFrameTime) {
            if (duplicateFrames.countAndCheck(10)) {
                util::warn("Duplicate or unordered frame timestamps, discarded frame count %zu\n",
                           static_cast<std::size_t>(duplicateFrames.count));
            }
            return;
        }
        lastFrameTime = t;

        // After the blocking wait there is normally room already, so this mainly serves the
        // non-blocking modes.
        if (frames.size() >= settings.maxFrameQueueSize) thinFrameQueue();

        if (framesAccepted == 0) {
            firstFrameTime = t;
            firstWallTime = monotonicSeconds();
        }
        // Runs before the increment below, so `framesAccepted` is still the number of earlier
        // frame sets.
        checkInputTooFast(t);

        // Numbers are given on acceptance, before a frame set can be dropped from the queue, so
        // the consumer may see gaps.
        frameSet->sequenceNumber = static_cast<std::int32_t>(framesAccepted);
        ++framesAccepted;

        // Called before the append, so the limiter judges only the frame sets already waiting and
        // cannot remove the new one.
        if (settings.frameRateLimiter) limitFrameRate(t, frameSet->sequenceNumber);
        frames.push_back(std::move(frameSet));
    }

    void addImu(const ImuSample &sample) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            throwIfFailed();
            if (imuReceived) {
                if (sample.time == newestImuTime && duplicateImu.countAndCheck(50)) {
                    util::warn("Duplicate IMU timestamps, count %zu\n",
                               static_cast<std::size_t>(duplicateImu.count));
                }
                if (sample.time < newestImuTime - TIME_BACKWARDS_REPORT_SECONDS &&
                    !timeBackwardsWarned) {
                    util::warn("IMU timestamps should increase monotonically, but %fs was "
                               "followed by %fs.\n",
                               newestImuTime, sample.time);
                    timeBackwardsWarned = true;
                }
            }
            // A release needs two buffered samples and takes one, so the buffer is empty here only
            // for the very first sample.
            if (imuBuffer.empty()) {
                imuReceived = true;
                newestImuTime = sample.time;
            } else {
                // Negative for a sample that arrives late, which therefore gives no gap warning.
                const double gap = sample.time - newestImuTime;
                if (gap > LARGE_IMU_GAP_SECONDS && framesAccepted > 0) {
                    util::warn("Large time gap between IMU samples: %.4fs\n", gap);
                    util::warn("  Gaps in IMU data may cause frame drops and degrade VIO "
                               "accuracy.\n");
                }
                // A late sample must not move the newest time back, since isSampleReady() measures
                // its margin from it. The heap still sorts the sample into place.
                newestImuTime = std::max(newestImuTime, sample.time);
            }
            heapPush(imuBuffer, sample);
        }
        // Outside the scope above because popping locks the mutex again. Without a worker, the
        // other sensor inputs only queue: a frame set that completes a sample is processed at the
        // next IMU sample or task.
        if (!worker.joinable()) processAvailableSamples();
    }

    void addBarometer(double time, double pressure, const Optional<double> &temperature) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        BarometerSample sample;
        sample.time = time;
        sample.pressure = pressure;
        sample.temperature = temperature;
        barometers.push_back(sample);
        enforceLimit(barometers, settings.maxSampleQueueSize, drops.barometer, "barometerSamples");
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        MagnetometerSample sample;
        sample.time = time;
        sample.field = field;
        // The world field is stored with each sample on arrival, so a later
        // setWorldMagneticField() changes only the samples added after it. It is zero until first
        // set.
        sample.worldField = worldMagneticField;
        magnetometers.push_back(sample);
        enforceLimit(magnetometers, settings.maxSampleQueueSize, drops.magnetometer,
                     "magnetometerSamples");
    }

    void setWorldMagneticField(double time, const Eigen::Vector3d &field) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        worldMagneticField = field;
    }

    void addLidar(const std::shared_ptr<util::LidarSample> &sample) override {
        TERVALO_CHECK(sample);
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        lidars.push_back(sample);
        enforceLimit(lidars, settings.maxLidarQueueSize, drops.lidar, "lidarSamples");
    }

    void addAltitude(double time, float altitude) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        AltitudeSample sample;
        sample.time = time;
        sample.altitude = altitude;
        sample.variance = 0.0;
        altitudes.push_back(sample);
        enforceLimit(altitudes, settings.maxSampleQueueSize, drops.altitude, "altitudeSamples");
    }

    void addHeading(double time, float heading) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        HeadingSample sample;
        sample.time = time;
        sample.heading = heading;
        headings.push_back(sample);
        enforceLimit(headings, settings.maxSampleQueueSize, drops.heading, "headingSamples");
    }

    void addTrigger(double time, int tag) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        Trigger trigger;
        trigger.time = time;
        trigger.outputTime = time;
        trigger.tag = tag;
        // A heap, so triggers may be added out of time order; poses are kept the same way.
        heapPush(triggers, trigger);
        enforceLimit(triggers, settings.maxTriggerQueueSize, drops.trigger, "triggers");
    }

    void addPose(const slam::PoseSampleMaybeWgs &pose) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        heapPush(poses, pose);
        enforceLimit(poses, settings.maxPoseQueueSize, drops.pose, "poseSamples");
    }

    void addVelocity(const VelocitySample &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        velocities.push_back(sample);
        // Velocities and speeds share the pose queue limit, each queue counted on its own.
        enforceLimit(velocities, settings.maxPoseQueueSize, drops.velocity, "velocitySamples");
    }

    void addSpeed(const SpeedSample &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        speeds.push_back(sample);
        enforceLimit(speeds, settings.maxPoseQueueSize, drops.speed, "speedSamples");
    }

    void setTimeShift(double shift) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        // Subtracted from frame times when they are compared or released, not when they are
        // queued, so a new shift also applies to frame sets already waiting. A positive shift
        // moves frames earlier on the IMU time line.
        timeShift = shift;
    }

    // Hands a task to whichever thread pops samples. The task runs with `mutex` held, so it must
    // not call the input methods of this object. Do not wait from within the consumer: the task
    // can only run after the consumer has returned.
    void runOnProcessingThread(std::function<void()> task, bool wait) override {
        {
            std::unique_lock<std::mutex> lock(mutex);
            throwIfFailed();
            // There is a single task slot, so a second caller waits until the earlier task has
            // been taken instead of overwriting it.
            while (pendingTask) {
                lock.unlock();
                std::this_thread::sleep_for(POLL_INTERVAL);
                lock.lock();
                throwIfFailed();
            }
            pendingTask = std::move(task);
        }
        // The first pop runs the task even when no sample is ready.
        if (!worker.joinable()) processAvailableSamples();
        if (wait) {
            std::unique_lock<std::mutex> lock(mutex);
            // The slot is cleared and the task run within one hold of the mutex, so an empty slot
            // seen here means that the task has ended, not merely begun.
            while (pendingTask) {
                throwIfFailed();
                lock.unlock();
                std::this_thread::sleep_for(POLL_INTERVAL);
                lock.lock();
            }
        }
    }

private:
    // Under the mutex: after the "vio" thread failed, every input call
    // reports that failure instead of queueing input that nobody processes.
    void throwIfFailed() {
        if (!workerError) return;
        // Tells the destructor that the failure has reached a caller and need not be printed.
        workerErrorDelivered = true;
        std::rethrow_exception(workerError);
    }

    // After an append: beyond the limit (0: none) the oldest record goes; the
    // first drop and every limit-th after it are reported.
    template <typename Queue>
    void enforceLimit(Queue &queue, std::size_t limit, std::uint64_t &dropCount,
                      const char *kind) {
        if (limit == 0 || queue.size() <= limit) return;
        // Tested before the increment: with a limit of 100, drops 1, 101 and 201 are reported.
        if (dropCount % limit == 0) util::warn("dropping %s\n", kind);
        ++dropCount;
        removeOldest(queue);
    }

    // Keeps the queued frame sets at even positions and reports the drop.
    void thinFrameQueue() {
        // Measured before the queue is thinned. With the front frame set at 10.30, no shift and
        // the newest IMU time at 10.20, the lead is 0.10 s, above 0.05 s, so the message points at
        // the IMU.
        const double ahead = (frames.front()->inputTime - timeShift) - newestImuTime;
        std::deque<std::shared_ptr<tracker::FrameSet>> kept;
        std::size_t released = 0;
        // Dropping every second entry keeps the remaining frame sets evenly spread instead of
        // cutting one long gap. Of six, positions 0, 2 and 4 stay and three are released.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (i % 2 == 0) {
                kept.push_back(std::move(frames[i]));
            } else {
                ++released;
            }
        }
        frames.swap(kept);

        std::string cause;
        if (!imuReceived) {
            cause = "Cause: No IMU input";
        } else if (ahead > FRAMES_AHEAD_OF_IMU_SECONDS) {
            cause = util::formatMessage("Likely cause: Frames are ahead of IMU by %.4fs", ahead);
        } else {
            cause = "Likely cause: VIO is running too slow (To check CPU use, set parameter "
                    "systemMetricsRecordIntervalSeconds: 10)";
        }
        util::warn("Dropping %d frames! %s\n", static_cast<int>(released), cause.c_str());
        ++frameDropEvents;
    }

    void checkInputTooFast(double t) {
        // Input speed matters only once frame sets have been dropped by thinning; the test is then
        // made on every fifth accepted one until it has warned.
        if (frameDropEvents == 0 || inputTooFastWarned || framesAccepted % 5 != 0) return;
        const double dataSpan = t - firstFrameTime;
        if (dataSpan < INPUT_TOO_FAST_MIN_DATA_SECONDS) return;
        const double wallSpan = monotonicSeconds() - firstWallTime;
        if (wallSpan <= 0.0) return;
        // Seconds of recorded time per second of real time: 12 s of data received in 5 s give 2.4,
        // above the limit of 2, and warn.
        const double ratio = dataSpan / wallSpan;
        if (ratio <= INPUT_TOO_FAST_RATIO) return;
        util::warn("Data is likely being input too fast to VIO (ratio %.2f), causing frames to "
                   "be dropped.\n",
                   ratio);
        util::warn("  If you are playing back data from the disk, please add delay between "
                   "inputs, or set the parameter `blockingReplay: True` or `vioThread: False` to "
                   "make VIO API calls blocking.\n");
        inputTooFastWarned = true;
    }

    void limitFrameRate(double t, std::int32_t sequenceNumber) {
        inputTimes.push(t);
        // At least three frame sets must be waiting; a shorter queue is not treated as a backlog.
        if (frames.size() <= 2) return;
        const float rateIn = inputTimes.rate();
        const float rateOut = processedTimes.rate();
        // Written as a negated comparison so that a NaN rate also returns; the input rate is a
        // divisor below.
        if (!(rateIn > 0.0f && rateOut > 0.0f)) return;
        // The share of frames that processing cannot keep up with, raised by a tenth so the
        // backlog shrinks. At 30 in and 20 out this is 1/3 * 1.1, about 0.37; its inverse 2.73
        // rounds up to 3, so every third sequence number causes a drop. If output keeps pace, the
        // value is not positive and nothing is dropped.
        const float excess = (1.0f - rateOut / rateIn) * 1.1f;
        if (!(excess > 0.0f)) return;
        // In doubles: 1 / excess may be far beyond any integer type.
        const double every = std::ceil(1.0 / static_cast<double>(excess));
        if (std::fmod(static_cast<double>(sequenceNumber), every) != 0.0) return;
        // The oldest waiting frame set goes, not the one whose number triggered the drop.
        frames.pop_front();
        util::warn("Dropping frames! VIO is running too slow or data is being input too fast. "
                   "(warning from frame rate limiter)\n");
    }

    // The release rule; under the mutex.
    bool isSampleReady() const {
        // One sample must remain after the pop, because frames and magnetometer readings are
        // matched by comparing the released sample with the next one.
        if (imuBuffer.size() < 2) return false;
        // Before any frame set exists this skips both the time margin and the wait for frames.
        if (settings.processImuBeforeFirstFrame && framesAccepted == 0) return true;
        // The margin gives late samples time to be sorted in. With 0.05 s, a sample at 10.00 is
        // held until one at 10.05 or later has arrived.
        if (imuBuffer.front().time > newestImuTime - settings.minImuBufferSeconds) return false;
        if (!settings.syncWaitForFrames) return true;
        // A full buffer overrides the wait for frames, so a stalled camera cannot make the IMU
        // buffer grow without end. It does not override the margin above.
        if (settings.maxSampleQueueSize != 0 && imuBuffer.size() >= settings.maxSampleQueueSize) {
            return true;
        }
        if (frames.empty()) return false;
        // The IMU data must reach the front frame set, or its nearest IMU sample could not be
        // known yet.
        return newestImuTime >= frames.front()->inputTime - timeShift;
    }

    // The queued records whose window [time, time + W] holds t are copied into
    // `out` (the last one in queue order wins). On a match, the matched and
    // older records leave the queue; newer ones stay for later IMU samples.
    template <typename T>
    static void attachAuxiliary(std::deque<T> &queue, Optional<T> &out, double t, double window) {
        bool matched = false;
        for (const T &record : queue) {
            // Records are matched only from the past: with a window of 0.1 and t = 10.00, a record
            // at 9.95 matches, while one at 10.02 waits for a later sample.
            if (record.time <= t && t <= record.time + window) {
                out = record;
                matched = true;
            }
        }
        if (!matched) return;
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [t](const T &record) { return record.time <= t; }),
                    queue.end());
    }

    void attachMagnetometer(SyncedSample &sample, double t, double window) {
        while (magnetometers.size() > 1) {
            const MagnetometerSample &m0 = magnetometers[0];
            const MagnetometerSample &m1 = magnetometers[1];
            // Skips readings that the next one beats or equals. At t = 10.00, a reading at 9.97 is
            // 0.03 away and gives way to one at 10.01, only 0.01 away. The loop relies on readings
            // being queued in time order.
            if (!(m0.time < t && std::abs(m0.time - t) >= std::abs(m1.time - t))) break;
            // Only readings beyond the window count as lagging; those merely replaced by a nearer
            // one are dropped without a count.
            if (t - m0.time > window && discardedMagnetometer.countAndCheck(10)) {
                util::warn("Discarded magnetometer sample count is %zu. Magnetometer is lagging "
                           "over %.2fs behind IMU.\n",
                           static_cast<std::size_t>(discardedMagnetometer.count), window);
            }
            magnetometers.pop_front();
        }
        if (magnetometers.empty()) return;
        const MagnetometerSample &m = magnetometers.front();
        const double distance = std::abs(m.time - t);
        // The reading must also be no closer to the next IMU sample. A reading at 10.01 with t =
        // 10.00 stays queued if the next sample is at 10.005, and is considered again there.
        if (distance < window &&
            (imuBuffer.empty() || distance <= std::abs(m.time - imuBuffer.front().time))) {
            sample.magnetometer = m;
            magnetometers.pop_front();
        }
    }

    void attachLidar(SyncedSample &sample, double t) {
        // `keep` marks the end of the scans that stay: later ones are shifted to the front in
        // order, and the leftover tail is erased after the loop.
        auto keep = lidars.begin();
        for (auto it = lidars.begin(); it != lidars.end(); ++it) {
            const double time = (*it)->time;
            if (time > t) {
                *keep++ = std::move(*it);
            } else if (t <= time + MAX_LIDAR_AGE_SECONDS) {
                sample.lidar.push_back(std::move(*it));
            } else {
                util::warn("discarding lidar sample at %f\n", time);
            }
        }
        lidars.erase(keep, lidars.end());
    }

    // Fills `sample` (empty on entry) with the next released IMU sample and
    // what belongs to it; false when none is ready. Runs a pending task first.
    bool popSyncedSample(SyncedSample &sample, bool &wasStarted) {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared on every call, including those that find nothing ready, so the consumer's view
        // of both lists lasts only until the next pop.
        outputPoses.clear();
        outputTriggers.clear();
        // Taken once under the lock, so the trigger handling below and the caller act on the same
        // state.
        wasStarted = started;
        if (pendingTask) {
            // Cleared before it runs, so a failing task is not run again.
            std::function<void()> task = std::move(pendingTask);
            pendingTask = nullptr;
            task();
        }
        if (!isSampleReady()) return false;

        if (settings.maxSampleQueueSize != 0 && imuBuffer.size() >= settings.maxSampleQueueSize) {
            if (drops.imuBufferFull % settings.maxSampleQueueSize == 0) {
                util::warn("IMU buffer max size exceeded, not waiting for more frames\n");
            }
            ++drops.imuBufferFull;
        }

        // From here on, the front of the buffer is the next IMU sample, which the matching below
        // depends on.
        sample.imu = heapPop(imuBuffer);
        const double t = sample.imu.time;
        const double window = settings.auxiliaryMaxTimeDifference;

        attachAuxiliary(altitudes, sample.altitude, t, window);
        attachAuxiliary(headings, sample.heading, t, window);
        attachAuxiliary(speeds, sample.speed, t, window);
        attachAuxiliary(barometers, sample.barometer, t, window);
        attachMagnetometer(sample, t, window);

        if (!frames.empty()) {
            const std::shared_ptr<tracker::FrameSet> &frameSet = frames.front();
            const double processingTime = frameSet->time - timeShift;
            // A frame set goes to the nearer of two neighbouring IMU samples. With samples at
            // 10.000 and 10.005, one at 10.002 is taken now and one at 10.004 waits; a tie waits
            // too. At most one is taken per IMU sample.
            const bool nearerThanNext =
                imuBuffer.empty() ||
                std::abs(processingTime - imuBuffer.front().time) > std::abs(processingTime - t);
            if (nearerThanNext) {
                // From here on the frame set carries the shifted time, the one comparable with IMU
                // times.
                frameSet->time = processingTime;
                // Copied before the pop, because `frameSet` refers to the deque element that the
                // pop destroys.
                sample.frameSet = frameSet;
                frames.pop_front();
            }
        }
        // Scans leave their queue only together with a frame set; between frames they pile up,
        // bounded by the queue limit.
        if (sample.frameSet) attachLidar(sample, t);

        attachAuxiliary(velocities, sample.velocity, t, window);

        // Everything up to t leaves the heap, but poses older than the window are dropped without
        // notice. The heap yields the rest in time order.
        while (!poses.empty() && poses.front().time <= t) {
            slam::PoseSampleMaybeWgs pose = heapPop(poses);
            if (pose.time >= t - window) outputPoses.push_back(pose);
        }
        // Until the consumer first returned true, triggers stay buffered.
        if (wasStarted) {
            while (!triggers.empty() && triggers.front().time <= t) {
                Trigger trigger = heapPop(triggers);
                if (trigger.time >= t - window) outputTriggers.push_back(trigger);
            }
        }
        // Recorded in sample time, like the input times, so the limiter compares two rates on the
        // same scale.
        if (settings.frameRateLimiter && sample.frameSet) processedTimes.push(t);
        return true;
    }

    bool processNextSyncedSample() {
        SyncedSample sample;
        bool wasStarted = false;
        if (!popSyncedSample(sample, wasStarted)) return false;
        // Called without the mutex, so the consumer may itself add input and other threads are not
        // held up.
        const bool result = consumer(sample, outputPoses, outputTriggers);
        if (!wasStarted && result) {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        // The return value tells that a sample was consumed, not what the consumer answered; the
        // loops continue on it.
        return true;
    }

    // Synchronous mode: one caller at a time pops and consumes, so samples
    // are processed in order whichever input thread arrives. An input from
    // within the consumer only queues; the running loop picks it up.
    void processAvailableSamples() {
        // A nested call on the same thread must return before the lock below, since std::mutex
        // cannot be locked twice by one thread.
        if (processingThread.load() == std::this_thread::get_id()) return;
        std::lock_guard<std::mutex> processingLock(processingMutex);
        // `release` clears this again, also when the consumer throws. It is declared after the
        // lock and so destroyed first; otherwise it could wipe the id of the next thread to enter.
        processingThread.store(std::this_thread::get_id());
        struct Release {
            std::atomic<std::thread::id> &owner;
            ~Release() { owner.store(std::thread::id()); }
        } release{processingThread};
        while (processNextSyncedSample()) {
        }
    }

    void workerLoop() {
        util::setThreadName("vio");
        util::setCpuAffinity(cpus);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stop) return;
            }
            bool processed = false;
            try {
                processed = processNextSyncedSample();
            } catch (...) {
                // Leaving the thread with an exception would end the process:
                // keep it for the next input call and stop processing.
                std::lock_guard<std::mutex> lock(mutex);
                workerError = std::current_exception();
                return;
            }
            if (!processed) {
                std::unique_lock<std::mutex> lock(mutex);
                // Only the destructor notifies, which ends the wait at once. New input is found
                // when the interval runs out. While samples are ready, the loop does not wait at
                // all.
                stopCondition.wait_for(lock, POLL_INTERVAL, [this] { return stop; });
            }
        }
    }

    const Settings settings;
    const std::vector<int> cpus;
    Consumer consumer;
    bool stop = false;
    bool started = false;
    std::function<void()> pendingTask;
    double timeShift = 0.0;
    std::uint64_t framesAccepted = 0;
    bool imuReceived = false;
    double newestImuTime = 0.0;
    bool inputTooFastWarned = false;
    bool timeBackwardsWarned = false;
    std::uint64_t frameDropEvents = 0;
    double firstFrameTime = -1.0;
    double firstWallTime = -1.0;
    // Lets the first frame set pass with any finite time, negative ones included.
    double lastFrameTime = -std::numeric_limits<double>::infinity();
    DropCounters drops;
    ReportCounter duplicateFrames;
    ReportCounter duplicateImu;
    ReportCounter discardedMagnetometer;
    // The deques keep arrival order; the three vectors further down are heaps ordered by time and
    // must be changed only through the heap helpers.
    std::deque<BarometerSample> barometers;
    std::deque<MagnetometerSample> magnetometers;
    std::deque<std::shared_ptr<util::LidarSample>> lidars;
    std::deque<AltitudeSample> altitudes;
    std::deque<HeadingSample> headings;
    std::deque<SpeedSample> speeds;
    std::deque<VelocitySample> velocities;
    std::deque<std::shared_ptr<tracker::FrameSet>> frames;
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
    std::vector<ImuSample> imuBuffer;
    std::vector<Trigger> triggers;
    std::vector<slam::PoseSampleMaybeWgs> poses;
    std::mutex mutex;
    util::RingBuffer inputTimes{RATE_RING_SIZE};
    util::RingBuffer processedTimes{RATE_RING_SIZE};
    // Reused for every sample; touched only by the processing thread.
    std::vector<slam::PoseSampleMaybeWgs> outputPoses;
    std::vector<Trigger> outputTriggers;
    // Set when the consumer or a task failed on the "vio" thread.
    std::exception_ptr workerError;
    bool workerErrorDelivered = false;
    std::condition_variable stopCondition;
    // Synchronous mode only.
    std::mutex processingMutex;
    // The default id belongs to no thread, so no caller matches it while nobody is processing.
    std::atomic<std::thread::id> processingThread{};
    // Joinable exactly when `vioThread` was set, until the destructor joins it; the input methods
    // use this to tell the two modes apart.
    std::thread worker;
};

} // namespace

// Settings not assigned here, such as `syncWaitForFrames` and `processImuBeforeFirstFrame`, keep
// the values they are initialised with.
SampleSync::Settings SampleSync::Settings::fromParameters(const Parameters &parameters) {
    const ParametersOdometry &p = parameters.odometry;
    Settings settings;
    settings.vioThread = p.vioThread;
    settings.blockingReplay = p.blockingReplay;
    settings.maxFrameQueueSize = p.maxQueuedFrames;
    settings.maxSampleQueueSize = p.maxQueuedSensorSamples;
    settings.maxLidarQueueSize = p.maxQueuedLidarSamples;
    settings.maxTriggerQueueSize = p.maxQueuedTriggers;
    settings.maxPoseQueueSize = p.maxQueuedPoses;
    settings.minImuBufferSeconds = p.blockingImuMarginSeconds;
    settings.auxiliaryMaxTimeDifference = p.auxiliaryMaxTimeDifference;
    settings.frameRateLimiter = p.frameRateLimiter;
    settings.cpuAffinity = p.cpuAffinityWorkers;
    return settings;
}

std::unique_ptr<SampleSync> SampleSync::create(const Parameters &parameters, Consumer consumer) {
    return create(Settings::fromParameters(parameters), std::move(consumer));
}

// Throws std::invalid_argument for a frame queue size of 0 or an empty consumer. With `vioThread`
// the worker is already running on return.
std::unique_ptr<SampleSync> SampleSync::create(const Settings &settings, Consumer consumer) {
    return std::make_unique<SampleSyncImplementation>(settings, std::move(consumer));
}

} // namespace odometry
