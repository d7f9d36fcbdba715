#ifndef TERVALO_WRAPPERS_CALIBRATION_PYTHON_MODULE_HPP
#define TERVALO_WRAPPERS_CALIBRATION_PYTHON_MODULE_HPP

// The calibration tool's Python face: creates the submodule `calibration`
// of the given module and fills it. Called once by the module definition,
// with the Python lock held.

#include <pybind11/pybind11.h>

namespace tervalo::calibration {

void bindPythonModule(pybind11::module_ &module);

} // namespace tervalo::calibration

#endif
