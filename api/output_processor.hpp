#ifndef TERVALO_API_OUTPUT_PROCESSOR_HPP
#define TERVALO_API_OUTPUT_PROCESSOR_HPP

// Delivers VIO outputs to the output callback (or keeps them for polling) and
// mapper outputs to the mapper callback, either on the producer's thread or
// on delivery threads of its own ("allOutput", or "vioOutput" and
// "mapperOutput"), through two bounded queues. The session owns the one
// processor. Producers (the output conversion, the mapper) may call the add
// operations from any thread; the callbacks are set before the first output;
// polling operations may be called from any thread. Destruction refuses new
// outputs, wakes producers that wait on a full queue and pollers that wait for
// an output, waits until they have left, lets the delivery threads deliver
// what is queued, then joins them. No call may start once destruction began.

#include <functional>
#include <memory>

#include "api/mapper_output_task.hpp"
#include "tervalo/mapping.hpp"
#include "tervalo/vio_output.hpp"

namespace api {

class OutputProcessor {
public:
    using OutputCallback = std::function<void(std::shared_ptr<const tervalo::VioOutput>)>;
    using MapperCallback =
        std::function<void(std::shared_ptr<const tervalo::mapping::MapperOutput>)>;

    // Capacities below 1 throw std::invalid_argument. `overwrite`: a full queue
    // drops its oldest element (otherwise producers wait). `threaded`: deliver
    // on the processor's threads; `separateThreads`: one thread per queue;
    // `polling`: keep VIO outputs for getOutput/waitForOutput. Throws
    // std::system_error when a thread cannot be started.
    static std::unique_ptr<OutputProcessor> create(int vioCapacity, int mapperCapacity,
                                                   bool overwrite, bool separateThreads,
                                                   bool threaded, bool polling);

    virtual ~OutputProcessor() = default;
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    virtual void addVioOutput(std::shared_ptr<const tervalo::VioOutput> output) = 0;
    // Both throw std::runtime_error once an output was added; the output
    // callback also in polling mode.
    virtual void setOutputCallback(const OutputCallback &callback) = 0;
    virtual void setMapperCallback(const MapperCallback &callback) = 0;
    virtual bool hasMapperCallback() const = 0;
    // An output is queued for polling (false once the processor stops).
    virtual bool hasOutput() = 0;
    // The oldest queued output, or empty when none; never waits.
    virtual std::shared_ptr<const tervalo::VioOutput> getOutput() = 0;
    // Waits for the oldest queued output; empty once the processor stops.
    virtual std::shared_ptr<const tervalo::VioOutput> waitForOutput() = 0;
    // In polling mode: refuses further outputs, drops the queued ones and
    // wakes waitForOutput (empty result). Does nothing without polling.
    virtual void stopPolling() = 0;
};

} // namespace api

#endif
