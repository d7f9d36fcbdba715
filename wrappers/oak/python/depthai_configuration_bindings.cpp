// Python class Configuration of the submodule `depthai` (the DepthAI
// plugin's settings record) and the string containers that two of its
// fields use, which belong to the top-level module. Each Python object owns
// its record; the list and map fields are read as views into it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/python/depthai_bindings.hpp"
#include "wrappers/oak/src/configuration.hpp"

namespace tervalo::python {
namespace {

using daiPlugin::Configuration;
using StringVector = std::vector<std::string>;
using StringStringMap = std::map<std::string, std::string>;

// The plain fields, in registration order: the keys of asDict.
const char *const PLAIN_FIELDS[] = {
    "useStereo", "useSlam", "lowLatency", "useGrayDepth", "mapSavePath", "mapLoadPath",
    "useVioAutoExposure", "aprilTagPath", "useFeatureTracker", "fastVio", "forceRectified",
    "forceUnrectified", "useColor", "useColorStereoCameras", "useEncodedVideo",
    "meshRectification", "depthScaleCorrection", "extendedDisparity", "fastImu",
    "useReaderThread", "imuFrequencyHz", "accFrequencyHz", "gyroFrequencyHz",
    "keyframeCandidateEveryNthFrame", "ensureSufficientUsbSpeed", "silenceUsbWarnings",
    "monoQueueSize", "depthQueueSize", "imuQueueSize", "inputResolution", "recordingFolder",
    "recordingOnly", "disableCameras"};

// The Python names given here must match PLAIN_FIELDS, because asDict looks the fields up by those
// strings. A field bound here but not listed there is silently left out of the dictionary, while a
// listed name without a binding makes asDict raise AttributeError. Assignment goes through
// pybind11's conversion to the member's type, so an unsuitable value raises TypeError and leaves
// the field as it was.
void bindPlainFields(py::class_<Configuration> &c) {
    c.def_readwrite("useStereo", &Configuration::useStereo,
                    "Use stereo vision. Set to false for monocular mode (i.e., using one camera "
                    "only).")
        .def_readwrite("useSlam", &Configuration::useSlam, "Enable the SLAM module")
        .def_readwrite("lowLatency", &Configuration::lowLatency,
                       "When enabled, outputs pose at very low latency on every IMU sample "
                       "instead of camera frame")
        .def_readwrite("useGrayDepth", &Configuration::useGrayDepth,
                       "Use one gray frame and depth for tracking")
        .def_readwrite("mapSavePath", &Configuration::mapSavePath,
                       "SLAM map is serialized to this path. Supported outputs types: .ply, .csv "
                       "and .pcd (point cloud), and .bin (Tervalo SLAM map). NOTE: requires "
                       "useSlam=true.")
        .def_readwrite("mapLoadPath", &Configuration::mapLoadPath,
                       "Load existing SLAM map (.bin format required), enables relocalizatin "
                       "mode. NOTE: requires useSlam=true.")
        .def_readwrite("useVioAutoExposure", &Configuration::useVioAutoExposure,
                       "Enable Tervalo auto exposure which optimizes exposure parameters for VIO "
                       "performance (BETA)")
        .def_readwrite("aprilTagPath", &Configuration::aprilTagPath,
                       "Path to .json file with AprilTag information. AprilTag detection is "
                       "enabled when not empty. For the file format see: the AprilTag "
                       "definition JSON of the SLAM map files. Note: sets useSlam=true")
        .def_readwrite("useFeatureTracker", &Configuration::useFeatureTracker,
                       "Use Movidius VPU-accelelerated feature tracking")
        .def_readwrite("fastVio", &Configuration::fastVio, "Use more light-weight VIO settings")
        .def_readwrite("forceRectified", &Configuration::forceRectified)
        .def_readwrite("forceUnrectified", &Configuration::forceUnrectified)
        .def_readwrite("useColor", &Configuration::useColor,
                       "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.")
        .def_readwrite("useColorStereoCameras", &Configuration::useColorStereoCameras,
                       "When device has stereo color cameras")
        .def_readwrite("useEncodedVideo", &Configuration::useEncodedVideo,
                       "Encode stereo camera video on the OAK-D device, cannot be used for live "
                       "tracking")
        .def_readwrite("meshRectification", &Configuration::meshRectification, "DEPRECATED")
        .def_readwrite("depthScaleCorrection", &Configuration::depthScaleCorrection,
                       "DEPRECATED")
        .def_readwrite("extendedDisparity", &Configuration::extendedDisparity,
                       "Use DepthAI extended disparity mode")
        .def_readwrite("fastImu", &Configuration::fastImu)
        .def_readwrite("useReaderThread", &Configuration::useReaderThread, "DEPRECATED")
        .def_readwrite("imuFrequencyHz", &Configuration::imuFrequencyHz,
                       "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead")
        .def_readwrite("accFrequencyHz", &Configuration::accFrequencyHz)
        .def_readwrite("gyroFrequencyHz", &Configuration::gyroFrequencyHz)
        .def_readwrite("keyframeCandidateEveryNthFrame",
                       &Configuration::keyframeCandidateEveryNthFrame,
                       "When ``useSlam = True``, ``useFeatureTracker = True`` and "
                       "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured "
                       "every N frames for SLAM.")
        .def_readwrite("ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed)
        .def_readwrite("silenceUsbWarnings", &Configuration::silenceUsbWarnings)
        .def_readwrite("monoQueueSize", &Configuration::monoQueueSize)
        .def_readwrite("depthQueueSize", &Configuration::depthQueueSize)
        .def_readwrite("imuQueueSize", &Configuration::imuQueueSize)
        .def_readwrite("inputResolution", &Configuration::inputResolution)
        .def_readwrite("recordingFolder", &Configuration::recordingFolder)
        .def_readwrite("recordingOnly", &Configuration::recordingOnly,
                       "Disables VIO and only records session when recordingFolder is set.")
        .def_readwrite("disableCameras", &Configuration::disableCameras,
                       "Disables cameras + VIO, only useful for recording.");
}

// One entry per item, in the dict's order: the key as text (str, bytes or
// bytearray; another key fails with the cast error), the value as the text
// of its str().
StringStringMap mapFromDict(const py::dict &items) {
    StringStringMap map;
    for (const auto &item : items) {
        // Values need not be strings: 3 becomes "3", True becomes "True" and None becomes "None".
        // Keys that give the same text, such as "a" and b"a", share one entry, and the later one
        // in the dict wins.
        map[item.first.cast<std::string>()] = py::str(item.second).cast<std::string>();
    }
    return map;
}

} // namespace

// Registers the containers at the top level and the record in the submodule. The declarations in
// bindings.hpp make the containers opaque, so they need Python classes of their own; without them
// the fields of those types could not be read or assigned.
void bindConfiguration(py::module_ &module, py::module_ &depthai) {
    // The containers first, so that the signatures of the fields name them.
    py::bind_vector<StringVector>(module, "StringVector");
    // Lets a plain list or tuple be assigned where a StringVector is expected. A str is iterable
    // too, so "ab" would become the two entries "a" and "b"; a single set has to be given as
    // ["ab"].
    py::implicitly_convertible<py::iterable, StringVector>();
    // bind_map supplies no constructor from a dict, so one is added; the implicit conversion below
    // depends on it.
    py::bind_map<StringStringMap>(module, "StringStringMap").def(py::init(&mapFromDict));
    py::implicitly_convertible<py::dict, StringStringMap>();

    // No holder is named, so pybind11 uses std::unique_ptr, the type that configurationFromKwargs
    // returns.
    py::class_<Configuration> configuration(depthai, "Configuration",
                                            "Plugin and Tervalo VIO SDK configuration variables.");
    // Overloads are tried in registration order: a call without arguments ends here, and one with
    // keywords falls through to the kwargs constructor registered further down.
    configuration.def(py::init<>());
    bindPlainFields(configuration);

    configuration.def_property(
        "imuToGnss",
        [](const Configuration &c) -> py::object {
            // A null pointer means that no offset has been set.
            if (!c.imuToGnss) return py::none();
            // Hands out a copy, so writing to a component of the result leaves the record
            // unchanged; assign a whole vector instead.
            return py::cast(*c.imuToGnss);
        },
        [](Configuration &c, const Vector3d &offset) {
            // Replaces the pointer instead of writing through it, so anything else that shares the
            // old offset keeps its value. The parameter is a reference, so None is refused.
            c.imuToGnss = std::make_shared<Vector3d>(offset);
        },
        ":class:`.Vector3d`: (Optional) When using GNSS, translation offset from IMU to GNSS "
        "position/antenna");
    // Views into the record: changes through them change the record.
    configuration.def_property(
        "parameterSets", [](Configuration &c) -> StringVector & { return c.parameterSets; },
        [](Configuration &c, const StringVector &sets) { c.parameterSets = sets; },
        "Parameter sets used, use append unless you really know what you are doing");
    // The getter returns a reference, which def_property exposes with the reference_internal
    // policy: the view keeps its Configuration alive. Returning by value would make
    // c.internalParameters["k"] = "v" change a temporary copy and lose the entry.
    configuration.def_property(
        "internalParameters",
        [](Configuration &c) -> StringStringMap & { return c.internalParameters; },
        [](Configuration &c, const StringStringMap &parameters) {
            // Assigns into the existing map, so a view fetched earlier shows the new contents.
            c.internalParameters = parameters;
        },
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for "
        "unsanitized user input");
    configuration
        .def("update", &updateAttributes,
             "Update the contents of this object with kwargs corresponding to a subset of the "
             "member names")
        .def(py::init([](const py::kwargs &kwargs) { return configurationFromKwargs(kwargs); }))
        .def(
            "asDict",
            [](const py::object &self) {
                py::dict dict;
                // Reads through the Python attributes, so the values have the same types as direct
                // access gives. The fields outside the list, imuToGnss, parameterSets and
                // internalParameters, do not appear, so a configuration rebuilt from this
                // dictionary lacks them.
                for (const char *name : PLAIN_FIELDS) dict[name] = self.attr(name);
                return dict;
            },
            "Dictionary representation of this configuration.");
}

// Not atomic: if the second of three arguments fails, the first stays assigned and the third is
// never tried. An unknown name raises AttributeError, because the class has no dynamic attributes,
// so a misspelt option cannot pass unnoticed.
void updateAttributes(const py::object &self, const py::kwargs &kwargs) {
    for (const auto &item : kwargs) py::setattr(self, py::str(item.first), item.second);
}

std::unique_ptr<Configuration> configurationFromKwargs(const py::kwargs &kwargs) {
    // The unique_ptr owns the record throughout, so an error raised by the update frees it on the
    // way out.
    auto configuration = std::make_unique<Configuration>();
    // Updated through a Python view that does not own the record, so that
    // the fields' own conversions and errors apply.
    const py::object view = py::cast(configuration.get(), py::return_value_policy::reference);
    // Calls the bound method, so constructor keywords and a later update() follow the same path:
    // useSlam=True ends up as one setattr on the view.
    view.attr("update")(**kwargs);
    // Ownership moves to the Python object under construction; the view is local and must not be
    // kept beyond this call.
    return configuration;
}

} // namespace tervalo::python
