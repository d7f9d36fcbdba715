/*
 * Offers the calibration to Python: a caller's argument parser receives the tool's arguments, the
 * parsed namespace is turned into a native Args, and that Args is handed to the run. The calls
 * follow that order: define_args, the parser's own parsing, convert_args, then run. An argument's
 * name ties the steps together as parser flag, namespace attribute and Args attribute, so adding
 * or renaming one means changing defineArgs, convertArgs and the class binding alike. Defaults
 * come from a default-constructed Args, so the parser keeps no second copy of them.
 */
#include "wrappers/calibration/python_module.hpp"

#include <stdexcept>
#include <string>

#include "tervalo/calibration/args.hpp"
#include "tervalo/calibration/calibration_run.hpp"

namespace py = pybind11;

namespace tervalo::calibration {
namespace {

// Help texts of the arguments, also the docstrings of the Args attributes.
constexpr const char *HELP_DATASET_PATH = "Path to dataset";
// The model is registered as std::string, so addArgument appends no list remark and the text
// carries its own. The default named here is written by hand while the parser's comes from Args,
// so both change together. argparse expands % in help texts; a literal one would have to be
// doubled.
constexpr const char *HELP_CAM_MODEL =
    "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, "
    "pinhole-radtan8 (default), eucm, ds.Can be a comma-separated list for multi-cam "
    "calibration with different models.";
constexpr const char *HELP_PATTERN_TYPE =
    "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM "
    "(default aprilgrid-6x6)";
constexpr const char *HELP_TAG_SIZE = "Calibration pattern 'tag' size (meters)";
constexpr const char *HELP_OUTPUT = "Path to output calibration.json (parent folder must exist)";
constexpr const char *HELP_OPT_CAM_TIME_OFFSET = "Optimize time camera-IMU offset";
constexpr const char *HELP_VISUAL_ONLY = "Do not calibrate IMU-to-camera extrinsics";
constexpr const char *HELP_USE_BASE_CALIBRATION =
    "If set and calibration.json file exists in the dataset path, then that calibration will be "
    "used as base";
constexpr const char *HELP_SHIFT_FRAME_TIMESTAMPS =
    "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
    "match camera and IMU clocks)";
constexpr const char *HELP_REPORT_PATH =
    "Save report data to this JSON file (parent folder must exist)";

// Python's name for a native type name.
std::string pythonTypeName(const std::string &typeName) {
    // "float" and "bool" match no rule and pass through unchanged, being Python's names already;
    // an unknown name passes too and is refused by addArgument.
    if (typeName == "std::string" || typeName == "std::vector<std::string>") return "str";
    if (typeName == "double") return "float";
    if (typeName == "size_t" || typeName == "unsigned") return "int";
    return typeName;
}

// One parser.add_argument call: a positional argument when required, else
// "--" + name.
template <typename T>
void addArgument(const py::object &parser, const std::string &typeName, const std::string &name,
                 std::string help, bool required, const T &defaultValue) {
    const py::module_ builtins = py::module_::import("builtins");
    const std::string pythonType = pythonTypeName(typeName);
    // A switch takes no value, so a bool keeps its dashes even if marked required; the required
    // string dataset_path stays bare, while cam_model becomes --cam_model.
    const std::string flag = required && pythonType != "bool" ? name : "--" + name;
    if (typeName == "std::vector<std::string>") help += " (comma-separated list)";
    if (pythonType == "str" || pythonType == "float" || pythonType == "int") {
        // argparse calls the builtin of this name on the word it reads, so "0.05" for tag_size
        // arrives as a float and a malformed number ends as a usage error. The default matters for
        // options only, since a positional argument has to be given.
        parser.attr("add_argument")(flag, py::arg("help") = help, py::arg("default") = defaultValue,
                                    py::arg("type") = builtins.attr(pythonType.c_str()));
    } else if (pythonType == "bool") {
        // The store_true action accepts no type keyword, hence a call of its own. Leaving the flag
        // out keeps the default, so a switch with a true default could not be turned off.
        parser.attr("add_argument")(flag, py::arg("help") = help, py::arg("default") = defaultValue,
                                    py::arg("action") = "store_true");
    } else {
        throw std::runtime_error("Unsupported Python type " + typeName);
    }
}

// Works on any object with a fitting add_argument method, such as an argparse parser or one of its
// groups. argparse drops the leading dashes for the namespace attribute, which is how convertArgs
// finds --cam_model as cam_model.
void defineArgs(const py::object &parser) {
    const Args defaults;
    addArgument(parser, "std::string", "dataset_path", HELP_DATASET_PATH, true, defaults.dataset_path);
    addArgument(parser, "std::string", "cam_model", HELP_CAM_MODEL, false, defaults.cam_model);
    addArgument(parser, "std::string", "pattern_type", HELP_PATTERN_TYPE, false, defaults.pattern_type);
    addArgument(parser, "float", "tag_size", HELP_TAG_SIZE, false, defaults.tag_size);
    addArgument(parser, "std::string", "output", HELP_OUTPUT, false, defaults.output);
    addArgument(parser, "bool", "opt_cam_time_offset", HELP_OPT_CAM_TIME_OFFSET, false,
                defaults.opt_cam_time_offset);
    addArgument(parser, "bool", "visual_only", HELP_VISUAL_ONLY, false, defaults.visual_only);
    addArgument(parser, "bool", "use_base_calibration", HELP_USE_BASE_CALIBRATION, false,
                defaults.use_base_calibration);
    addArgument(parser, "double", "shift_frame_timestamps_seconds", HELP_SHIFT_FRAME_TIMESTAMPS,
                false, defaults.shift_frame_timestamps_seconds);
    addArgument(parser, "std::string", "report_path", HELP_REPORT_PATH, false, defaults.report_path);
}

// Attribute reads in field order; a missing attribute raises AttributeError
// and a value of the wrong kind the cast error, before anything is returned.
Args convertArgs(const py::object &namespaceObject) {
    // Args fields without a parser argument, such as cache_folder and calib_pattern_path, keep
    // their defaults.
    Args args;
    args.dataset_path = namespaceObject.attr("dataset_path").cast<std::string>();
    args.cam_model = namespaceObject.attr("cam_model").cast<std::string>();
    args.pattern_type = namespaceObject.attr("pattern_type").cast<std::string>();
    // Python floats have double precision; the value is narrowed to a float here.
    args.tag_size = namespaceObject.attr("tag_size").cast<float>();
    args.output = namespaceObject.attr("output").cast<std::string>();
    args.opt_cam_time_offset = namespaceObject.attr("opt_cam_time_offset").cast<bool>();
    args.visual_only = namespaceObject.attr("visual_only").cast<bool>();
    args.use_base_calibration = namespaceObject.attr("use_base_calibration").cast<bool>();
    args.shift_frame_timestamps_seconds =
        namespaceObject.attr("shift_frame_timestamps_seconds").cast<double>();
    args.report_path = namespaceObject.attr("report_path").cast<std::string>();
    return args;
}

} // namespace

void bindPythonModule(pybind11::module_ &module) {
    py::module_ calibration = module.def_submodule("calibration");
    // The run completes the caller's Args in place (visual_only, tag_size, ...).
    calibration.def("run", [](Args &args) { return runCalibration(args); }, py::arg("args"),
                    "Calibrates the cameras (and the camera-IMU rig) of a recording; returns "
                    "the calibration and the report as one JSON text, or \"\" when stopped.");

    // Instances come from convert_args only.
    py::class_<Args>(calibration, "Args", "Calibration arguments")
        .def_readwrite("dataset_path", &Args::dataset_path, HELP_DATASET_PATH)
        .def_readwrite("cam_model", &Args::cam_model, HELP_CAM_MODEL)
        .def_readwrite("pattern_type", &Args::pattern_type, HELP_PATTERN_TYPE)
        .def_readwrite("tag_size", &Args::tag_size, HELP_TAG_SIZE)
        .def_readwrite("output", &Args::output, HELP_OUTPUT)
        .def_readwrite("opt_cam_time_offset", &Args::opt_cam_time_offset, HELP_OPT_CAM_TIME_OFFSET)
        .def_readwrite("visual_only", &Args::visual_only, HELP_VISUAL_ONLY)
        .def_readwrite("use_base_calibration", &Args::use_base_calibration, HELP_USE_BASE_CALIBRATION)
        .def_readwrite("shift_frame_timestamps_seconds", &Args::shift_frame_timestamps_seconds,
                       HELP_SHIFT_FRAME_TIMESTAMPS)
        .def_readwrite("report_path", &Args::report_path, HELP_REPORT_PATH);

    // Changes the given parser in place and returns None, whereas convert_args below returns a new
    // Args.
    calibration.def("define_args", &defineArgs);
    calibration.def("convert_args", &convertArgs);
}

} // namespace tervalo::calibration
