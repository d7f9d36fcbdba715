#include "aft/backend/channel.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>

#include "aft/backend/back_end_settings.hpp"
#include "config/parameters.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

namespace aft {
namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL(2);

class ChannelBase : public Channel {
public:
    explicit ChannelBase(std::unique_ptr<SyncSlam> backEnd) : backEnd(std::move(backEnd)) {
        TERVALO_CHECK(this->backEnd);
    }

protected:
    // Destroyed after the derived channel's members: the final work of the
    // back end runs once the worker is gone.
    std::unique_ptr<SyncSlam> backEnd;
};

class ChannelSync : public ChannelBase {
public:
    using ChannelBase::ChannelBase;

    bool send(const Fill &fill) override {
        fill(message);
        // Only a completed response counts as ready.
        responseReady = false;
        backEnd->process(message, response);
        responseReady = true;
        return true;
    }

    bool receive(const Consume &consume, bool blocking) override {
        if (responseReady) {
            consume(response);
            responseReady = false;
            return true;
        }
        TERVALO_CHECK(!blocking);
        return false;
    }

private:
    VioToSlamMessage message;
    bool responseReady = false;
    SlamToVioResponse response;
};

class ChannelAsync : public ChannelBase {
public:
    ChannelAsync(std::unique_ptr<SyncSlam> backEnd, const odometry::Parameters &parameters)
        : ChannelBase(std::move(backEnd)), slots(channelCapacity(parameters)) {
        for (std::size_t i = 0; i < slots.size(); ++i) freeSlots.insert(i);
        // Checked here so that a bad list fails the construction, not the worker.
        cpus = util::parseCpuAffinity(parameters.odometry.cpuAffinityWorkers);
        worker = std::thread([this] { work(); });
    }

    ~ChannelAsync() override {
        stopPool();
        if (worker.joinable()) worker.join();
        if (failure) util::warn("AFT SLAM back end stopped by an error that was never reported");
    }

    bool send(const Fill &fill) override {
        std::size_t index = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(freeMutex);
                if (stopped) return false;
                if (!freeSlots.empty()) {
                    index = *freeSlots.begin();
                    freeSlots.erase(freeSlots.begin());
                    break;
                }
            }
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
        try {
            fill(slots[index]);
        } catch (...) {
            releaseSlot(index);
            throw;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (queueStopped) return false;
            queue.push_back(index);
        }
        queueCondition.notify_one();
        return true;
    }

    bool receive(const Consume &consume, bool blocking) override {
        for (;;) {
            std::exception_ptr error;
            {
                std::lock_guard<std::mutex> lock(responseMutex);
                if (responseReady) {
                    // Read under the lock: the worker cannot exchange the
                    // records while the VIO side applies the published one.
                    consume(publishedResponse);
                    responseReady = false;
                    return true;
                }
                std::swap(error, failure);
                if (!error && (!blocking || finished)) return false;
            }
            if (error) std::rethrow_exception(error);
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    }

private:
    void work() {
        util::setThreadName("aft-slam");
        util::setCpuAffinity(cpus);
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueCondition.wait(lock, [this] { return queueStopped || !queue.empty(); });
                if (queueStopped) break;
                index = queue.front();
                queue.pop_front();
            }
            try {
                backEnd->process(slots[index], workResponse);
            } catch (...) {
                // Escaping the thread would end the program: the VIO side
                // gets the error from its next receive instead.
                std::lock_guard<std::mutex> lock(responseMutex);
                failure = std::current_exception();
                break;
            }
            releaseSlot(index);
            const bool reset = workResponse.reset;
            {
                std::lock_guard<std::mutex> lock(responseMutex);
                // The previous published record becomes the next work record.
                std::swap(workResponse, publishedResponse);
                responseReady = true;
            }
            if (reset) break;
        }
        stopPool();
        std::lock_guard<std::mutex> lock(responseMutex);
        finished = true;
    }

    void releaseSlot(std::size_t index) {
        std::lock_guard<std::mutex> lock(freeMutex);
        freeSlots.insert(index);
    }

    void stopPool() {
        {
            std::lock_guard<std::mutex> lock(freeMutex);
            stopped = true;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.clear();
            queueStopped = true;
        }
        queueCondition.notify_one();
    }

    // Built once; a slot is written by fill() while it is neither free nor
    // queued and read by the worker while queued or processed.
    std::vector<VioToSlamMessage> slots;
    std::deque<std::size_t> queue;
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    bool queueStopped = false;
    std::mutex freeMutex;
    bool stopped = false;
    absl::btree_set<std::size_t> freeSlots;

    SlamToVioResponse workResponse;
    // Guards responseReady, the exchange of the two records, failure and finished.
    std::mutex responseMutex;
    bool responseReady = false;
    SlamToVioResponse publishedResponse;
    std::exception_ptr failure;
    // The worker has ended: nothing more will be published.
    bool finished = false;

    std::vector<int> cpus;
    std::thread worker;
};

} // namespace

std::unique_ptr<Channel> createChannel(std::unique_ptr<SyncSlam> backEnd, const odometry::Parameters &parameters) {
    if (parameters.slam.asyncSlam) return std::make_unique<ChannelAsync>(std::move(backEnd), parameters);
    return std::make_unique<ChannelSync>(std::move(backEnd));
}

} // namespace aft
