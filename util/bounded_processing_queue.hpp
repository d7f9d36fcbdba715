#ifndef TERVALO_UTIL_BOUNDED_PROCESSING_QUEUE_HPP
#define TERVALO_UTIL_BOUNDED_PROCESSING_QUEUE_HPP

// Runs tasks in the order they are handed over on one worker thread of its
// own, and lets producers run at most `size` tasks ahead: a producer waits for
// the oldest outstanding task before it hands over one more. Size 0 has no
// worker and runs each task at once on the producer's thread.
// The owner creates and destroys the queue; `enqueue` may be called from
// several threads (they are serialised), but not while the queue is being
// destroyed. Destruction runs every task already handed over.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/processor.hpp"

namespace util {

class BoundedProcessingQueue {
public:
    // `name` names the worker thread.
    BoundedProcessingQueue(std::size_t size, const std::string &name);
    ~BoundedProcessingQueue();

    BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
    BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

    // Hands one task over. With `wait`, returns once this task and every task
    // handed over before it have finished (a no-op task so is a flush).
    // An empty task throws std::bad_function_call. With size 0 a task's
    // exception leaves this call; on the worker, the first exception of a
    // task is rethrown by the next enqueue call, after that call has handed
    // its own task over.
    void enqueue(const std::function<void()> &task, bool wait = false);

private:
    void rethrowTaskError();

    std::mutex mutex;  // the ring and the next index
    // Completion handles of the last submitted tasks, one per slot (invalid: empty slot).
    std::vector<Future> ring;
    std::size_t nextIndex = 0;
    std::string name;

    std::mutex errorMutex;
    std::exception_ptr taskError;

    // Last: destroyed first, so its worker finishes before the ring goes.
    std::unique_ptr<Processor> executor;
};

} // namespace util

#endif
