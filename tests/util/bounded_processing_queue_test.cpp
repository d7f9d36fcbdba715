#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/threads.hpp"
#include "util/bounded_processing_queue.hpp"

namespace {

TEST(BoundedProcessingQueue, SizeZeroRunsEachTaskInsideEnqueueOnTheCallersThread) {
    util::BoundedProcessingQueue queue(0, "inline");
    for (bool wait : {false, true}) {
        std::thread::id ranOn;
        queue.enqueue([&] { ranOn = std::this_thread::get_id(); }, wait);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
    EXPECT_THROW(queue.enqueue([] { throw std::logic_error("task"); }), std::logic_error);
    EXPECT_THROW(queue.enqueue(std::function<void()>()), std::bad_function_call);
}

TEST(BoundedProcessingQueue, WorkerNamedAfterTheQueueRunsTasksInOrder) {
    util::BoundedProcessingQueue queue(2, "replayQueue");
    std::vector<int> order;  // written by the worker only
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        queue.enqueue([&, i] {
            order.push_back(i);
            names.push_back(test::currentThreadName());
        });
    }
    queue.enqueue([] {}, true);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(names[i], "replayQueue");
    }
    EXPECT_THROW(queue.enqueue(std::function<void()>()), std::bad_function_call);
}

// Tasks wait for permits that the test hands out only after the producer has
// run as far ahead as the queue lets it without any task finishing.
TEST(BoundedProcessingQueue, ProducerNeverGetsMoreThanSizeTasksAhead) {
    for (std::size_t size : {1u, 3u}) {
        SCOPED_TRACE(size);
        constexpr int TASKS = 30;
        util::BoundedProcessingQueue queue(size, "bounded");
        std::counting_semaphore<TASKS> permits(0);
        std::atomic<int> finished{0};
        std::atomic<int> returned{0};
        std::atomic<int> maxAhead{0};
        std::thread producer([&] {
            for (int i = 0; i < TASKS; ++i) {
                queue.enqueue([&] {
                    permits.acquire();
                    finished.fetch_add(1);
                });
                const int ahead = returned.fetch_add(1) + 1 - finished.load();
                if (ahead > maxAhead.load()) maxAhead.store(ahead);
                returned.notify_all();
            }
        });
        // `size` enqueues return without any task finishing.
        for (int seen = returned.load(); seen < static_cast<int>(size); seen = returned.load()) {
            returned.wait(seen);
        }
        EXPECT_EQ(finished.load(), 0);
        permits.release(TASKS);
        producer.join();
        queue.enqueue([] {}, true);
        EXPECT_EQ(finished.load(), TASKS);
        EXPECT_EQ(maxAhead.load(), static_cast<int>(size));
    }
}

TEST(BoundedProcessingQueue, FlushReturnsOnlyAfterEveryEarlierTask) {
    util::BoundedProcessingQueue queue(8, "flush");
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    int done = 0;  // written by the worker only
    queue.enqueue([gate] { gate.wait(); });
    for (int i = 0; i < 5; ++i) queue.enqueue([&] { ++done; });
    // The ring has room for every task: the flush's own wait is the only
    // place where this thread can sleep, and the gate opens once it does.
    const pid_t self = test::currentThreadId();
    std::thread opener([&] {
        test::waitUntilSleeping(self);
        open.set_value();
    });
    queue.enqueue([] {}, true);
    EXPECT_EQ(done, 5);
    opener.join();
}

TEST(BoundedProcessingQueue, TwoProducersLoseNoTaskAndStayWithinTheBound) {
    constexpr std::size_t SIZE = 3;
    constexpr int PER_PRODUCER = 300;
    util::BoundedProcessingQueue queue(SIZE, "two");
    std::vector<std::vector<int>> seen(2);  // written by the worker only
    std::atomic<int> finished{0};
    std::atomic<int> returned{0};
    std::atomic<bool> exceeded{false};
    auto produce = [&](int producer) {
        for (int i = 0; i < PER_PRODUCER; ++i) {
            queue.enqueue([&, producer, i] {
                seen[producer].push_back(i);
                finished.fetch_add(1);
            });
            if (returned.fetch_add(1) + 1 - finished.load() > static_cast<int>(SIZE)) {
                exceeded = true;
            }
        }
    };
    std::thread first(produce, 0);
    std::thread second(produce, 1);
    first.join();
    second.join();
    queue.enqueue([] {}, true);
    EXPECT_FALSE(exceeded.load());
    for (const auto &sequence : seen) {
        ASSERT_EQ(sequence.size(), static_cast<std::size_t>(PER_PRODUCER));
        for (int i = 0; i < PER_PRODUCER; ++i) EXPECT_EQ(sequence[i], i);
    }
}

TEST(BoundedProcessingQueue, FailedTaskIsReportedOnceAndTheQueueKeepsRunning) {
    util::BoundedProcessingQueue queue(1, "failing");
    int done = 0;
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    // Fails only after its own enqueue has returned.
    queue.enqueue([gate] {
        gate.wait();
        throw std::logic_error("broken line");
    });
    open.set_value();
    // The next call hands its own task over before it reports the failure.
    EXPECT_THROW(queue.enqueue([&] { ++done; }, true), std::logic_error);
    EXPECT_EQ(done, 1);
    for (int i = 0; i < 3; ++i) queue.enqueue([&] { ++done; });
    EXPECT_NO_THROW(queue.enqueue([] {}, true));
    EXPECT_EQ(done, 4);
}

} // namespace
