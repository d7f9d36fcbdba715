#ifndef TERVALO_WRAPPERS_OAK_RESOLUTIONS_HPP
#define TERVALO_WRAPPERS_OAK_RESOLUTIONS_HPP

// Image sizes and device sensor resolutions chosen from resolution names
// ("400p", "1080p", "4K", ...), and the size of the tracking images that a
// configuration makes the device deliver. The size lookups are pure; the
// lookups that return a SensorResolution also fetch the member of the
// depthai enumeration and need the Python lock. Unknown names fail with the
// plugin's error convention.

#include <string>

#include <pybind11/pybind11.h>

#include "wrappers/oak/src/configuration.hpp"

namespace tervalo::daiPlugin {

struct ImageSize {
    int width = 0;
    int height = 0;

    bool operator==(const ImageSize &other) const = default;
};

struct SensorResolution {
    int width = 0;
    int height = 0;
    // Member of depthai's ColorCameraProperties.SensorResolution or
    // MonoCameraProperties.SensorResolution.
    pybind11::object resolution;
};

struct ColorPreviewResolution {
    SensorResolution sensor;
    int previewWidth = 0;
    int previewHeight = 0;
};

// By exact name: "4K", "1080p", "1200p", "720p", "800p".
ImageSize colorSensorSize(const std::string &name);
// "400p", "800p", "1200p".
ImageSize monoSensorSize(const std::string &name);

SensorResolution colorSensorResolution(const std::string &name);
SensorResolution monoSensorResolution(const std::string &name);

// The colour sensor of `colorName` and the preview size that matches
// tracking images `trackingHeight` pixels high (400, 800 or 1200).
ColorPreviewResolution colorPreviewResolution(int trackingHeight, const std::string &colorName);

// The size of the images of the tracking cameras.
ImageSize trackingImageSize(const Configuration &configuration);

} // namespace tervalo::daiPlugin

#endif
