// Python class Hooks of the submodule `depthai`: the six callables that a
// DepthAI session calls with raw device messages. Python code reaches a
// pipeline's own hooks through Pipeline.hooks and assigns callables before
// starting the session, which keeps copies.

#include <memory>

#include "wrappers/oak/python/depthai_bindings.hpp"

namespace tervalo::python {
namespace {

using daiPlugin::Hooks;

void hook(py::class_<Hooks, std::shared_ptr<Hooks>> &hooks, const char *name,
          py::object Hooks::*member, const char *doc) {
    hooks.def_property(
        name,
        [member, name](const Hooks &h) -> py::object {
            const py::object &callable = h.*member;
            if (!callable) throw py::type_error(std::string("the hook ") + name + " is not set");
            return callable;
        },
        [member](Hooks &h, py::object callable) { h.*member = std::move(callable); }, doc);
}

} // namespace

void bindHooks(py::module_ &depthai) {
    py::class_<Hooks, std::shared_ptr<Hooks>> hooks(depthai, "Hooks", "DepthAI data hooks");
    hook(hooks, "imu", &Hooks::imu, "DepthAI IMU data");
    hook(hooks, "monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images");
    hook(hooks, "monoSecondary", &Hooks::monoSecondary,
         "DepthAI secondary monocular camera images");
    hook(hooks, "depth", &Hooks::depth, "DepthAI depth images");
    hook(hooks, "color", &Hooks::color, "DepthAI color images");
    hook(hooks, "trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

} // namespace tervalo::python
