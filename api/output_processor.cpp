/*
 * Carries outputs from the threads that produce them to callbacks or pollers through two bounded
 * ring queues, one for VIO outputs and one for mapper tasks. An add call registers itself, then
 * either runs the callback directly or pushes into a queue, from which a delivery thread or a
 * poller takes the element. Each queue guards its own contents, a state mutex guards the start
 * flag and the count of running calls, and a wake mutex serves the single thread that watches both
 * queues. Callbacks have to be set before the first add call, which fixes them. Shutdown stops the
 * queues, waits for running calls to leave and only then joins the threads.
 */
#include "api/output_processor.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/thread.hpp"

namespace api {
namespace {

// Fixed-capacity ring of shared pointers. Elements taken out or pushed aside
// are released after the lock is dropped: releasing a mapper task runs the
// mapper's completion action.
template <typename T> class RingQueue {
public:
    // The slots are allocated once and never resized. The capacity must be at least 1, since every
    // index step is taken modulo it. Inside the initialisers the name capacity means the
    // parameter, so it does not matter that slots is declared before the member.
    RingQueue(int capacity, bool overwrite)
        : slots(static_cast<std::size_t>(capacity)), capacity(capacity), overwrite(overwrite) {}

    // True when an older element was discarded to make room. After stop the
    // element is refused (and reported as no discard).
    bool push(T element) {
        // Has to be declared outside the locked block, so that the displaced element is destroyed
        // on return, after the unlock.
        T discarded;
        bool dropped = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (stopped) return false;
            // When full, head and tail are the same slot. With capacity 3 and head = tail = 1,
            // overwriting moves out slot 1, sets head to 2 and count to 2; the new element then
            // goes into slot 1, tail becomes 2 and count is 3 again.
            if (count == capacity) {
                if (overwrite) {
                    dropped = true;
                    discarded = std::move(slots[head]);
                    head = (head + 1) % capacity;
                    --count;
                } else {
                    // Blocks the producer until a consumer takes something. A stop ends the wait
                    // as well, and the element is then refused even if room appeared at the same
                    // time.
                    changed.wait(lock, [this] { return count < capacity || stopped; });
                    if (stopped) return false;
                }
            }
            slots[tail] = std::move(element);
            tail = (tail + 1) % capacity;
            ++count;
        }
        // Producers waiting for room and consumers waiting for elements share this condition
        // variable, so waking just one could pick a thread that cannot go on.
        changed.notify_all();
        return dropped;
    }

    // Waits for an element. Once stopped, hands out what is still queued and
    // then empty: outputs accepted before shutdown are delivered.
    T popDraining() {
        T element;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return count != 0 || stopped; });
            // Reached with nothing queued only after a stop. The empty pointer marks the end of
            // the queue, which is why empty elements must never be pushed.
            if (count == 0) return nullptr;
            element = takeLocked();
        }
        // The freed slot may be what a producer is waiting for in push.
        changed.notify_all();
        return element;
    }

    // Waits for an element; empty once stopped, even with elements queued.
    T popUnlessStopped() {
        T element;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return count != 0 || stopped; });
            // Tested before the count, so elements still queued at the stop are not handed out;
            // they stay in their slots until the queue is destroyed.
            if (stopped) return nullptr;
            element = takeLocked();
        }
        changed.notify_all();
        return element;
    }

    // Never waits; empty when nothing is queued or stopped.
    T tryPop() {
        T element;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (count == 0 || stopped) return nullptr;
            element = takeLocked();
        }
        changed.notify_all();
        return element;
    }

    // Only a snapshot: with several pollers another one may take the element before the caller
    // does, and tryPop then returns empty.
    bool hasElement() {
        std::lock_guard<std::mutex> lock(mutex);
        return count != 0 && !stopped;
    }

    // popDraining would return at once.
    bool readyOrStopped() {
        // With a single consumer a true result stays true until that consumer pops: an overwriting
        // push removes and adds under one lock, and a stop is final. allLoop depends on this to
        // call popDraining without blocking.
        std::lock_guard<std::mutex> lock(mutex);
        return count != 0 || stopped;
    }

    // Nothing resets the flag, so a stop is permanent, and a second one changes nothing.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }

    int getCapacity() const { return capacity; }

private:
    // The caller holds the mutex and has made sure that count is not 0. Moving out of the slot
    // leaves it empty, so the queue does not keep a delivered output alive. With capacity 3, a
    // head of 2 wraps to 0.
    T takeLocked() {
        T element = std::move(slots[head]);
        head = (head + 1) % capacity;
        --count;
        return element;
    }

    std::vector<T> slots;
    const int capacity;
    // The next slot to write; head is the oldest element. The two are equal both when the ring is
    // empty and when it is full, so count is what tells these apart.
    int tail = 0;
    int head = 0;
    int count = 0;
    bool stopped = false;
    std::mutex mutex;
    std::condition_variable changed;
    const bool overwrite;
};

using VioQueue = RingQueue<std::shared_ptr<const tervalo::VioOutput>>;
using MapperQueue = RingQueue<std::shared_ptr<MapperOutputTask>>;

