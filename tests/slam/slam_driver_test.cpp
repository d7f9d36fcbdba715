// The SLAM driver: order, inline and threaded modes, pooled handles, errors
// and stopping with queued inputs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "robust/random_number_generator.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"

namespace {

using slam::Slam;

// What the fake engine saw, shared with the test.
struct Record {
    // Guards what the worker and the test thread share while the engine runs. The tests' unlocked
    // reads come after a future's result or the driver's destruction.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> processed;
    int builtFrom = -2;
    int builds = 0;
    slam::DebugPublisher *publisher = nullptr;
    // Processing of this frame number blocks until `open`.
    int blockFrame = -100;
    // The engine sets this on entering the blocked frame and the test answers with `open`; both
    // changes are signalled through `changed`.
    bool blocking = false;
    bool open = false;
    // The tests submit no negative frame numbers, so the default never throws.
    int throwFrame = -100;
    // The engine seeds a RANSAC generator when built and draws from it at
    // every step and at its shutdown, as the real one may.
    bool drawsRandom = false;
    std::vector<int> draws;
};

class FakeSyncSlam : public slam::SyncSlam {
public:
    explicit FakeSyncSlam(Record &record) : record(record) {
        // The fixed seed makes the draws of two engines comparable number by number.
        if (record.drawsRandom) rng.emplace(4649);
    }
    ~FakeSyncSlam() override {
        // Runs without the mutex, so the test must read `draws` only after the driver is gone.
        if (rng) record.draws.push_back(rng->randInt(0, 999));
    }
    bool process(const Slam::Input &input, Slam::Result &result) override {
        std::unique_lock<std::mutex> lock(record.mutex);
        if (rng) record.draws.push_back(rng->randInt(0, 999));
        if (input.frameNumber == record.blockFrame) {
            record.blocking = true;
            record.changed.notify_all();
            // Waiting releases the mutex, without which waitUntilBlocking() and openGate() could
            // not take it. The predicate also covers a gate that was opened earlier.
            record.changed.wait(lock, [this] { return record.open; });
        }
        // Throws before the frame is recorded, so a failed frame never appears in `processed`.
        if (input.frameNumber == record.throwFrame) throw std::runtime_error("engine failed");
        record.processed.push_back(input.frameNumber);
        result.valid = true;
        result.keyFrames.resize(1);
        result.keyFrames[0].frameNumber = input.frameNumber;
        return true;
    }
    Record &record;
    std::optional<robust::RandomNumberGenerator> rng;
};

class SlamDriver : public ::testing::Test {
protected:
    std::unique_ptr<Slam> create(bool threaded) {
        parameters.slam.asyncSlam = threaded;
        // The factory captures the fixture, so the driver must not outlive it. It also constructs
        // the engine with the mutex held, so the fake's constructor must not lock it again.
        return slam::createAsyncSlam(parameters, nullptr,
                                     [this](const odometry::Parameters &, const Slam::Input &input,
                                            api::OutputProcessor *, slam::DebugPublisher *publisher) {
                                         std::lock_guard<std::mutex> lock(record.mutex);
                                         record.builtFrom = input.frameNumber;
                                         ++record.builds;
                                         record.publisher = publisher;
                                         return std::make_unique<FakeSyncSlam>(record);
                                     });
    }

    static std::shared_ptr<Slam::Input> input(int frameNumber) {
        auto in = std::make_shared<Slam::Input>();
        in->frameNumber = frameNumber;
        in->poseTrail.resize(1);
        return in;
    }

    // get() rethrows whatever ended the step, so a failed frame surfaces here as an exception
    // rather than a wrong number.
    static int frameOf(const std::shared_ptr<Slam::AsyncResult> &handle) {
        std::shared_ptr<Slam::Result> result = handle->future.get();
        return result->keyFrames.at(0).frameNumber;
    }

    void waitUntilBlocking() {
        std::unique_lock<std::mutex> lock(record.mutex);
        record.changed.wait(lock, [this] { return record.blocking; });
    }

    // The gate is never closed again, so it can be opened before or after the engine reaches the
    // blocked frame.
    void openGate() {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.open = true;
        record.changed.notify_all();
    }

