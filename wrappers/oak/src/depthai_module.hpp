#ifndef TERVALO_WRAPPERS_OAK_DEPTHAI_MODULE_HPP
#define TERVALO_WRAPPERS_OAK_DEPTHAI_MODULE_HPP

// Access to the host's depthai Python module: the plugin reaches it only
// through attribute lookups and calls, so it runs against any module that
// offers the operations it uses. Callers hold the Python lock; errors
// raised by the module propagate unchanged (pybind11::error_already_set).

#include <string>

#include <pybind11/pybind11.h>

namespace tervalo::daiPlugin {

// The attribute at a dotted path below the module, for example
// "CameraBoardSocket.CAM_A" or "node.Script".
pybind11::object depthaiMember(const std::string &dottedPath);

// A Python duration (datetime.timedelta or alike) in seconds.
double totalSeconds(const pybind11::handle &duration);

} // namespace tervalo::daiPlugin

#endif