class OutputProcessorImpl : public OutputProcessor {
public:
    OutputProcessorImpl(int vioCapacity, int mapperCapacity, bool overwrite, bool separateThreads,
                        bool threaded, bool polling)
        : vioQueue(vioCapacity, overwrite), mapperQueue(mapperCapacity, overwrite),
          separateThreads(separateThreads), threaded(threaded), polling(polling) {
        if (!threaded) return;
        try {
            // When polling, only the mapper queue gets a thread, because the pollers empty the VIO
            // queue themselves. Otherwise there is one thread per queue, or a single one for both.
            if (polling || separateThreads) {
                mapperThread = std::thread([this] { mapperLoop(); });
                if (!polling) vioThread = std::thread([this] { vioLoop(); });
            } else {
                vioThread = std::thread([this] { allLoop(); });
            }
        } catch (...) {
            // Starting the second thread can fail while the first is running. The destructor does
            // not run for an object whose constructor throws, and destroying a joinable
            // std::thread ends the process, so the join has to happen here.
            stopAndJoin();
            throw;
        }
    }

    ~OutputProcessorImpl() override { stopAndJoin(); }

    void addVioOutput(std::shared_ptr<const tervalo::VioOutput> output) override {
        // Comes before the callback is read: once started is set under the mutex, the setters
        // throw and the callback can no longer change. Even an empty output counts as a start.
        CallScope scope(*this, true);
        // An empty element would read as the end of the queue.
        if (!output) return;
        if (polling) {
            // A true result means that an unread output was displaced. With capacity 1 every push
            // onto an unread output does so, and no warning is given for it.
            if (vioQueue.push(std::move(output)) && vioQueue.getCapacity() >= 2) {
                util::warn("Discarding output! You are not reading outputs fast enough. (polling)");
            }
            return;
        }
        if (!outputCallback) return;
        if (!threaded) {
            // Runs on the producer's thread, so an exception from the callback reaches the
            // producer, unlike one caught in deliver.
            outputCallback(std::move(output));
            return;
        }
        if (vioQueue.push(std::move(output)) && vioQueue.getCapacity() >= 2) {
            util::warn("Discarding output! You are not reading outputs fast enough. (callback)");
        }
        // The shared thread sleeps on wake rather than on the queue's own condition variable, so
        // the notification inside push does not reach it.
        if (!separateThreads) wakeAllOutput();
    }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        CallScope scope(*this, true);
        if (!task) return;
        // Without a callback the task is released on return, before it takes up a slot.
        if (!mapperCallback) return;
        if (!threaded) {
            mapperCallback(task->output);
            return;
        }
        if (mapperQueue.push(std::move(task))) {
            util::warn("Discarding mapper output! You are not reading outputs fast enough.");
        }
        if (!separateThreads) wakeAllOutput();
    }

    void setOutputCallback(const OutputCallback &callback) override {
        // The same mutex under which CallScope sets started, so a callback is either in place
        // before the first add call or rejected. Setting it again before that replaces the earlier
        // one.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (started) util::throwError("Output callback must be set before any processing.");
        if (polling) util::throwError("Output callback not supported with '-pollVioOutputs'");
        outputCallback = callback;
    }

    void setMapperCallback(const MapperCallback &callback) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (started) util::throwError("Mapper callback must be set before any processing.");
        mapperCallback = callback;
    }

    bool hasMapperCallback() const override {
        std::lock_guard<std::mutex> lock(stateMutex);
        return static_cast<bool>(mapperCallback);
    }

    bool hasOutput() override {
        CallScope scope(*this, false);
        return vioQueue.hasElement();
    }

    std::shared_ptr<const tervalo::VioOutput> getOutput() override {
        CallScope scope(*this, false);
        return vioQueue.tryPop();
    }

    std::shared_ptr<const tervalo::VioOutput> waitForOutput() override {
        // The call stays counted while it waits. Destruction stops the queue before it waits for
        // the count, so this wait ends and the count can reach zero.
        CallScope scope(*this, false);
        return vioQueue.popUnlessStopped();
    }

    // Cannot be undone. Outputs added later are refused by the queue without a warning, since push
    // reports a refusal as no discard.
    void stopPolling() override {
        if (polling) vioQueue.stop();
    }

