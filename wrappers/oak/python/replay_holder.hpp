#ifndef TERVALO_WRAPPERS_PYTHON_REPLAY_HOLDER_HPP
#define TERVALO_WRAPPERS_PYTHON_REPLAY_HOLDER_HPP

// The owner that Python objects of the class Replay hold, and the closing of
// the replays that are still running when the interpreter exits. A native
// replay closes and joins its threads when destroyed, and those threads may
// be waiting for the Python lock to run a callback: the last owner, when it
// holds the lock, gives it up while the replay is destroyed. Each module
// that makes replays keeps its own list of them (guarded by a mutex) and
// registers closeLiveReplays with Python's atexit once, at import.

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>

#include "tervalo/replay.hpp"

namespace tervalo::python {

struct ReplayDeleter {
    void operator()(Replay *replay) const {
        if (PyGILState_Check()) {
            pybind11::gil_scoped_release release;
            delete replay;
        } else {
            delete replay;
        }
    }
};

struct LiveReplays {
    std::mutex mutex;
    std::vector<std::weak_ptr<Replay>> replays;

    static LiveReplays &instance() {
        static LiveReplays live;
        return live;
    }
};

inline std::shared_ptr<Replay> shareReplay(std::unique_ptr<Replay> replay) {
    std::shared_ptr<Replay> shared(replay.release(), ReplayDeleter());
    LiveReplays &live = LiveReplays::instance();
    std::lock_guard<std::mutex> lock(live.mutex);
    std::erase_if(live.replays, [](const std::weak_ptr<Replay> &r) { return r.expired(); });
    live.replays.push_back(shared);
    return shared;
}

// Closes every replay that Python still holds, with the Python lock released.
// Run at interpreter exit, before finalisation: a replay thread that called
// a Python callback during finalisation would be ended by the interpreter.
inline void closeLiveReplays() {
    std::vector<std::shared_ptr<Replay>> alive;
    {
        LiveReplays &live = LiveReplays::instance();
        std::lock_guard<std::mutex> lock(live.mutex);
        for (const std::weak_ptr<Replay> &replay : live.replays) {
            if (std::shared_ptr<Replay> r = replay.lock()) alive.push_back(std::move(r));
        }
    }
    pybind11::gil_scoped_release release;
    for (const std::shared_ptr<Replay> &replay : alive) {
        try {
            replay->close();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Tervalo ERROR: %s\n", error.what());
        }
    }
}

inline void closeLiveReplaysAtExit() {
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function(&closeLiveReplays));
}

} // namespace tervalo::python

#endif
