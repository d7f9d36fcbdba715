// Python class Pipeline of the submodule `depthai`: builds the DepthAI
// device graph on a depthai.Pipeline object, exposes the node objects, the
// hooks, the IMU-to-camera matrix and the generated VIO configuration, and
// starts sessions. Every call runs with the Python lock held.

#include <memory>
#include <utility>

#include "tervalo/mapping.hpp"
#include "wrappers/oak/python/depthai_bindings.hpp"
#include "wrappers/oak/python/python_callback.hpp"
#include "wrappers/oak/src/pipeline.hpp"

namespace tervalo::python {
namespace {

using daiPlugin::Configuration;
using daiPlugin::Pipeline;
using PythonMapperCallback = std::function<void(std::shared_ptr<mapping::MapperOutput>)>;

// The Python callable behind a native mapper callback; a raising callable
// is reported and mapping goes on.
Pipeline::MapperCallback nativeMapperCallback(const PythonMapperCallback &callback) {
    // pybind11 turns None into an empty std::function. It is passed on as an empty native
    // callback, not as a wrapper around nothing, which would throw bad_function_call and print a
    // report for each mapper output.
    if (!callback) return {};
    // The lambda holds its own copy of the callable, because it is called long after the
    // constructor's argument is gone. The const cast is there because Python knows MapperOutput by
    // a holder of the non-const type; the pointer still shares ownership, so Python may keep an
    // output after the callback returns.
    return [callback](std::shared_ptr<const mapping::MapperOutput> output) {
        callGuarded("tervalo mapper callback", [&] {
            callback(std::const_pointer_cast<mapping::MapperOutput>(output));
        });
    };
}

// Node is deduced from the member pointer, so one template serves every handle type that has the
// fields `node` and `valid`. The accessors store the member pointer by value and apply it to
// whichever Pipeline Python passes in; they hold no reference to a particular pipeline.
template <typename Node>
void nodeProperty(py::class_<Pipeline> &pipeline, const char *name, Node Pipeline::*member,
                  const char *doc = nullptr) {
    const auto get = [member](const Pipeline &p) -> py::object {
        const Node &node = p.*member;
        // `valid` decides here, not the stored object: a handle that was never filled reads as
        // None in Python, so scripts can test for a node without catching an exception.
        return node.valid ? node.node : py::none();
    };
    // The graph is not changed: only the handle is replaced.
    const auto set = [member](Pipeline &p, py::object node) {
        (p.*member).node = std::move(node);
        (p.*member).valid = true;
    };
    // The xout properties are registered without a text and take the second branch, which leaves
    // their Python doc string unset.
    if (doc) {
        pipeline.def_property(name, get, set, doc);
    } else {
        pipeline.def_property(name, get, set);
    }
}

} // namespace

// The signatures use Configuration and Session only when a call is made, so those classes may be
// registered before or after this one, as long as it happens before Python builds the first
// pipeline.
void bindPipeline(py::module_ &depthai) {
    // No holder is named, so pybind11 uses std::unique_ptr. This is why the factories below return
    // std::make_unique results, and why the Python object is the sole owner of its pipeline.
    py::class_<Pipeline> pipeline(
        depthai, "Pipeline",
        "Tervalo pipeline for Depth AI API. It is recommended to build this using the "
        "constructors provided, but it is also possible to replace or configure all parts "
        "manually. The class properties correspond to Depth AI objects created by the "
        "Tervalo SDK and it is possbile to share them, e.g., by creating new output links from "
        "them, but modifying their settings (e.g., changing camera FPS), might affect VIO "
        "performance.");
    // pybind11 tries the constructors in the order of registration. Pipeline(graph) stops at the
    // first. Pipeline(graph, useColor=True) fails there, since that overload takes no keywords,
    // fails the next two for want of a positional configuration, and ends at the kwargs overload,
    // which therefore comes last.
    pipeline.def(py::init<py::object>())
        .def(py::init<py::object, const Configuration &>(),
             "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`")
        .def(py::init([](py::object graph, const Configuration &configuration,
                         const PythonMapperCallback &callback) {
                 return std::make_unique<Pipeline>(std::move(graph), configuration,
                                                   nativeMapperCallback(callback));
             }),
             "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a "
             "mapper callback function")
        .def(py::init([](py::object graph, const py::kwargs &kwargs) {
                 // The configuration belongs to this factory and is freed when it returns. The
                 // Pipeline constructor gets it by reference, so it must take what it needs during
                 // construction and keep no reference to it.
                 const std::unique_ptr<Configuration> configuration =
                     configurationFromKwargs(kwargs);
                 return std::make_unique<Pipeline>(std::move(graph), *configuration);
             }),
             "Initialize with a ``depthai.Pipeline`` and custom kwargs (see "
             ":class:`.Configuration`)")
        .def(
            "startSession",
            [](Pipeline &p, py::object device) {
                // The session is cast first because closeAtExit needs the Python object: the exit
                // list refers to that object and calls its `close` method by name.
                py::object session = py::cast(p.startSession(std::move(device)));
                // The exit list holds weak references, so this does not prolong the session's
                // life. A session that Python drops earlier leaves the list by itself, and one
                // that is still there at exit gets closed.
                closeAtExit(session);
                return session;
            },
            "Start a VIO session. The argument must be a ``depthai.Device``")
        .def_property_readonly(
            "hooks", [](Pipeline &p) -> daiPlugin::Hooks & { return p.hooks; },
            py::return_value_policy::reference_internal,
            "Hooks to access raw data received from DepthAI such as IMU, tracked features and "
            "depth frames")
        .def_readwrite("imuToCameraLeft", &Pipeline::imuToCameraLeft,
                       "IMU to left camera extrinsic matrix")
        .def_readwrite("tervaloConfigurationYAML", &Pipeline::tervaloConfigurationYAML,
                       "SDK internal override parameters (do not touch)");
    nodeProperty(pipeline, "imu", &Pipeline::imu, "DepthAI IMU node");
    nodeProperty(pipeline, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
    nodeProperty(pipeline, "monoRight", &Pipeline::monoRight,
                 "DepthAI right monocular camera node");
    nodeProperty(pipeline, "monoPrimary", &Pipeline::monoPrimary,
                 "DepthAI primary monocular camera node");
    nodeProperty(pipeline, "monoSecondary", &Pipeline::monoSecondary,
                 "DepthAI secondary monocular camera node");
    nodeProperty(pipeline, "colorLeft", &Pipeline::colorLeft,
                 "DepthAI left color stereo camera node");
    nodeProperty(pipeline, "colorRight", &Pipeline::colorRight,
                 "DepthAI right color stereo camera node");
    nodeProperty(pipeline, "colorPrimary", &Pipeline::colorPrimary,
                 "DepthAI primary color stereo camera node");
    nodeProperty(pipeline, "colorSecondary", &Pipeline::colorSecondary,
                 "DepthAI secondary color stereo camera node");
    nodeProperty(pipeline, "color", &Pipeline::color,
                 "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
                 ":class:`.Configuration`).");
    nodeProperty(pipeline, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
    nodeProperty(pipeline, "featureTracker", &Pipeline::featureTracker,
                 "DepthAI feature tracker node");
    nodeProperty(pipeline, "xoutImu", &Pipeline::xoutImu);
    nodeProperty(pipeline, "xoutLeft", &Pipeline::xoutLeft);
    nodeProperty(pipeline, "xoutRight", &Pipeline::xoutRight);
    nodeProperty(pipeline, "xoutFeatures", &Pipeline::xoutFeatures);
    nodeProperty(pipeline, "xoutDepth", &Pipeline::xoutDepth);
}

} // namespace tervalo::python
