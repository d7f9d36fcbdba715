#include "util/bounded_processing_queue.hpp"

#include <utility>

#include "util/error.hpp"
#include "util/thread.hpp"

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t size, const std::string &name)
    : ring(size), name(name) {
    if (size == 0) return;
    executor = Processor::create(1);
    // The worker names itself; this first task takes slot 0.
    ring[0] = executor->submit([name] { setThreadName(name); });
    nextIndex = 1 % size;
}

BoundedProcessingQueue::~BoundedProcessingQueue() {
    executor.reset();
    if (taskError) {
        try {
            std::rethrow_exception(taskError);
        } catch (const std::exception &e) {
            warn("A task of queue `%s` failed: %s", name.c_str(), e.what());
        } catch (...) {
            warn("A task of queue `%s` failed.", name.c_str());
        }
    }
}

void BoundedProcessingQueue::enqueue(const std::function<void()> &task, bool wait) {
    if (!task) throw std::bad_function_call();
    if (!executor) {
        task();
        return;
    }
    // A failing task must neither stop the queue (its handle is waited on one
    // turn later) nor vanish: the error is kept and reported once.
    auto guarded = [this, task] {
        try {
            task();
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (!taskError) taskError = std::current_exception();
        }
    };
    Future handle;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Future &slot = ring[nextIndex];
        // The task handed over through this slot one turn earlier must finish
        // first; the lock holds other producers back meanwhile.
        if (slot.valid()) slot.wait();
        slot = executor->submit(guarded);
        nextIndex = (nextIndex + 1) % ring.size();
        if (wait) handle = slot;
    }
    if (wait) handle.wait();
    rethrowTaskError();
}

void BoundedProcessingQueue::rethrowTaskError() {
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        std::swap(error, taskError);
    }
    if (error) std::rethrow_exception(error);
}

} // namespace util
