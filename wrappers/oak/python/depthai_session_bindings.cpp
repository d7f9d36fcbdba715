// Python class Session of the submodule `depthai`: a live VIO session on a
// DepthAI device, made by Pipeline.startSession. Each method forwards to the
// native session, which releases the Python lock itself where it blocks
// (waitForOutput, close). Sessions still open at interpreter exit are
// closed then, before the runtime stops serving their worker threads.

#include <memory>

#include "tervalo/vio_output.hpp"
#include "wrappers/oak/python/depthai_bindings.hpp"
#include "wrappers/oak/src/session.hpp"

namespace tervalo::python {
namespace {

using daiPlugin::Session;

py::object output(std::shared_ptr<const VioOutput> output) {
    if (!output) return py::none();
    return py::cast(std::const_pointer_cast<VioOutput>(std::move(output)));
}

// Weak references to the sessions handed to Python. Never destroyed: it
// must stay usable until the interpreter's last atexit call.
py::object &openSessions() {
    static py::object *sessions = new py::object(py::module_::import("weakref").attr("WeakSet")());
    return *sessions;
}

void closeOpenSessions() {
    for (const py::handle session : py::list(openSessions())) {
        try {
            session.attr("close")();
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable("tervalo DepthAI session closed at exit");
        }
    }
}

} // namespace

void closeAtExit(const py::object &session) { openSessions().attr("add")(session); }

void bindSession(py::module_ &depthai) {
    openSessions();
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeOpenSessions));

    py::class_<Session>(depthai, "Session",
                        "VIO session. Should be created via "
                        ":func:`tervalo.depthai.Pipeline.startSession`")
        .def("hasOutput", &Session::hasOutput, "Check if there is new output available")
        .def("work", &Session::work, "DEPRECATED")
        .def(
            "getOutput", [](Session &s) { return output(s.getOutput()); },
            "Removes the first unread output from an internal queue and returns it")
        .def(
            "waitForOutput", [](Session &s) { return output(s.waitForOutput()); },
            "Waits until there is new output available and returns it")
        .def("addTrigger", &Session::addTrigger,
             "Add an external trigger input. Causes additional output corresponding to a "
             "certain timestamp to be generated. ")
        .def("addAbsolutePose", &Session::addAbsolutePose,
             "Add external pose information.VIO will correct its estimates to match the pose.")
        .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
        .def("getRgbCameraPose", &Session::getRgbCameraPose,
             "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain "
             ":class:`.VioOutput`. ")
        .def("close", &Session::close,
             "Close VIO session and free resources. Also consider using the ``with`` statement")
        .def("__enter__", [](const py::object &self) { return self; })
        .def("__exit__",
             [](Session &s, const py::object &, const py::object &, const py::object &) {
                 s.close();
             });
}

} // namespace tervalo::python
