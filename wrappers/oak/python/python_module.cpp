// The module definition of tervalo_native: every enumeration, class,
// container and submodule, registered in a fixed order under the package
// name "tervalo". Runs once, at import, with the Python lock held.

#include <pybind11/pybind11.h>

#include "tervalo/bitmap.hpp"
#include "tervalo/gnss_vio_output.hpp"
#include "tervalo/vio_output.hpp"
#include "wrappers/calibration/python_module.hpp"
#include "wrappers/oak/python/bindings.hpp"

namespace tervalo::python {
namespace {

// Not arithmetic and not exported: values are reached through their
// enumeration only (TrackingStatus.INIT).
void bindEnumerations(py::module_ &module) {
    py::enum_<TrackingStatus>(module, "TrackingStatus")
        .value("INIT", TrackingStatus::INIT)
        .value("TRACKING", TrackingStatus::TRACKING)
        .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);
    py::enum_<GnssVioOutputStatus>(module, "GnssVioOutputStatus")
        .value("VIO", GnssVioOutputStatus::VIO)
        .value("GNSS", GnssVioOutputStatus::GNSS)
        .value("VPS", GnssVioOutputStatus::VPS);
    // The other native formats have no Python member.
    py::enum_<ColorFormat>(module, "ColorFormat")
        .value("NONE", ColorFormat::NONE)
        .value("GRAY", ColorFormat::GRAY)
        .value("RGB", ColorFormat::RGB)
        .value("RGBA", ColorFormat::RGBA)
        .value("GRAY16", ColorFormat::GRAY16);
}

} // namespace
} // namespace tervalo::python

PYBIND11_MODULE(tervalo_native, module) {
    namespace tp = tervalo::python;
    // Classes take their __module__ and submodules their dotted names from
    // __name__: they present themselves under the package name.
    const pybind11::object importName = module.attr("__name__");
    module.attr("__name__") = "tervalo";

    tp::bindEnumerations(module);
    tp::bindValueTypes(module);
    tp::bindGnssOutputAndFeatures(module);
    tp::bindCameras(module);
    tp::bindVioOutput(module);
    tp::bindBitmapAndFrame(module);
    tp::bindReplay(module);

    pybind11::module_ mapping = module.def_submodule("mapping");
    tp::bindMapping(mapping);

    tervalo::calibration::bindPythonModule(module);

    pybind11::module_ depthai = module.def_submodule("depthai");
    tp::bindDepthAi(module, depthai);

    module.attr("__name__") = importName;
}
