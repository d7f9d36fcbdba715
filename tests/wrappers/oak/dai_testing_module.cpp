// tervalo_dai_testing: the DepthAI plugin's inner steps for its Python tests
// (which run them against the stand-in depthai module): the generated YAML,
// the derived flags and resolution tables, the device calibration and the
// queue synchroniser. Registers no class of the plugin's public interface:
// configurations come from tervalo.depthai.Configuration.

#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/device_calibration.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include "wrappers/oak/src/resolutions.hpp"
#include "wrappers/oak/src/vio_config_yaml.hpp"

namespace py = pybind11;
namespace dai = tervalo::daiPlugin;

namespace {

// Width comes first, so a size of 640 by 400 reaches Python as (640, 400).
py::tuple size(const dai::ImageSize &s) { return py::make_tuple(s.width, s.height); }

// Flattens the calibration struct into a dict whose keys match its field names, since no Python
// class is registered for it here. Sizes go through size() because ImageSize is likewise not
// registered in this module. A renamed key breaks the Python tests at run time, not at compile
// time.
py::dict calibration(const dai::Configuration &configuration,
                     const tervalo::Matrix4d &imuToCameraLeft, const py::object &device) {
    const dai::DeviceCalibration c =
        dai::readDeviceCalibration(configuration, imuToCameraLeft, device);
    py::dict result;
    result["json"] = c.json;
    result["rgbToPrimary"] = c.rgbToPrimary;
    result["rgbIntrinsics"] = c.rgbIntrinsics;
    result["rgbDistortion"] = c.rgbDistortion;
    result["primarySize"] = size(c.primarySize);
    result["rgbSensorSize"] = size(c.rgbSensorSize);
    result["rgbSize"] = size(c.rgbSize);
    result["depthScale"] = c.depthScale;
    return result;
}

// Invalid entries are left out, so Python sees a missing key where C++ has an entry with valid
// unset. sequenceNumber, time and hasTime are copied whatever their values, so the caller has to
// look at hasTime itself.
py::dict synced(const dai::internal::SyncedFrames &s) {
    py::dict frames;
    for (const auto &[name, entry] : s.frames) {
        if (entry.valid) frames[py::str(name)] = entry.message;
    }
    py::dict features;
    for (const auto &[name, entry] : s.features) {
        // A feature entry becomes a pair of the message and its tracked features, while a frame
        // entry above is the bare message.
        if (entry.valid) features[py::str(name)] = py::make_tuple(entry.message, entry.trackedFeatures);
    }
    py::dict result;
    result["sequenceNumber"] = s.sequenceNumber;
    result["time"] = s.time;
    result["hasTime"] = s.hasTime;
    result["frames"] = frames;
    result["features"] = features;
    return result;
}

} // namespace

// The import comes first because this module does not register dai::Configuration itself; pybind11
// raises TypeError when a bound function is called with a type it has no registration for.
PYBIND11_MODULE(tervalo_dai_testing, module) {
    // Configurations are the native module's objects.
    py::module_::import("tervalo");
    module.def("buildVioConfigYaml", &dai::buildVioConfigYaml);
    module.def("useDepth", &dai::useDepth);
    module.def("alreadyRectified", &dai::alreadyRectified);
    module.def("isRae", &dai::isRae);
    module.def("useRaeBackCameras", &dai::useRaeBackCameras);
    module.def("trackingImageSize",
               [](const dai::Configuration &c) { return size(dai::trackingImageSize(c)); });
    // The lambdas below capture this helper by copy. They stay registered after the init function
    // returns, so a reference to this local would dangle.
    const auto resolution = [](const dai::SensorResolution &r) {
        return py::make_tuple(r.width, r.height, r.resolution);
    };
    module.def("colorSensorResolution",
               [=](const std::string &name) { return resolution(dai::colorSensorResolution(name)); });
    module.def("monoSensorResolution",
               [=](const std::string &name) { return resolution(dai::monoSensorResolution(name)); });
    // Takes the height before the sensor name and returns a nested tuple: ((width, height,
    // resolution), previewWidth, previewHeight).
    module.def("colorPreviewResolution", [=](int height, const std::string &name) {
        const dai::ColorPreviewResolution r = dai::colorPreviewResolution(height, name);
        return py::make_tuple(resolution(r.sensor), r.previewWidth, r.previewHeight);
    });
    module.def("decimationScript", &dai::decimationScript);
    module.def("readDeviceCalibration", &calibration);
    module.def("imuToCameraForBoard", &dai::imuToCameraForBoard);

    // Instances are built through the create factory, which takes over the Python device reference
    // passed by value. takeSynced is wrapped because its result has no Python class; synced()
    // turns it into dicts.
    py::class_<dai::internal::QueueSync>(module, "QueueSync")
        .def(py::init([](py::object device, double tolerance) {
            return dai::internal::QueueSync::create(std::move(device), tolerance);
        }))
        .def("addQueue", &dai::internal::QueueSync::addQueue)
        .def("addFeatureQueue", &dai::internal::QueueSync::addFeatureQueue)
        .def("poll", &dai::internal::QueueSync::poll)
        .def("isComplete", &dai::internal::QueueSync::isComplete)
        .def("takeSynced", [](dai::internal::QueueSync &q) { return synced(q.takeSynced()); });
}
