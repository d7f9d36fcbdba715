/*
 * Exercises a thread-pool executor through its handles: submit() returns a Future whose wait() or
 * get() blocks until the task has ended and rethrows what it threw. Tasks write to locals of the
 * test by reference, so the checks rely on those waits, or on the processor's destruction, to come
 * after the writes. Several tests therefore end the processor in an inner scope or with reset(),
 * because the draining and joining done there is what they measure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/processor.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Processor, OneWorkerRunsTasksInOrderOneAfterAnother) {
    auto processor = util::Processor::create(1);
    std::vector<int> order;
    std::atomic<int> running{0};
    // A plain bool and vector are enough: with one worker a single thread writes them, and the
    // test reads them after waiting for all ten futures.
    bool overlapped = false;
    std::vector<util::Future> futures;
    for (int i = 0; i < 10; ++i) {
        futures.push_back(processor->submit([&, i] {
            // fetch_add returns the count before the increment, so a task running alone sees 0.
            // Any other value means that another task has not reached its fetch_sub yet.
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(1ms);
            order.push_back(i);
            running.fetch_sub(1);
        }));
    }
    for (auto &future : futures) future.wait();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Processor, DestructionRunsQueuedTasks) {
    std::vector<int> done;
    std::mutex mutex;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    {
        auto processor = util::Processor::create(1);
        // The first task holds the worker while the rest queue up behind it.
        processor->submit([&, gate] {
            gate.wait();
            std::lock_guard<std::mutex> lock(mutex);
            done.push_back(0);
        });
        for (int i = 1; i <= 5; ++i) {
            processor->submit([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                done.push_back(i);
            });
        }
        // Opened after the last submission, so none of tasks 1 to 5 can have run before this
        // point. With the gate left shut the worker would stay in its wait and the tear-down could
        // not finish.
        release.set_value();
    }
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Processor, TaskSubmittedFromATaskRunsBeforeDestructionEnds) {
    std::atomic<bool> innerRan{false};
    {
        auto processor = util::Processor::create(1);
        util::Processor *raw = processor.get();
        // The outer task may run before or after the destructor has begun, so the inner submission
        // can arrive from the worker during tear-down. It has to run in both cases.
        processor->submit([raw, &innerRan] { raw->submit([&innerRan] { innerRan = true; }); });
    }
    EXPECT_TRUE(innerRan);
}

TEST(Processor, ExceptionReachesEveryWaiterAndWorkerSurvives) {
    auto processor = util::Processor::create(1);
    util::Future failing = processor->submit([] { throw std::runtime_error("task failed"); });
    // Both handles refer to one result. Three threads wait through the copy and the original is
    // asked afterwards, so the exception must stay stored instead of being handed out once.
    util::Future copy = failing;

    std::atomic<int> rethrown{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            try {
                copy.wait();
            } catch (const std::runtime_error &) {
                ++rethrown;
            }
        });
    }
    for (auto &thread : waiters) thread.join();
    EXPECT_EQ(rethrown.load(), 3);
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_THROW(failing.wait(), std::runtime_error);

    // The worker goes on with the next task.
    bool ran = false;
    processor->submit([&] { ran = true; }).get();
    EXPECT_TRUE(ran);
}

TEST(Processor, SeveralWorkersRunEveryTask) {
    auto processor = util::Processor::create(4);
    std::atomic<int> count{0};
    std::vector<util::Future> futures;
    for (int i = 0; i < 100; ++i) futures.push_back(processor->submit([&] { ++count; }));
    for (auto &future : futures) future.wait();
    EXPECT_EQ(count.load(), 100);
    // A completed handle returns at once, any number of times.
    futures.front().wait();
    futures.front().wait();
}

TEST(Processor, RefusesWorkerCountBelowOneAndEmptyHandles) {
    EXPECT_THROW(util::Processor::create(0), std::invalid_argument);
    EXPECT_THROW(util::Processor::create(-3), std::invalid_argument);
    util::Future empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_THROW(empty.wait(), std::future_error);
}

// Counts the worker threads that have fully ended (their thread-local
// objects destroyed), so a test can see that destruction joined them.
std::atomic<int> endedWorkers{0};
struct WorkerEndSentinel {
    ~WorkerEndSentinel() { ++endedWorkers; }
};

TEST(Processor, DestroyingAnIdleExecutorEndsItsWorkers) {
    // Zeroed because the counter outlives the test and would keep its value if the test were
    // repeated in one process.
    endedWorkers = 0;
    for (int i = 0; i < 5; ++i) {
        auto processor = util::Processor::create(1);
        processor->submit([] {
            // Constructed on the worker when the task first passes here, and destroyed when that
            // thread exits. The wait() makes sure that it exists before the reset().
            thread_local WorkerEndSentinel sentinel;
            (void)&sentinel;
        }).wait();
        processor.reset();
        EXPECT_EQ(endedWorkers.load(), i + 1);
    }
}

TEST(Processor, TearDownEndsWhileATaskKeepsResubmittingItself) {
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<util::Future> submitted;
    {
        auto processor = util::Processor::create(1);
        util::Processor *raw = processor.get();
        auto task = std::make_shared<std::function<void()>>();
        // The function holds itself weakly, since a shared_ptr stored inside the object it owns
        // would be a cycle that is never freed. `task` lives past the reset() below, so lock()
        // still succeeds during tear-down.
        std::weak_ptr<std::function<void()>> self = task;
        *task = [&, raw, self] {
            ++runs;
            if (auto again = self.lock()) {
                util::Future next = raw->submit(*again);
                std::lock_guard<std::mutex> lock(mutex);
                submitted.push_back(next);
            }
        };
        processor->submit(*task);
        while (runs < 10) std::this_thread::sleep_for(1ms);
        // Returns although the task is still re-submitting itself.
        processor.reset();
    }
    // From here on `submitted` is read without the mutex, because the worker that filled it has
    // ended.
    const int finalRuns = runs.load();
    EXPECT_GE(finalRuns, 10);
    ASSERT_FALSE(submitted.empty());
    // The last submission came after the tear-down had begun: not run, and
    // its handle fails instead of waiting for ever.
    EXPECT_THROW(submitted.back().wait(), std::runtime_error);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runs.load(), finalRuns);
}

} // namespace
