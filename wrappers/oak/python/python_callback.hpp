#ifndef TERVALO_WRAPPERS_PYTHON_PYTHON_CALLBACK_HPP
#define TERVALO_WRAPPERS_PYTHON_PYTHON_CALLBACK_HPP

// Calls into Python callables from native threads. The callables arrive as
// std::function objects made by pybind11 from the Python object: calling one
// takes the Python lock on the calling thread, and copying or destroying one
// takes the lock too, so they may be kept and dropped by native code on any
// thread. What is added here keeps a failing callable from ending the native
// thread that called it. Callable from any thread, with or without the lock.

#include <cxxabi.h>

#include <cstdio>
#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

namespace tervalo::python {

// Runs `call` (which enters Python) and absorbs what it throws: a Python
// exception is printed with its traceback through the interpreter's
// unraisable-exception hook, except KeyboardInterrupt, which is raised again
// as a pending interrupt so that the next signal check of the main thread
// sees it; a native exception is printed on standard error. `context` names
// the callback in the report.
template <typename Call>
void callGuarded(const char *context, Call &&call) {
    try {
        std::forward<Call>(call)();
    } catch (pybind11::error_already_set &error) {
        pybind11::gil_scoped_acquire lock;
        if (error.matches(PyExc_KeyboardInterrupt)) {
            PyErr_SetInterrupt();
        } else {
            error.discard_as_unraisable(context);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Tervalo ERROR: %s: %s\n", context, error.what());
    } catch (abi::__forced_unwind &) {
        // A thread that the interpreter ends at shutdown must unwind.
        throw;
    } catch (...) {
        std::fprintf(stderr, "Tervalo ERROR: %s: unknown exception\n", context);
    }
}

} // namespace tervalo::python

#endif
