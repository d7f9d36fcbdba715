#include "util/processor.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace util {
namespace {

class StateImpl : public Future::State {
public:
    StateImpl() : future(promise.get_future().share()) {}

    void wait() override {
        // A local copy, so concurrent waiters never share one future object.
        std::shared_future<void> copy = future;
        copy.get();
    }

    void complete() { promise.set_value(); }
    void fail(std::exception_ptr error) { promise.set_exception(std::move(error)); }

private:
    std::promise<void> promise;
    std::shared_future<void> future;
};

struct TaskEntry {
    std::shared_ptr<StateImpl> state;
    std::function<void()> task;
    // Queued after the tear-down began (by a task that was queued before it).
    bool lateSubmission = false;
};

// The executor whose worker runs on this thread, and whether the task it
// runs was itself a late submission.
thread_local const void *currentPool = nullptr;
thread_local bool currentTaskIsLate = false;

class ThreadPool : public Processor {
public:
    explicit ThreadPool(int threadCount) {
        workers.reserve(static_cast<std::size_t>(threadCount));
        try {
            for (int i = 0; i < threadCount; ++i) workers.emplace_back([this] { workerLoop(); });
        } catch (...) {
            // Workers already started must be stopped before the members go.
            stopAndJoin();
            throw;
        }
    }

    ~ThreadPool() override { stopAndJoin(); }

    Future submit(const std::function<void()> &task) override {
        TaskEntry entry{std::make_shared<StateImpl>(), task};
        Future handle(entry.state);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                // During tear-down only the tasks queued before it may add
                // work (one generation), so that a task that re-submits
                // itself cannot keep the executor alive; anything else would
                // wait for workers that are leaving.
                const bool fromOwnTask = currentPool == this && !currentTaskIsLate;
                if (!fromOwnTask) {
                    entry.state->fail(std::make_exception_ptr(std::runtime_error(
                        "Tervalo error: the executor is shutting down; the task was not run.")));
                    return handle;
                }
                entry.lateSubmission = true;
            }
            pending.push_back(std::move(entry));
        }
        workAvailable.notify_one();
        return handle;
    }

private:
    void workerLoop() {
        currentPool = this;
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            workAvailable.wait(lock, [this] { return stopping || !pending.empty(); });
            // Pending work wins over the stop flag: queued tasks run before the workers end.
            if (pending.empty()) {
                currentPool = nullptr;
                return;
            }
            TaskEntry entry = std::move(pending.front());
            pending.pop_front();
            currentTaskIsLate = entry.lateSubmission;
            lock.unlock();

            std::exception_ptr error;
            try {
                entry.task();
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                entry.state->fail(error);
            } else {
                entry.state->complete();
            }
            // The task's captures go before the next task is taken.
            entry = TaskEntry{};
            lock.lock();
        }
    }

    void stopAndJoin() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workAvailable.notify_all();
        for (std::thread &worker : workers) {
            if (worker.joinable()) worker.join();
        }
        workers.clear();
    }

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::deque<TaskEntry> pending;
    bool stopping = false;
    // Last member: constructed after the queue the workers read.
    std::vector<std::thread> workers;
};

} // namespace

void Future::wait() const {
    if (!state) throw std::future_error(std::future_errc::no_state);
    state->wait();
}

std::unique_ptr<Processor> Processor::create(int threadCount) {
    if (threadCount < 1) {
        throw std::invalid_argument("Processor needs at least one worker thread, got " +
                                    std::to_string(threadCount) + ".");
    }
    return std::make_unique<ThreadPool>(threadCount);
}

} // namespace util
