#ifndef TERVALO_WRAPPERS_PYTHON_DEPTHAI_BINDINGS_HPP
#define TERVALO_WRAPPERS_PYTHON_DEPTHAI_BINDINGS_HPP

// Registration steps of the submodule `depthai` (the DepthAI plugin's
// classes) and the keyword-argument helpers that its configuration and
// pipeline share. Registration runs once, at import, with the Python lock
// held; the helpers run on the calling Python thread with the lock held.

#include <memory>

#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/src/configuration.hpp"

namespace tervalo::python {

// Configuration, with StringVector and StringStringMap on the top level.
void bindConfiguration(py::module_ &module, py::module_ &depthai);
void bindHooks(py::module_ &depthai);
void bindPipeline(py::module_ &depthai);
void bindSession(py::module_ &depthai);

// Assigns each keyword argument to the attribute of that name, in order.
void updateAttributes(const py::object &self, const py::kwargs &kwargs);
// A default configuration updated from the keyword arguments; their errors
// (AttributeError, TypeError) propagate.
std::unique_ptr<daiPlugin::Configuration> configurationFromKwargs(const py::kwargs &kwargs);

// Keeps track of a session so that it is closed at interpreter exit if the
// caller has not closed it by then.
void closeAtExit(const py::object &session);

} // namespace tervalo::python

#endif
