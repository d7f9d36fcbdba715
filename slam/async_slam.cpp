// The SLAM driver: runs the synchronous SLAM on its own worker thread (or
// inline), one input at a time in submission order, with pooled results.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "config/parameters.hpp"
#include "robust/random_number_generator.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

namespace slam {
namespace {

using AsyncResult = Slam::AsyncResult;
using Result = Slam::Result;
using Pending = std::pair<std::shared_ptr<Slam::Input>, std::shared_ptr<AsyncResult>>;

class AsyncSlam : public Slam {
public:
    AsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor,
              SyncSlamFactory syncSlamFactory)
        : parameters(parameters), outputProcessor(outputProcessor), factory(std::move(syncSlamFactory)),
          asyncResultPool([] { return std::make_unique<AsyncResult>(); }, "SLAM async result store"),
          resultPool([] { return std::make_unique<Result>(); }, "SLAM result store") {
        TERVALO_CHECK(factory);
        if (parameters.slam.asyncSlam) {
            // Checked here so a bad list fails the construction, not the worker.
            cpus = util::parseCpuAffinity(parameters.odometry.cpuAffinityWorkers);
            worker = std::make_unique<std::thread>([this] { work(); });
        }
    }

    ~AsyncSlam() override {
        if (worker) {
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                stopRequested = true;
            }
            queueCondition.notify_one();
            worker->join();
            worker.reset();
        }
        // Nobody will process what is still queued: fail its futures instead of
        // leaving a waiter blocked forever.
        for (Pending &pending : queue) {
            pending.second->promise.set_exception(
                std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        }
        queue.clear();
        // Destroying the synchronous SLAM runs its final passes and saves.
        robust::RandomStream::Scope ownRandomStream(randomStream);
        syncSlam.reset();
    }

    std::shared_ptr<AsyncResult> submit(std::shared_ptr<Input> input) override {
        TERVALO_CHECK(input);
        if (!worker) {
            std::shared_ptr<AsyncResult> asyncResult = takeAsyncResult();
            process(*input, *asyncResult, false);
            return asyncResult;
        }
        std::shared_ptr<AsyncResult> asyncResult;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            // Taken before queueing: a full pool must not leave a half-built entry behind.
            asyncResult = takeAsyncResult();
            queue.emplace_back(std::move(input), asyncResult);
        }
        queueCondition.notify_one();
        return asyncResult;
    }

    void setDebugPublisher(DebugPublisher *publisher) override {
        std::lock_guard<std::mutex> lock(queueMutex);
        debugPublisher = publisher;
    }

private:
    std::shared_ptr<AsyncResult> takeAsyncResult() {
        std::shared_ptr<AsyncResult> asyncResult = asyncResultPool.acquire();
        asyncResult->promise = std::promise<std::shared_ptr<Result>>();
        asyncResult->future = asyncResult->promise.get_future();
        return asyncResult;
    }

    // Inline, errors propagate to the caller of submit; on the worker they
    // complete the future, so the waiting odometry rethrows them.
    void process(const Input &input, AsyncResult &asyncResult, bool onWorker) {
        // Inline, SLAM runs on the odometry's thread: its RANSAC must neither
        // re-seed nor draw from the thread's stream, which the odometry's
        // RANSAC uses. Its own stream also makes inline and threaded SLAM
        // draw alike.
        robust::RandomStream::Scope ownRandomStream(randomStream);
        try {
            std::shared_ptr<Result> result = resultPool.acquire();
            result->reset();
            if (!syncSlam) {
                DebugPublisher *publisher = nullptr;
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    publisher = debugPublisher;
                }
                syncSlam = factory(parameters, input, outputProcessor, publisher);
                TERVALO_CHECK(syncSlam);
            }
            syncSlam->process(input, *result);
            asyncResult.promise.set_value(std::move(result));
        } catch (...) {
            if (!onWorker) throw;
            asyncResult.promise.set_exception(std::current_exception());
        }
    }

    void work() {
        util::setThreadName("slam");
        util::setCpuAffinity(cpus);
        std::unique_lock<std::mutex> lock(queueMutex);
        for (;;) {
            // Stop is tested first: queued inputs are dropped, not processed.
            queueCondition.wait(lock, [this] { return stopRequested || !queue.empty(); });
            if (stopRequested) return;
            Pending pending = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            process(*pending.first, *pending.second, true);
            pending = Pending();
            lock.lock();
        }
    }

    const odometry::Parameters &parameters;
    api::OutputProcessor *outputProcessor;
    SyncSlamFactory factory;
    std::unique_ptr<SyncSlam> syncSlam;
    // The SLAM's random stream, in place of the processing thread's.
    robust::RandomStream randomStream;
    util::Allocator<AsyncResult> asyncResultPool;
    util::Allocator<Result> resultPool;
    DebugPublisher *debugPublisher = nullptr;
    bool stopRequested = false;
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<Pending> queue;
    std::vector<int> cpus;
    std::unique_ptr<std::thread> worker;
};

} // namespace

std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters &parameters,
                                      api::OutputProcessor *outputProcessor, SyncSlamFactory syncSlamFactory) {
    return std::make_unique<AsyncSlam>(parameters, outputProcessor, std::move(syncSlamFactory));
}

} // namespace slam