private:
    // Counts the call, so that destruction waits for the producers and
    // pollers that it woke, and for an output marks the processor started
    // (callbacks are fixed from then on, so the add operations and the
    // delivery threads read them without a lock).
    class CallScope {
    public:
        CallScope(OutputProcessorImpl &processor, bool starts) : processor(processor) {
            std::lock_guard<std::mutex> lock(processor.stateMutex);
            if (starts) processor.started = true;
            ++processor.activeCalls;
        }
        ~CallScope() {
            std::lock_guard<std::mutex> lock(processor.stateMutex);
            // Notifies with the lock still held: the destructor cannot get past its wait until
            // this lock is released, so callsDone still exists when it is used.
            if (--processor.activeCalls == 0) processor.callsDone.notify_all();
        }
        // A copy would lower the count a second time and let destruction go ahead under a running
        // call.
        CallScope(const CallScope &) = delete;
        CallScope &operator=(const CallScope &) = delete;

    private:
        OutputProcessorImpl &processor;
    };

    void wakeAllOutput() {
        // The lock closes a gap: allLoop checks the queues and goes to sleep under wakeMutex, so
        // without it a notification could fall between the check and the sleep and be lost.
        std::lock_guard<std::mutex> lock(wakeMutex);
        wake.notify_all();
    }

    void deliver(std::shared_ptr<const tervalo::VioOutput> output) {
        if (!outputCallback) return;
        // A throwing callback must not take the process down with the thread.
        try {
            outputCallback(std::move(output));
        } catch (const std::exception &e) {
            util::warn("Output callback failed: %s", e.what());
        } catch (...) {
            util::warn("Output callback failed.");
        }
    }

    void deliver(std::shared_ptr<MapperOutputTask> task) {
        if (!mapperCallback) return;
        try {
            mapperCallback(task->output);
        } catch (const std::exception &e) {
            util::warn("Mapper callback failed: %s", e.what());
        } catch (...) {
            util::warn("Mapper callback failed.");
        }
        // The task's completion action runs here when this was its last holder.
    }

    void vioLoop() {
        util::setThreadName("vioOutput");
        while (auto output = vioQueue.popDraining()) deliver(std::move(output));
    }

    // Also runs in polling mode, whatever separateThreads says. It ends when popDraining returns
    // empty, so tasks queued before the stop are still delivered.
    void mapperLoop() {
        util::setThreadName("mapperOutput");
        while (auto task = mapperQueue.popDraining()) deliver(std::move(task));
    }

    // One VIO output, then one mapper output per pass, until both queues are
    // stopped and drained.
    void allLoop() {
        util::setThreadName("allOutput");
        bool vioActive = true;
        bool mapperActive = true;
        while (vioActive || mapperActive) {
            {
                std::unique_lock<std::mutex> lock(wakeMutex);
                // A finished queue is left out of the condition, because a stopped queue always
                // reports ready and would keep the loop spinning while the other one is still in
                // use.
                wake.wait(lock, [&] {
                    return (vioActive && vioQueue.readyOrStopped()) ||
                           (mapperActive && mapperQueue.readyOrStopped());
                });
            }
            // Asked again because the wake-up may have been for the other queue, and popDraining
            // would then block. Delivery runs outside wakeMutex, so producers can go on. With
            // outputs V1, V2, V3 and task M1 queued, the order is V1, M1, V2, V3.
            if (vioActive && vioQueue.readyOrStopped()) {
                if (auto output = vioQueue.popDraining()) {
                    deliver(std::move(output));
                } else {
                    vioActive = false;
                }
            }
            if (mapperActive && mapperQueue.readyOrStopped()) {
                if (auto task = mapperQueue.popDraining()) {
                    deliver(std::move(task));
                } else {
                    mapperActive = false;
                }
            }
        }
    }

    void stopAndJoin() {
        {
            // The queue mutexes are taken inside wakeMutex, here and in allLoop. Code that holds a
            // queue's mutex must therefore not take wakeMutex, or the two could deadlock.
            std::lock_guard<std::mutex> lock(wakeMutex);
            vioQueue.stop();
            mapperQueue.stop();
            wake.notify_all();
        }
        {
            // Callers woken by the stop still use the mutexes and queues on their way out, so the
            // members must outlive them.
            std::unique_lock<std::mutex> lock(stateMutex);
            callsDone.wait(lock, [this] { return activeCalls == 0; });
        }
        // A thread that was never started is not joinable and is skipped, so this works for every
        // mode and for a half-finished constructor.
        if (vioThread.joinable()) vioThread.join();
        if (mapperThread.joinable()) mapperThread.join();
    }

    VioQueue vioQueue;
    MapperQueue mapperQueue;
    const bool separateThreads;
    const bool threaded;
    const bool polling;

    mutable std::mutex stateMutex;  // started, activeCalls, and the callbacks while set
    std::condition_variable callsDone;
    // Never goes back to false.
    bool started = false;
    int activeCalls = 0;
    OutputCallback outputCallback;
    MapperCallback mapperCallback;

    std::mutex wakeMutex;  // wakes "allOutput"
    std::condition_variable wake;
    // Last: started once everything they read exists.
    std::thread vioThread;  // "vioOutput" or "allOutput"
    std::thread mapperThread;
};

} // namespace

std::unique_ptr<OutputProcessor> OutputProcessor::create(int vioCapacity, int mapperCapacity,
                                                         bool overwrite, bool separateThreads,
                                                         bool threaded, bool polling) {
    // A capacity of 0 would make the ring's index steps divide by zero, so it is rejected before a
    // queue or thread exists.
    if (vioCapacity < 1 || mapperCapacity < 1) {
        throw std::invalid_argument("Output queue sizes must be at least 1, got " +
                                    std::to_string(vioCapacity) + " and " +
                                    std::to_string(mapperCapacity) + ".");
    }
    return std::make_unique<OutputProcessorImpl>(vioCapacity, mapperCapacity, overwrite,
                                                 separateThreads, threaded, polling);
}

} // namespace api
