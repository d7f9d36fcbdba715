#ifndef TERVALO_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define TERVALO_UTIL_BOUNDED_INPUT_QUEUE_HPP

// BoundedInputQueue: a read-ahead queue of pooled items. A producer fills
// items in order on the worker of a BoundedProcessingQueue, up to `capacity`
// items ahead of the consumer; with capacity 0 it fills them on the
// consumer's thread. `next` is called by one consumer thread; the worker only
// touches the item it was given. Items return to the pool when only the pool
// holds them. Destruction waits for the jobs already started.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"

namespace util {

template <typename T> class BoundedInputQueue {
public:
    // Fills an item; false when there is nothing more.
    using Producer = std::function<bool(T &)>;
    // Applied to an item whose producer returned false.
    using FailureAction = std::function<void(T &)>;

    BoundedInputQueue(int capacity, const Producer &producer, const std::string &name,
                      const typename Allocator<T>::Factory &factory, const FailureAction &failure)
        : producer(producer), failure(failure),
          pool(factory, name, static_cast<std::size_t>(std::max(capacity, 1))),
          slotCount(static_cast<std::size_t>(std::max(capacity, 1))),
          queue(static_cast<std::size_t>(std::max(capacity, 0)), name) {}

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    // The next filled item (an item emptied by the failure action after the end).
    std::shared_ptr<T> next() {
        if (slots.empty()) {
            for (std::size_t i = 0; i < slotCount; ++i) {
                slots.push_back(pool.acquire());
                startJob(slots.back());
            }
        }
        std::shared_ptr<T> result = slots[cursor];
        slots[cursor] = pool.acquire();
        // The queue's ring turns in step with the slots, so this waits until
        // the job that filled `result` has finished.
        startJob(slots[cursor]);
        cursor = (cursor + 1) % slots.size();
        return result;
    }

    void startJob(const std::shared_ptr<T> &item) {
        queue.enqueue([this, item] {
            if (!producer(*item)) failure(*item);
        });
    }

private:
    Producer producer;
    FailureAction failure;
    Allocator<T> pool;
    std::size_t slotCount;
    std::vector<std::shared_ptr<T>> slots;
    std::size_t cursor = 0;
    // Last, so it is destroyed first: its pending jobs use the members above.
    BoundedProcessingQueue queue;
};

} // namespace util

#endif
