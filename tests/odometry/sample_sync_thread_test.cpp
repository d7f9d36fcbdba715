/*
 * Checks how the synchroniser behaves around threads: where the consumer and tasks run, how
 * destruction stops the work, how consumer exceptions travel, and how concurrent or nested IMU
 * calls are kept in order. Most tests release samples without waiting for frames, so a second IMU
 * input is enough to have the first one processed. With the processing thread on, results appear
 * later and the tests wait with a deadline, a future or a waiting task. With it off, the consumer
 * runs inside the IMU call. The last tests cover rejected settings and their derivation from the
 * parameter record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/sample_sync.hpp"
#include "tests/odometry/sample_sync_recorder.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/threads.hpp"

using odometry::SampleSync;
using test::frameAt;
using test::imuAt;

namespace {

using Poses = std::vector<slam::PoseSampleMaybeWgs>;
using Triggers = std::vector<SampleSync::Trigger>;

// Generous: a stopping thread wakes at once, but CI machines are busy.
constexpr auto PATIENCE = std::chrono::seconds(10);

// Returns the lowest CPU the calling thread may use. A fixed number would not do, because a
// container or CI job may be limited to a set without CPU 0, and pinning to a forbidden CPU fails.
// If the query fails, the set stays empty and the result is 0.
int firstAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return 0;
}

SampleSync::Settings immediateRelease(bool vioThread) {
    SampleSync::Settings settings;
    settings.vioThread = vioThread;
    settings.syncWaitForFrames = false;
    return settings;
}

} // namespace

TEST(SampleSyncThread, ProcessesOnTheVioThread) {
    // Declared before the synchroniser and so destroyed after it, because the consumer on the
    // other thread refers to these variables as long as the synchroniser exists.
    std::mutex mutex;
    std::condition_variable processed;
    std::string consumerThread;
    int consumerCpus = 0;
    SampleSync::Settings settings = immediateRelease(true);
    const int cpu = firstAllowedCpu();
    settings.cpuAffinity = std::to_string(cpu);
    auto sync = SampleSync::create(settings, [&](odometry::SyncedSample &, const Poses &,
                                                 const Triggers &) {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        std::lock_guard<std::mutex> lock(mutex);
        consumerThread = test::currentThreadName();
        // The value is 1 only if the thread may run on the chosen CPU and no other; -1 means that
        // the chosen CPU is not in its set at all.
        consumerCpus = CPU_ISSET(cpu, &set) ? CPU_COUNT(&set) : -1;
        processed.notify_all();
        return true;
    });
    sync->addImu(imuAt(0.0));
    sync->addImu(imuAt(0.125));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a consumer that ran before this wait began, when the
        // notification would otherwise be missed.
        ASSERT_TRUE(processed.wait_for(lock, PATIENCE, [&] { return !consumerThread.empty(); }));
        EXPECT_EQ(consumerThread, "vio");
        EXPECT_EQ(consumerCpus, 1);
    }

    std::string taskThread;
    // The last argument makes the call wait for the task, so taskThread can be read afterwards
    // without a lock.
    sync->runOnProcessingThread([&] { taskThread = test::currentThreadName(); }, true);
    EXPECT_EQ(taskThread, "vio");
}

TEST(SampleSyncThread, DestructionStopsQuicklyAndReleasesQueuedInputs) {
    test::SampleRecorder recorder;
    auto sync = SampleSync::create(SampleSync::Settings(), recorder.consumer());
    auto frameSet = frameAt(1.0);
    // The only IMU sample has no successor and does not reach the frame time, so both inputs are
    // still queued when the synchroniser is destroyed.
    sync->addFrameSet(frameSet);
    sync->addImu(imuAt(0.0));

    const auto start = std::chrono::steady_clock::now();
    sync.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Typically well under a millisecond; the bound only catches a stuck thread.
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    // Only the local pointer is left, so destruction has let go of the queued frame set.
    EXPECT_EQ(frameSet.use_count(), 1);
    EXPECT_TRUE(recorder.samples.empty());
}

TEST(SampleSyncThread, ConsumerExceptionReachesTheCaller) {
    std::atomic<int> calls{0};
    auto sync = SampleSync::create(
        immediateRelease(true),
        [&](odometry::SyncedSample &, const Poses &, const Triggers &) -> bool {
            ++calls;
            throw std::runtime_error("consumer failed");
        });
    sync->addImu(imuAt(0.0));
    sync->addImu(imuAt(0.125));

    // The next input call after the failure receives it.
    std::string message;
    // The consumer fails on another thread at an unknown moment, so the test polls with an input
    // call that adds no data. If the error never arrives, the deadline ends the loop and the check
    // below fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (message.empty() && std::chrono::steady_clock::now() < deadline) {
        message = test::exceptionText<std::runtime_error>([&] { sync->setTimeShift(0.0); });
        if (message == "<no exception>") {
            message.clear();
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(message, "consumer failed");

    // Processing has stopped, and so do later calls, instead of queueing or hanging.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { sync->addImu(imuAt(0.25)); }),
              "consumer failed");
    EXPECT_THROW(sync->runOnProcessingThread([] {}, true), std::runtime_error);
    EXPECT_THROW(sync->addFrameSet(frameAt(1.0)), std::runtime_error);
    EXPECT_EQ(calls.load(), 1);

    testing::internal::CaptureStderr();
    sync.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // already delivered
}

TEST(SampleSyncThread, UnreceivedErrorIsPrintedAtDestruction) {
    std::promise<void> called;
    auto sync = SampleSync::create(
        immediateRelease(true),
        [&](odometry::SyncedSample &, const Poses &, const Triggers &) -> bool {
            // Signals that the consumer was entered, so the error is certain to occur even if
            // destruction starts before the throw. A promise can be set only once, which holds
            // here because just one sample has a successor.
            called.set_value();
            throw std::runtime_error("late failure");
        });
    sync->addImu(imuAt(0.0));
    sync->addImu(imuAt(0.125));
    called.get_future().wait();
    testing::internal::CaptureStderr();
    sync.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tervalo ERROR: late failure\n");
}

TEST(SampleSyncThread, SynchronousExceptionLeavesTheImuCall) {
    std::vector<double> processed;
    auto sync = SampleSync::create(
        immediateRelease(false),
        [&](odometry::SyncedSample &sample, const Poses &, const Triggers &) -> bool {
            if (sample.imu.time == 0.0) throw std::runtime_error("first sample");
            processed.push_back(sample.imu.time);
            return true;
        });
    sync->addImu(imuAt(0.0));
    // Without a processing thread the error comes straight out of the IMU call that ran the
    // consumer.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { sync->addImu(imuAt(0.125)); }),
              "first sample");
    // The failure does not stop later processing, unlike in threaded mode. The sample at 0.0 is
    // not retried, and this call goes on with 0.125.
    sync->addImu(imuAt(0.25));
    EXPECT_EQ(processed, std::vector<double>{0.125});
}

TEST(SampleSyncThread, SynchronousCallersProcessInOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    bool firstEntered = false;
    bool releaseFirst = false;
    std::vector<double> order;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    auto sync = SampleSync::create(
        immediateRelease(false),
        [&](odometry::SyncedSample &sample, const Poses &, const Triggers &) {
            // Counts the consumer calls in progress; the highest value is expected to stay at 1.
            const int now = ++inside;
            mostInside.store(std::max(mostInside.load(), now));
            std::unique_lock<std::mutex> lock(mutex);
            if (sample.imu.time == 0.0) {
                firstEntered = true;
                changed.notify_all();
                // Waiting gives up the mutex, so if B could enter the consumer early it would
                // record 0.125 first and the order check would fail.
                changed.wait(lock, [&] { return releaseFirst; });
            }
            order.push_back(sample.imu.time);
            --inside;
            return true;
        });
    sync->addImu(imuAt(0.0));
    // A pops the sample at 0 and stays in the consumer until released.
    std::thread a([&] { sync->addImu(imuAt(0.125)); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return firstEntered; });
    }
    // B's input makes the sample at 0.125 ready; B must wait for A instead of
    // processing it first.
    std::promise<pid_t> bId;
    std::thread b([&] {
        // The kernel thread id can only be read inside the thread, so B passes it out before
        // making the call that is expected to block.
        bId.set_value(test::currentThreadId());
        sync->addImu(imuAt(0.25));
    });
    // Holds the test until B sleeps, so that A is released only once B has had its chance to
    // overtake.
    test::waitUntilSleeping(bId.get_future().get());
    {
        std::lock_guard<std::mutex> lock(mutex);
        releaseFirst = true;
    }
    changed.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<double>{0.0, 0.125}));
    EXPECT_EQ(mostInside.load(), 1);
}

TEST(SampleSyncThread, SynchronousInputFromWithinTheConsumer) {
    std::vector<double> processed;
    SampleSync *self = nullptr;
    auto sync = SampleSync::create(
        immediateRelease(false),
        [&](odometry::SyncedSample &sample, const Poses &, const Triggers &) {
            processed.push_back(sample.imu.time);
            // Only queues; the running loop goes on with it.
            if (sample.imu.time == 0.0) self->addImu(imuAt(0.25));
            return true;
        });
    // Set before any IMU input. The consumer first runs during the second input, so it never sees
    // the null pointer.
    self = sync.get();
    sync->addImu(imuAt(0.0));
    sync->addImu(imuAt(0.125));
    // The nested input at 0.25 is the successor that frees 0.125, while 0.25 itself stays queued
    // without one.
    EXPECT_EQ(processed, (std::vector<double>{0.0, 0.125}));
}

TEST(SampleSyncThread, RejectsInvalidSettings) {
    auto consumer = [](odometry::SyncedSample &, const Poses &, const Triggers &) { return true; };
    SampleSync::Settings settings;
    settings.maxFrameQueueSize = 0;
    EXPECT_THROW(SampleSync::create(settings, consumer), std::invalid_argument);
    // Starts again from defaults, so the next failure can come only from the affinity text. The
    // queue limit is put back to 10 below for the same reason.
    settings = SampleSync::Settings();
    settings.cpuAffinity = "first";
    EXPECT_THROW(SampleSync::create(settings, consumer), std::invalid_argument);

    odometry::Parameters parameters;
    parameters.odometry.maxQueuedFrames = 0;
    EXPECT_THROW(SampleSync::create(parameters, consumer), std::invalid_argument);
    parameters.odometry.maxQueuedFrames = 10;
    // One bad entry is enough to reject the list, even though the first is a valid number.
    parameters.odometry.cpuAffinityWorkers = "0,-1";
    EXPECT_THROW(SampleSync::create(parameters, consumer), std::invalid_argument);
}

TEST(SampleSyncThread, SettingsFromTheRecord) {
    odometry::Parameters parameters;
    const SampleSync::Settings defaults = SampleSync::Settings::fromParameters(parameters);
    EXPECT_TRUE(defaults.vioThread);
    EXPECT_EQ(defaults.maxFrameQueueSize, 10u);
    EXPECT_EQ(defaults.maxSampleQueueSize, 1000u);
    EXPECT_EQ(defaults.maxLidarQueueSize, 100u);
    EXPECT_EQ(defaults.maxTriggerQueueSize, 2000u);
    EXPECT_EQ(defaults.maxPoseQueueSize, 50u);
    EXPECT_TRUE(defaults.syncWaitForFrames);
    EXPECT_FALSE(defaults.processImuBeforeFirstFrame);
    EXPECT_EQ(defaults.auxiliaryMaxTimeDifference, 1.2);

    parameters.odometry.vioThread = false;
    parameters.odometry.blockingReplay = true;
    // The limits 3 to 7 all differ, so two swapped fields in the conversion would be noticed.
    parameters.odometry.maxQueuedFrames = 3;
    parameters.odometry.maxQueuedSensorSamples = 4;
    parameters.odometry.maxQueuedLidarSamples = 5;
    parameters.odometry.maxQueuedTriggers = 6;
    parameters.odometry.maxQueuedPoses = 7;
    // 0.5 is exact in both float and double, so the converted value can be compared for equality.
    parameters.odometry.blockingImuMarginSeconds = 0.5f;
    parameters.odometry.auxiliaryMaxTimeDifference = 2.0;
    parameters.odometry.frameRateLimiter = true;
    parameters.odometry.cpuAffinityWorkers = "0";
    const SampleSync::Settings s = SampleSync::Settings::fromParameters(parameters);
    EXPECT_FALSE(s.vioThread);
    EXPECT_TRUE(s.blockingReplay);
    EXPECT_EQ(s.maxFrameQueueSize, 3u);
    EXPECT_EQ(s.maxSampleQueueSize, 4u);
    EXPECT_EQ(s.maxLidarQueueSize, 5u);
    EXPECT_EQ(s.maxTriggerQueueSize, 6u);
    EXPECT_EQ(s.maxPoseQueueSize, 7u);
    EXPECT_EQ(s.minImuBufferSeconds, 0.5);
    EXPECT_EQ(s.auxiliaryMaxTimeDifference, 2.0);
    EXPECT_TRUE(s.frameRateLimiter);
    EXPECT_EQ(s.cpuAffinity, "0");
}
