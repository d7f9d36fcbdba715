/*
 * Tests the processor that passes tracking (VIO) and mapper outputs from producers to user
 * callbacks or to a polling reader. Outputs enter a bounded queue and leave it on delivery
 * threads, inline on the producer's thread, or through polling calls, depending on the settings.
 * Callbacks must be set before the first output of either kind. Gates, promises and checks for
 * sleeping threads fix the interleaving, so the tests can fill a queue or begin a shutdown at a
 * known moment. Destroying the processor delivers what is queued for callbacks, hence many checks
 * come after reset().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/mapper_output_task.hpp"
#include "api/output.hpp"
#include "api/output_processor.hpp"
#include "tervalo/mapping.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/threads.hpp"

namespace {

using VioOutputPtr = std::shared_ptr<const tervalo::VioOutput>;
using MapperOutputPtr = std::shared_ptr<const tervalo::mapping::MapperOutput>;

// The table of modes below fills this struct by position, so the order of the fields must not
// change without it.
struct Settings {
    int vioCapacity = 30;
    int mapperCapacity = 4;
    bool overwrite = true;
    bool separateThreads = false;
    bool threaded = true;
    bool polling = false;

    std::unique_ptr<api::OutputProcessor> create() const {
        return api::OutputProcessor::create(vioCapacity, mapperCapacity, overwrite,
                                            separateThreads, threaded, polling);
    }
};

// The tag identifies an output after delivery, so tests can check order and loss.
VioOutputPtr makeOutput(int tag) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->tag = tag;
    return output;
}

// Counts completion actions of the tasks it makes.
struct Tasks {
    std::atomic<int> completed{0};

    // The action points back to this object, so a Tasks must outlive the tasks it makes. The tests
    // declare it before the processor, which is then destroyed first.
    std::shared_ptr<api::MapperOutputTask> make(MapperOutputPtr output) {
        return std::make_shared<api::MapperOutputTask>(std::move(output), [this] { ++completed; });
    }
};

// What the callbacks received, and on which threads.
class Received {
public:
    api::OutputProcessor::OutputCallback outputCallback() {
        return [this](VioOutputPtr output) {
            std::lock_guard<std::mutex> lock(mutex);
            tags.push_back(output->tag);
            vioThreads.insert(test::currentThreadName());
            changed.notify_all();
        };
    }

    api::OutputProcessor::MapperCallback mapperCallback() {
        return [this](MapperOutputPtr output) {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored as a bare address for comparison of identity; the output itself is kept alive
            // by the test.
            mapperOutputs.push_back(output.get());
            mapperThreads.insert(test::currentThreadName());
            changed.notify_all();
        };
    }

    // Blocks until at least the given numbers have arrived, counting earlier deliveries as well.
    // There is no time limit, so an output that never comes hangs the test.
    void waitFor(std::size_t vio, std::size_t mapper) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return tags.size() >= vio && mapperOutputs.size() >= mapper; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> tags;
    std::vector<const tervalo::mapping::MapperOutput *> mapperOutputs;
    // A multiset keeps one entry per delivery, so comparing it with a single name also proves that
    // there was exactly one.
    std::multiset<std::string> vioThreads;
    std::multiset<std::string> mapperThreads;
};

// Delivery threads of this process, by name.
std::multiset<std::string> deliveryThreads() {
    std::multiset<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(file, name);
        if (name == "allOutput" || name == "vioOutput" || name == "mapperOutput") {
            names.insert(name);
        }
    }
    closedir(dir);
    return names;
}

// A callback that holds its delivery thread until the gate opens.
struct Gate {
    std::promise<void> open;
    // Built from `open`, which therefore has to be declared first.
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> first{true};

    // Waits at the first call only.
    void holdFirst() {
        // The exchange lets a single caller through to set_value, as a second one would throw.
        // Tests wait on `entered` to know that the first output has left the queue, and must
        // fulfil `open` before destroying the processor, whose thread is held here.
        if (!first.exchange(false)) return;
        entered.set_value();
        opened.wait();
    }
};

TEST(OutputProcessor, DeliveryThreadsOfEachMode) {
    const std::string caller = test::currentThreadName();
    const struct {
        const char *mode;
        Settings settings;
        std::multiset<std::string> threads;
        std::string vioThread;  // empty: polled
        std::string mapperThread;
    } cases[] = {
        {"default", {}, {"allOutput"}, "allOutput", "allOutput"},
        {"separate", {30, 4, true, true}, {"vioOutput", "mapperOutput"}, "vioOutput", "mapperOutput"},
        {"polling", {30, 4, true, false, true, true}, {"mapperOutput"}, "", "mapperOutput"},
        {"polling, separate", {30, 4, true, true, true, true}, {"mapperOutput"}, "", "mapperOutput"},
        {"not threaded", {30, 4, true, true, false}, {}, caller, caller},
        {"polling, not threaded", {30, 4, true, false, false, true}, {}, "", caller},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Joined threads of earlier processors leave the task list a moment after the join.
        while (!deliveryThreads().empty()) std::this_thread::yield();
        Received received;
        auto tervaloMapperOutput = std::make_shared<tervalo::mapping::MapperOutput>();
        Tasks tasks;
        auto processor = c.settings.create();
        // A polling processor refuses an output callback, so none is set for those modes. The
        // mapper callback is needed in each mode, because mapper outputs are not polled.
        if (!c.vioThread.empty()) processor->setOutputCallback(received.outputCallback());
        processor->setMapperCallback(received.mapperCallback());
        processor->addVioOutput(makeOutput(1));
        processor->addMapperOutput(tasks.make(tervaloMapperOutput));
        if (c.vioThread.empty()) {
            VioOutputPtr polled = processor->waitForOutput();
            ASSERT_TRUE(polled);
            EXPECT_EQ(polled->tag, 1);
            received.waitFor(0, 1);
        } else {
            received.waitFor(1, 1);
            EXPECT_EQ(received.tags, std::vector<int>{1});
            EXPECT_EQ(received.vioThreads, std::multiset<std::string>{c.vioThread});
        }
        EXPECT_EQ(received.mapperOutputs,
                  std::vector<const tervalo::mapping::MapperOutput *>{tervaloMapperOutput.get()});
        EXPECT_EQ(received.mapperThreads, std::multiset<std::string>{c.mapperThread});
        // Every thread started has delivered, so it carries its name.
        EXPECT_EQ(deliveryThreads(), c.threads);
        // The completion is counted after destruction because it may still be running when the
        // callback has already reported its output.
        processor.reset();
        EXPECT_EQ(tasks.completed.load(), 1);
    }
}

// Without threads the callback runs within addVioOutput, so its exception reaches the producer. On
// a delivery thread the same failure becomes a warning instead.
TEST(OutputProcessor, NotThreadedCallsBackInsideAddOnTheCallersThread) {
    Settings settings;
    settings.threaded = false;
    auto processor = settings.create();
    std::thread::id ranOn;
    processor->setOutputCallback([&](VioOutputPtr) {
        ranOn = std::this_thread::get_id();
        throw std::logic_error("callback");
    });
    // The producer sees what the callback throws.
    EXPECT_THROW(processor->addVioOutput(makeOutput(1)), std::logic_error);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(OutputProcessor, FullCallbackQueueDiscardsTheOldestWithAWarning) {
    Gate gate;
    Received received;
    auto callback = received.outputCallback();
    auto processor = Settings().create();
    processor->setOutputCallback([&](VioOutputPtr output) {
        gate.holdFirst();
        callback(output);
    });
    processor->addVioOutput(makeOutput(1));
    // Output 1 must be in the callback before the queue is filled, or it would take up one of the
    // 30 places.
    gate.entered.get_future().wait();
    testing::internal::CaptureStderr();
    // Tags 2 to 31 are exactly 30 outputs and fill the queue without a warning. Tag 32 then pushes
    // out tag 2, the oldest one waiting, which leaves 1 and 3 to 32.
    for (int tag = 2; tag <= 31; ++tag) processor->addVioOutput(makeOutput(tag));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    processor->addVioOutput(makeOutput(32));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Discarding output! You are not reading outputs fast enough. "
              "(callback)\n");
    gate.open.set_value();
    processor.reset();
    std::vector<int> expected{1};
    for (int tag = 3; tag <= 32; ++tag) expected.push_back(tag);
    EXPECT_EQ(received.tags, expected);
}

TEST(OutputProcessor, PollingQueueDiscardsTheOldest) {
    const struct {
        int capacity;
        std::string warning;
    } cases[] = {
        {2, "Tervalo WARN: Discarding output! You are not reading outputs fast enough. "
            "(polling)\n"},
        {1, ""},  // a single slot is replaced silently
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        Settings settings;
        settings.vioCapacity = c.capacity;
        settings.polling = true;
        auto processor = settings.create();
        testing::internal::CaptureStderr();
        // One output more than fits: with capacity 2, tag 1 is discarded and 2 and 3 come back in
        // order.
        for (int tag = 1; tag <= c.capacity + 1; ++tag) processor->addVioOutput(makeOutput(tag));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        for (int tag = 2; tag <= c.capacity + 1; ++tag) {
            VioOutputPtr output = processor->getOutput();
            ASSERT_TRUE(output);
            EXPECT_EQ(output->tag, tag);
        }
        EXPECT_FALSE(processor->getOutput());
    }
}

// Unlike the polled VIO queue, a mapper queue with a single slot warns when it replaces its
// content. The first output is held in the callback, the second fills the slot and the third
// displaces it.
TEST(OutputProcessor, FullMapperQueueDiscardsWhateverItsCapacity) {
    Gate gate;
    Tasks tasks;
    Received received;
    auto callback = received.mapperCallback();
    Settings settings;
    settings.mapperCapacity = 1;
    settings.separateThreads = true;
    auto processor = settings.create();
    processor->setMapperCallback([&](MapperOutputPtr output) {
        gate.holdFirst();
        callback(output);
    });
    auto first = std::make_shared<tervalo::mapping::MapperOutput>();
    auto second = std::make_shared<tervalo::mapping::MapperOutput>();
    auto third = std::make_shared<tervalo::mapping::MapperOutput>();
    processor->addMapperOutput(tasks.make(first));
    gate.entered.get_future().wait();
    processor->addMapperOutput(tasks.make(second));
    testing::internal::CaptureStderr();
    processor->addMapperOutput(tasks.make(third));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Discarding mapper output! You are not reading outputs fast enough.\n");
    // The discarded task has completed.
    EXPECT_EQ(tasks.completed.load(), 1);
    gate.open.set_value();
    processor.reset();
    EXPECT_EQ(received.mapperOutputs,
              (std::vector<const tervalo::mapping::MapperOutput *>{first.get(), third.get()}));
    EXPECT_EQ(tasks.completed.load(), 3);
}

TEST(OutputProcessor, Polling) {
    Settings settings;
    settings.polling = true;
    auto processor = settings.create();
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_FALSE(processor->getOutput());
    // Nothing has been processed yet, so the refusal comes from the polling mode itself.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { processor->setOutputCallback([](VioOutputPtr) {}); }),
              "Tervalo error: Output callback not supported with '-pollVioOutputs'");
    processor->addVioOutput(nullptr);  // ignored
    EXPECT_FALSE(processor->hasOutput());
    processor->addVioOutput(makeOutput(1));
    processor->addVioOutput(makeOutput(2));
    EXPECT_TRUE(processor->hasOutput());
    EXPECT_EQ(processor->getOutput()->tag, 1);
    EXPECT_EQ(processor->waitForOutput()->tag, 2);
    EXPECT_FALSE(processor->getOutput());
    EXPECT_FALSE(processor->hasOutput());
}

TEST(OutputProcessor, StopPollingWakesAWaiterAndEndsPolling) {
    Settings settings;
    settings.polling = true;
    auto processor = settings.create();
    std::promise<pid_t> pollerId;
    // Starts out non-null so that a null result can only come from waitForOutput.
    VioOutputPtr polled = makeOutput(0);
    std::thread poller([&, raw = processor.get()] {
        pollerId.set_value(test::currentThreadId());
        polled = raw->waitForOutput();
    });
    // The poller must already be blocked inside waitForOutput; stopping earlier would test a call
    // made after the stop, which is covered separately below.
    test::waitUntilSleeping(pollerId.get_future().get());
    processor->stopPolling();
    poller.join();
    EXPECT_FALSE(polled);
    // After the stop new outputs are dropped and waitForOutput returns null at once instead of
    // blocking.
    processor->addVioOutput(makeOutput(1));
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_FALSE(processor->getOutput());
    EXPECT_FALSE(processor->waitForOutput());

    // Without polling the outputs still reach the callback.
    Received received;
    Settings callbackSettings;
    auto delivering = callbackSettings.create();
    delivering->setOutputCallback(received.outputCallback());
    delivering->stopPolling();
    delivering->addVioOutput(makeOutput(2));
    delivering.reset();
    EXPECT_EQ(received.tags, std::vector<int>{2});
}

// Either kind of first output locks both callbacks, even when there is nobody to receive it. The
// polling variant shows that this check comes before the one that refuses output callbacks in
// polling mode.
TEST(OutputProcessor, CallbacksAreFixedOnceProcessingStarts) {
    const std::function<void(api::OutputProcessor &)> firstOutputs[] = {
        [](api::OutputProcessor &p) { p.addVioOutput(makeOutput(1)); },
        [](api::OutputProcessor &p) {
            // A task with neither output nor completion action is accepted and still counts as
            // processing.
            p.addMapperOutput(std::make_shared<api::MapperOutputTask>(nullptr, nullptr));
        },
    };
    for (const auto &firstOutput : firstOutputs) {
        for (bool polling : {false, true}) {
            Settings settings;
            settings.polling = polling;
            auto processor = settings.create();
            EXPECT_FALSE(processor->hasMapperCallback());
            firstOutput(*processor);
            EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { processor->setOutputCallback([](VioOutputPtr) {}); }),
                      "Tervalo error: Output callback must be set before any processing.");
            EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { processor->setMapperCallback([](MapperOutputPtr) {}); }),
                      "Tervalo error: Mapper callback must be set before any processing.");
            EXPECT_FALSE(processor->hasMapperCallback());
        }
    }
}

TEST(OutputProcessor, OutputsWithoutCallbackAreDropped) {
    Tasks tasks;
    auto processor = Settings().create();
    // An empty mapper callback is no callback.
    processor->setMapperCallback({});
    EXPECT_FALSE(processor->hasMapperCallback());
    VioOutputPtr output = makeOutput(1);
    std::weak_ptr<const tervalo::VioOutput> watched = output;
    // Moving gives up the test's own reference, so the weak pointer expires as soon as the
    // processor lets go. It must do so before addVioOutput returns.
    processor->addVioOutput(std::move(output));
    EXPECT_TRUE(watched.expired());
    processor->addMapperOutput(tasks.make(nullptr));
    // With no callback the task completes inside addMapperOutput, so anyone waiting for the
    // completion is not left hanging.
    EXPECT_EQ(tasks.completed.load(), 1);
}

TEST(OutputProcessor, QueuedOutputsAreDeliveredAtShutdown) {
    for (bool separateThreads : {false, true}) {
        SCOPED_TRACE(separateThreads);
        Gate gate;
        Tasks tasks;
        Received received;
        auto callback = received.outputCallback();
        Settings settings;
        settings.separateThreads = separateThreads;
        // Nothing may be discarded in this test; the default capacities are large enough that the
        // producer does not block either.
        settings.overwrite = false;
        auto processor = settings.create();
        processor->setOutputCallback([&](VioOutputPtr output) {
            gate.holdFirst();
            callback(output);
        });
        processor->setMapperCallback(received.mapperCallback());
        auto finalMap = std::make_shared<tervalo::mapping::MapperOutput>();
        processor->addVioOutput(makeOutput(1));
        gate.entered.get_future().wait();
        processor->addVioOutput(makeOutput(2));
        processor->addVioOutput(makeOutput(3));
        processor->addMapperOutput(tasks.make(finalMap));
        // Shutdown begins while the first output is still in the callback;
        // the gate opens once the destroying thread waits for the delivery.
        std::promise<pid_t> destroyerId;
        std::thread destroyer([&] {
            destroyerId.set_value(test::currentThreadId());
            processor.reset();
        });
        // Opening the gate any sooner could let the queue drain before the shutdown begins, and
        // the test would then prove nothing about it.
        test::waitUntilSleeping(destroyerId.get_future().get());
        gate.open.set_value();
        destroyer.join();
        EXPECT_EQ(received.tags, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(received.mapperOutputs,
                  std::vector<const tervalo::mapping::MapperOutput *>{finalMap.get()});
        EXPECT_EQ(tasks.completed.load(), 1);
    }
}

TEST(OutputProcessor, WaitingProducerAndPollerWakeAtShutdown) {
    Settings settings;
    // One slot without overwriting: the second output makes its producer wait for room.
    settings.vioCapacity = 1;
    settings.overwrite = false;
    settings.polling = true;
    auto processor = settings.create();
    VioOutputPtr queued = makeOutput(1);
    VioOutputPtr blocked = makeOutput(2);
    std::weak_ptr<const tervalo::VioOutput> queuedWatch = queued;
    std::weak_ptr<const tervalo::VioOutput> blockedWatch = blocked;
    processor->addVioOutput(std::move(queued));
    std::promise<pid_t> producerId;
    // The thread uses a copy of the raw pointer, because the main thread modifies the unique_ptr
    // in reset() while this call is still running.
    std::thread producer([&, raw = processor.get()] {
        producerId.set_value(test::currentThreadId());
        raw->addVioOutput(std::move(blocked));  // the queue is full
    });
    test::waitUntilSleeping(producerId.get_future().get());
    // Destruction has to wake the blocked producer, or the join below would never return.
    processor.reset();
    producer.join();
    // Both were released: the waiting one dropped, the queued one with the queue.
    EXPECT_TRUE(blockedWatch.expired());
    EXPECT_TRUE(queuedWatch.expired());

    // The same for a reader: a poller blocked on an empty queue must wake with null when the
    // processor is destroyed.
    auto second = settings.create();
    std::promise<pid_t> pollerId;
    VioOutputPtr polled = makeOutput(0);
    std::thread poller([&, raw = second.get()] {
        pollerId.set_value(test::currentThreadId());
        polled = raw->waitForOutput();
    });
    test::waitUntilSleeping(pollerId.get_future().get());
    second.reset();
    poller.join();
    EXPECT_FALSE(polled);
}

// An exception is caught on the delivery thread and logged with its text, and the thread carries
// on: output 2 still arrives after output 1 has failed.
TEST(OutputProcessor, ThrowingCallbackOnADeliveryThreadIsReported) {
    Received received;
    auto callback = received.outputCallback();
    auto processor = Settings().create();
    processor->setOutputCallback([&](VioOutputPtr output) {
        if (output->tag == 1) throw std::runtime_error("boom");
        callback(output);
    });
    testing::internal::CaptureStderr();
    processor->addVioOutput(makeOutput(1));
    processor->addVioOutput(makeOutput(2));
    received.waitFor(1, 0);
    processor.reset();
    // Read after the reset, when the delivery thread can no longer write a warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tervalo WARN: Output callback failed: boom\n");
    EXPECT_EQ(received.tags, std::vector<int>{2});
}

TEST(OutputProcessor, CapacityBelowOneIsRefused) {
    // Each call has one bad capacity and one good one, so both limits are checked on their own.
    EXPECT_THROW(api::OutputProcessor::create(0, 4, true, false, true, false),
                 std::invalid_argument);
    EXPECT_THROW(api::OutputProcessor::create(30, -1, true, false, true, false),
                 std::invalid_argument);
}

} // namespace
