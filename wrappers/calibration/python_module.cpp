#include "wrappers/calibration/python_module.hpp"

namespace tervalo::calibration {

void bindPythonModule(pybind11::module_ &module) {
    // The submodule exists so that tervalo.calibration can be imported; the
    // tool's run, arguments and helpers are added with the tool itself.
    module.def_submodule("calibration");
}

} // namespace tervalo::calibration
