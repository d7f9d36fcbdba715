#ifndef TERVALO_WRAPPERS_PYTHON_REPLAY_HOLDER_HPP
#define TERVALO_WRAPPERS_PYTHON_REPLAY_HOLDER_HPP

// The owner that Python objects of the class Replay hold. A native replay
// closes and joins its threads when destroyed, and those threads may be
// waiting for the Python lock to run a callback: the last owner, when it
// holds the lock, gives it up while the replay is destroyed.

#include <memory>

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

inline std::shared_ptr<Replay> shareReplay(std::unique_ptr<Replay> replay) {
    return std::shared_ptr<Replay>(replay.release(), ReplayDeleter());
}

} // namespace tervalo::python

#endif