    odometry::Parameters parameters;
    Record record;
};

// Adds no behaviour; the test only compares its address.
class DebugPublisherStub : public slam::DebugPublisher {};

TEST_F(SlamDriver, InlineResultIsReadyOnReturnAndFirstInputBuildsTheEngine) {
    DebugPublisherStub before, after;
    std::unique_ptr<Slam> driver = create(false);
    driver->setDebugPublisher(&before);
    for (int frame = 5; frame < 10; ++frame) {
        std::shared_ptr<Slam::AsyncResult> handle = driver->submit(input(frame));
        // A zero wait accepts only a result that is already there, which is what inline mode
        // promises on return.
        ASSERT_EQ(handle->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(frameOf(handle), frame);
        if (frame == 5) driver->setDebugPublisher(&after);
    }
    EXPECT_EQ(record.builds, 1);
    EXPECT_EQ(record.builtFrom, 5);
    // Set after the engine was built: no effect.
    EXPECT_EQ(record.publisher, &before);
    EXPECT_EQ(record.processed, (std::vector<int>{5, 6, 7, 8, 9}));
}

TEST_F(SlamDriver, ThreadedResultsComeInSubmissionOrder) {
    std::unique_ptr<Slam> driver = create(true);
    std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
    for (int frame = 0; frame < 30; ++frame) handles.push_back(driver->submit(input(frame)));
    // Each handle must carry its own frame's number, so a result delivered to the wrong handle
    // fails here.
    for (int frame = 0; frame < 30; ++frame) EXPECT_EQ(frameOf(handles[frame]), frame);
    EXPECT_EQ(record.builds, 1);
    EXPECT_EQ(record.builtFrom, 0);
}

TEST_F(SlamDriver, EngineErrorsCompleteTheFuture) {
    record.throwFrame = 1;
    {
        std::unique_ptr<Slam> driver = create(true);
        auto first = driver->submit(input(0));
        auto failing = driver->submit(input(1));
        auto next = driver->submit(input(2));
        EXPECT_EQ(frameOf(first), 0);
        EXPECT_THROW(failing->future.get(), std::runtime_error);
        // Frame 2 completing shows that the worker outlives an exception from frame 1.
        EXPECT_EQ(frameOf(next), 2);
    }
    // Inline, the error reaches the caller of submit.
    std::unique_ptr<Slam> driver = create(false);
    EXPECT_THROW(driver->submit(input(1)), std::runtime_error);
    // The same inline driver still accepts input after the throw.
    EXPECT_EQ(frameOf(driver->submit(input(3))), 3);
}

TEST_F(SlamDriver, FullHandlePoolFailsSubmitWithoutBreakingTheQueue) {
    // Holding frame 0 in the engine keeps the other 99 inputs queued while the pool runs out.
    record.blockFrame = 0;
    std::unique_ptr<Slam> driver = create(true);
    std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
    for (int frame = 0; frame < 100; ++frame) handles.push_back(driver->submit(input(frame)));
    try {
        driver->submit(input(100));
        ADD_FAILURE() << "a 101st held handle was handed out";
    } catch (const std::exception &error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("Allocator `SLAM async result store` reached max capacity: 100."), std::string::npos)
            << text;
    }
    openGate();
    // All 100 earlier inputs still complete, so the refused submit left nothing half queued.
    for (int frame = 0; frame < 100; ++frame) EXPECT_EQ(frameOf(handles[frame]), frame);
    // Released handles are reused.
    handles.clear();
    EXPECT_EQ(frameOf(driver->submit(input(101))), 101);
}

TEST_F(SlamDriver, StoppingDropsQueuedInputsAndFailsTheirFutures) {
    record.blockFrame = 0;
    std::unique_ptr<Slam> driver = create(true);
    auto running = driver->submit(input(0));
    // Frame 0 must be inside the engine before the others are submitted and the driver stopped;
    // otherwise it could itself be dropped as a queued input.
    waitUntilBlocking();
    auto queued1 = driver->submit(input(1));
    auto queued2 = driver->submit(input(2));
    // The running step finishes only after the destructor has asked the worker to stop.
    std::thread opener([this] {
        // The delay gives reset() below time to request the stop. Opening the gate sooner could
        // let the worker go on to frame 1. It needs its own thread because reset() waits for the
        // running step.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        openGate();
    });
    driver.reset();
    opener.join();
    EXPECT_EQ(frameOf(running), 0);
    for (auto *handle : {&queued1, &queued2}) {
        ASSERT_EQ((*handle)->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        try {
            (*handle)->future.get();
            ADD_FAILURE() << "a queued input was processed after the stop";
        } catch (const std::future_error &error) {
            // This code means the promise was destroyed without a value, so a holder of the handle
            // gets an error instead of waiting forever.
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        }
    }
    EXPECT_EQ(record.processed, (std::vector<int>{0}));
}

// Inline, the engine runs on the caller's (the odometry's) thread: building,
// stepping and stopping it must neither re-seed nor draw from the caller's
// random stream, and it must draw as it does on its own worker.
TEST_F(SlamDriver, EngineKeepsItsOwnRandomStream) {
    record.drawsRandom = true;
    robust::RandomNumberGenerator callerRng(7);
    // A plain generator with the caller's seed predicts each caller draw as its raw output modulo
    // 1000.
    std::mt19937 reference(7);
    {
        std::unique_ptr<Slam> driver = create(false);
        for (int frame = 0; frame < 3; ++frame) {
            // One caller draw before each submit: any re-seeding or extra draw by the engine would
            // put the two sequences out of step.
            EXPECT_EQ(callerRng.randInt(0, 999), int(reference() % 1000u));
            frameOf(driver->submit(input(frame)));
        }
    }
    // Checked after the driver is destroyed, so it also covers the engine's draw at shutdown.
    EXPECT_EQ(callerRng.randInt(0, 999), int(reference() % 1000u));
    const std::vector<int> inlineDraws = record.draws;
    // Three steps and one shutdown make four draws.
    EXPECT_EQ(inlineDraws.size(), 4u);

    record.draws.clear();
    {
        std::unique_ptr<Slam> driver = create(true);
        for (int frame = 0; frame < 3; ++frame) frameOf(driver->submit(input(frame)));
    }
    EXPECT_EQ(record.draws, inlineDraws);
}

TEST_F(SlamDriver, BadWorkerCpuListFailsConstruction) {
    parameters.odometry.cpuAffinityWorkers = "0,x";
    // The list has a valid first entry and a bad second one, and the error must come from
    // construction itself, before any input is submitted.
    EXPECT_THROW(create(true), std::invalid_argument);
}

} // namespace
