/*
 * Drives the channel built by aft::createChannel with a scripted back end, both inline (asyncSlam
 * false) and asynchronously with a worker. A test sends an update tagged with an integer id,
 * process() copies that id into its response, and receive() hands it back, so one number can be
 * followed through the whole path. Test and back end share a BackEndLog, whose mutex and condition
 * variable let a test hold process() at a chosen point. The held, resetOn and throwOn ids have to
 * be set before the send they concern, because the tests write them without the mutex.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aft/backend/back_end_settings.hpp"
#include "aft/backend/channel.hpp"
#include "config/parameters.hpp"
#include "tests/support/threads.hpp"

namespace {

using aft::SlamToVioResponse;
using aft::VioToSlamMessage;
using slam::VariableId;

// What the fake back end shares with the test: a gate that holds every
// process() call while closed, the updates processed so far, and which
// update answers with reset or throws.
struct BackEndLog {
    std::mutex mutex;
    // One condition variable serves both directions, the back end waiting for the gate and the
    // test waiting for progress, so it is signalled with notify_all; notify_one could wake a
    // thread whose condition is still false.
    std::condition_variable changed;
    bool gateOpen = true;
    // This update alone waits, until held is reset to -1.
    int held = -1;
    // Ids are added here before the gate, so held and throwing updates count. The processed list
    // gains an id only when process() is about to return normally.
    std::vector<int> entered;
    std::vector<int> processed;
    int resetOn = -1;
    int throwOn = -1;
    // Stays -1 until the back end is destroyed. The destructor writes it without the mutex, so
    // read it after joining the thread that destroyed the channel.
    int processedAtDestruction = -1;

    void setGate(bool open) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gateOpen = open;
        }
        changed.notify_all();
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = -1;
        }
        changed.notify_all();
    }
    // There is no timeout: if fewer than count updates ever arrive, the test hangs rather than
    // fails.
    void waitEntered(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered.size() >= count; });
    }
    void waitProcessed(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return processed.size() >= count; });
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return processed;
    }
};

// The message must hold at least one shared variable, since begin() is dereferenced unchecked.
int updateId(const VioToSlamMessage &message) { return message.sharedVariables.begin()->id; }

class FakeBackEnd : public aft::SyncSlam {
public:
    explicit FakeBackEnd(std::shared_ptr<BackEndLog> log) : log(std::move(log)) {}
    ~FakeBackEnd() override { log->processedAtDestruction = static_cast<int>(log->snapshot().size()); }

    // The order matters. Entry is logged first so that a test can see the call is held, a throw
    // leaves both the response and the processed list untouched, and processed is logged before
    // the channel gets control back. Seeing an id in processed therefore does not prove that its
    // response can be received yet.
    void process(VioToSlamMessage &message, SlamToVioResponse &response) override {
        const int id = updateId(message);
        {
            std::unique_lock<std::mutex> lock(log->mutex);
            log->entered.push_back(id);
            log->changed.notify_all();
            log->changed.wait(lock, [&] { return log->gateOpen && log->held != id; });
        }
        if (id == log->throwOn) throw std::runtime_error("back end failed");
        // The response names the update it answers.
        response.sharedVariables.assign(1, VariableId{VariableId::KEY_FRAME, id});
        response.reset = id == log->resetOn;
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->processed.push_back(id);
        }
        log->changed.notify_all();
    }

private:
    std::shared_ptr<BackEndLog> log;
};

struct Fixture {
    odometry::Parameters parameters;
    std::shared_ptr<BackEndLog> log = std::make_shared<BackEndLog>();
    std::unique_ptr<aft::Channel> channel;

    explicit Fixture(bool async, unsigned queueSize = 0) {
        parameters.slam.asyncSlam = async;
        parameters.slam.slamQueueSize = queueSize;
        // The channel takes the back end over, while the fixture keeps its own share of the log,
        // which is why the log can still be read after channel.reset().
        channel = aft::createChannel(std::make_unique<FakeBackEnd>(log), parameters);
    }
    bool send(int id) {
        return channel->send([id](VioToSlamMessage &message) {
            message.sharedVariables = {VariableId{VariableId::KEY_FRAME, id}};
        });
    }
    // The update id of the response received, -1 when receive returned false.
    int receive(bool blocking) {
        int id = -1;
        const bool got = channel->receive(
            [&](const SlamToVioResponse &response) { id = response.sharedVariables.at(0).id; }, blocking);
        // The callback must have run exactly when receive returned true. This relies on -1 never
        // being used as an update id.
        EXPECT_EQ(got, id != -1);
        return id;
    }
};

TEST(AftChannel, SlotCountAndSharedLimitFollowTheSettings) {
    struct Case {
        bool polled;
        unsigned queueSize;
        std::size_t capacity;
    };
    for (const Case &c : {Case{true, 0, 1}, Case{true, 15, 15}, Case{false, 15, 1}, Case{false, 0, 1}}) {
        odometry::Parameters p;
        p.slam.asyncSlamResults = c.polled;
        p.slam.slamQueueSize = c.queueSize;
        EXPECT_EQ(aft::channelCapacity(p), c.capacity) << c.polled << " " << c.queueSize;
    }
    struct Limit {
        int trail;
        unsigned interval;
        int limit;
    };
    // All four rows fit trail - interval - 1 with a floor of zero: 20 - 8 - 1 = 11, 8 - 4 - 1 = 3,
    // 9 - 8 - 1 = 0, and 5 - 8 - 1 = -4 gives 0. The last row matters because interval is
    // unsigned, so plain unsigned arithmetic would wrap to a huge value.
    for (const Limit &c : {Limit{20, 8, 11}, Limit{8, 4, 3}, Limit{9, 8, 0}, Limit{5, 8, 0}}) {
        odometry::Parameters p;
        p.odometry.cameraTrailLength = c.trail;
        p.slam.keyframeCandidateInterval = c.interval;
        EXPECT_EQ(aft::sharedKeyFrameLimit(p), c.limit) << c.trail << " " << c.interval;
    }
}

TEST(AftChannel, InlineChannelAnswersEachSendOnceOnTheCallersThread) {
    Fixture f(false);
    EXPECT_EQ(f.receive(false), -1);
    EXPECT_TRUE(f.send(1));
    EXPECT_EQ(f.log->snapshot(), std::vector<int>{1});
    EXPECT_EQ(f.receive(false), 1);
    EXPECT_EQ(f.receive(false), -1);
    // Waiting inline could never end.
    EXPECT_THROW(f.channel->receive([](const SlamToVioResponse &) {}, true), std::runtime_error);
    // Errors of the back end reach the caller of send directly.
    f.log->throwOn = 2;
    EXPECT_THROW(f.send(2), std::runtime_error);
    EXPECT_EQ(f.receive(false), -1);
}

TEST(AftChannel, DefaultSettingsGiveAWorkingAsynchronousChannel) {
    // asyncSlam, asyncSlamResults and slamQueueSize 0: one slot.
    Fixture f(true);
    EXPECT_EQ(f.receive(false), -1);
    for (int id = 1; id <= 3; ++id) {
        EXPECT_TRUE(f.send(id));
        EXPECT_EQ(f.receive(true), id);
        EXPECT_EQ(f.receive(false), -1);
    }
}

TEST(AftChannel, SendWaitsForAFreeSlot) {
    Fixture f(true, 1);
    f.log->setGate(false);
    ASSERT_TRUE(f.send(1));
    std::atomic<bool> secondFilled{false};
    std::thread second([&] {
        f.channel->send([&](VioToSlamMessage &message) {
            secondFilled = true;
            message.sharedVariables = {VariableId{VariableId::KEY_FRAME, 2}};
        });
    });
    // A slow second thread cannot make the check below fail falsely, since secondFilled is then
    // still false; the pause gives a send that wrongly does not wait time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The only slot is still being processed.
    EXPECT_FALSE(secondFilled);
    f.log->setGate(true);
    second.join();
    EXPECT_TRUE(secondFilled);
    f.log->waitProcessed(2);
    EXPECT_EQ(f.log->snapshot(), (std::vector<int>{1, 2}));
}

TEST(AftChannel, OnlyTheNewestOfTwoResponsesIsSeen) {
    Fixture f(true, 3);
    // Holding update 3 inside process() freezes the worker after responses 1 and 2 are out and
    // before 3 exists, so the result of the polls below does not depend on timing.
    f.log->held = 3;
    f.send(1);
    f.send(2);
    f.send(3);
    // The worker publishes each response before it takes the next update.
    f.log->waitEntered(3);
    EXPECT_EQ(f.receive(false), 2);
    EXPECT_EQ(f.receive(false), -1);
    f.log->release();
    EXPECT_EQ(f.receive(true), 3);
}

TEST(AftChannel, ResetResponseStopsTheChannel) {
    Fixture f(true, 3);
    f.log->resetOn = 1;
    // With the gate closed and three slots, all three sends are accepted before update 1 answers
    // with reset. With the gate open, the later sends could meet a channel that has already
    // stopped.
    f.log->setGate(false);
    f.send(1);
    f.send(2);
    f.send(3);
    f.log->setGate(true);
    // The failed response itself is delivered.
    EXPECT_EQ(f.receive(true), 1);
    // Then nothing more comes: waiting returns instead of hanging, and
    // updates are dropped (reported) without being filled.
    EXPECT_EQ(f.receive(true), -1);
    bool filled = false;
    EXPECT_FALSE(f.channel->send([&](VioToSlamMessage &) { filled = true; }));
    EXPECT_FALSE(filled);
    f.channel.reset();
    EXPECT_EQ(f.log->snapshot(), std::vector<int>{1});
}

TEST(AftChannel, BackEndErrorOnTheWorkerReachesTheVioSideOnce) {
    Fixture f(true, 2);
    f.log->throwOn = 1;
    f.send(1);
    EXPECT_THROW(f.receive(true), std::runtime_error);
    EXPECT_EQ(f.receive(true), -1);
    EXPECT_FALSE(f.send(2));
}

TEST(AftChannel, DestructionDiscardsQueuedUpdatesAndThenDestroysTheBackEnd) {
    Fixture f(true, 3);
    f.log->setGate(false);
    f.send(1);
    f.send(2);
    f.send(3);
    // Update 1 has to be inside process() before destruction starts; otherwise it might be
    // discarded with 2 and 3, and the expected list {1} would depend on timing.
    f.log->waitEntered(1);
    std::atomic<pid_t> destroyer{0};
    std::thread destroy([&] {
        destroyer = test::currentThreadId();
        f.channel.reset();
    });
    // The destruction stops the queue before it can sleep anywhere: its only
    // sleep is the join of the worker, which waits at the gate.
    while (destroyer == 0) std::this_thread::yield();
    test::waitUntilSleeping(destroyer);
    f.log->setGate(true);
    destroy.join();
    EXPECT_EQ(f.log->snapshot(), std::vector<int>{1});
    EXPECT_EQ(f.log->processedAtDestruction, 1);
}

TEST(AftChannel, BadCpuListFailsAtCreation) {
    odometry::Parameters p;
    p.odometry.cpuAffinityWorkers = "not-a-cpu";
    auto log = std::make_shared<BackEndLog>();
    EXPECT_THROW(aft::createChannel(std::make_unique<FakeBackEnd>(log), p), std::invalid_argument);
}

} // namespace
