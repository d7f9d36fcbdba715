#ifndef TERVALO_API_MAPPER_OUTPUT_TASK_HPP
#define TERVALO_API_MAPPER_OUTPUT_TASK_HPP

// A mapper output on its way to the mapper callback, with the mapper's
// completion action. Made by the mapper and shared (std::shared_ptr) with the
// output processor; the action runs when the last holder releases the task,
// whether the output was delivered or dropped, on that holder's thread.

#include <functional>
#include <memory>
#include <utility>

#include "tervalo/mapping.hpp"

namespace api {

class MapperOutputTask {
public:
    // `onComplete` may be empty; it must not throw.
    MapperOutputTask(std::shared_ptr<const tervalo::mapping::MapperOutput> output,
                     std::function<void()> onComplete)
        : output(std::move(output)), onComplete(std::move(onComplete)) {}

    MapperOutputTask(const MapperOutputTask &) = delete;
    MapperOutputTask &operator=(const MapperOutputTask &) = delete;

    ~MapperOutputTask() {
        if (onComplete) onComplete();
    }

    const std::shared_ptr<const tervalo::mapping::MapperOutput> output;

private:
    std::function<void()> onComplete;
};

} // namespace api

#endif
