#ifndef TERVALO_UTIL_PROCESSOR_HPP
#define TERVALO_UTIL_PROCESSOR_HPP

// Task executor: runs submitted tasks on a fixed set of worker threads in
// submission order and hands back a completion handle per task.
// The creator owns the executor; `submit` may be called from any thread, also
// from inside a task. Destroying the executor runs every task already queued,
// and the tasks that those submit, then stops and joins the workers (owners
// write data through it, so queued work must not be lost). Any other task
// submitted once the tear-down began is not run: its future fails at once.
// Futures may be waited on from any thread.

#include <functional>
#include <memory>

namespace util {

// Completion handle of one submitted task. Copies share the completion state.
class Future {
public:
    class State {
    public:
        virtual ~State() = default;
        // Blocks until the task has run; rethrows the exception the task threw.
        virtual void wait() = 0;
    };

    Future() = default;
    explicit Future(std::shared_ptr<State> state) : state(std::move(state)) {}

    // Blocks until the task has run. When the task threw, the exception is
    // rethrown here (to every waiter, every time). A handle without a state
    // throws std::future_error.
    void wait() const;
    // Same as `wait`: the task has no result value.
    void get() const { wait(); }
    bool valid() const { return state != nullptr; }

private:
    std::shared_ptr<State> state;
};

class Processor {
public:
    // Starts `threadCount` workers; a count below 1 throws std::invalid_argument.
    static std::unique_ptr<Processor> create(int threadCount);

    virtual ~Processor() = default;
    // Queues a copy of the task. An exception thrown by the task completes its
    // future with that exception instead of escaping the worker.
    virtual Future submit(const std::function<void()> &task) = 0;
};

} // namespace util

#endif
