/*
 * Turns a resolution name into pixel sizes and, where asked, a depthai enumeration member. Two
 * constant tables hold the known names, and lookups go through one search that returns an entry or
 * throws, so callers need no check for a missing name. On top of that sit two choices: a preview
 * size for a tracking height, and a size limit for colour stereo cameras.
 */
#include "wrappers/oak/src/resolutions.hpp"

#include <array>
#include <cstring>

#include "util/error.hpp"
#include "wrappers/oak/src/plugin_error.hpp"

namespace tervalo::daiPlugin {
namespace {

namespace py = pybind11;

struct NamedResolution {
    const char *name;
    int width;
    int height;
    const char *member;  // of the depthai enumeration
};

constexpr std::array<NamedResolution, 5> COLOR_RESOLUTIONS = {{
    {"4K", 3840, 2160, "THE_4_K"},
    {"1080p", 1920, 1080, "THE_1080_P"},
    {"1200p", 1920, 1200, "THE_1200_P"},
    {"720p", 1280, 720, "THE_720_P"},
    {"800p", 1280, 800, "THE_800_P"},
}};

constexpr std::array<NamedResolution, 3> MONO_RESOLUTIONS = {{
    {"400p", 640, 400, "THE_400_P"},
    {"800p", 1280, 800, "THE_800_P"},
    {"1200p", 1920, 1200, "THE_1200_P"},
}};

// Compares the whole name including case, so "4k" does not match "4K". The returned reference
// points into a constant table and stays valid for the whole run.
template <std::size_t N>
const NamedResolution &find(const std::array<NamedResolution, N> &table, const std::string &name,
                            const char *kind) {
    for (const NamedResolution &entry : table) {
        if (name == entry.name) return entry;
    }
    reportAndThrow(std::string("invalid or unsupported ") + kind + " input resolution " + name);
}

// Fetches only the chosen member, so one that the installed depthai lacks matters just when it is
// asked for.
SensorResolution withMember(const NamedResolution &entry, const char *propertiesClass) {
    const py::object enumeration =
        py::module_::import("depthai").attr(propertiesClass).attr("SensorResolution");
    return {entry.width, entry.height, enumeration.attr(entry.member)};
}

} // namespace

ImageSize colorSensorSize(const std::string &name) {
    const NamedResolution &entry = find(COLOR_RESOLUTIONS, name, "color");
    return {entry.width, entry.height};
}

ImageSize monoSensorSize(const std::string &name) {
    const NamedResolution &entry = find(MONO_RESOLUTIONS, name, "mono");
    return {entry.width, entry.height};
}

SensorResolution colorSensorResolution(const std::string &name) {
    return withMember(find(COLOR_RESOLUTIONS, name, "color"), "ColorCameraProperties");
}

SensorResolution monoSensorResolution(const std::string &name) {
    return withMember(find(MONO_RESOLUTIONS, name, "mono"), "MonoCameraProperties");
}

ColorPreviewResolution colorPreviewResolution(int trackingHeight, const std::string &colorName) {
    ColorPreviewResolution result;
    result.sensor = colorSensorResolution(colorName);
    switch (trackingHeight) {
    // The preview may be lower than the tracking image: 400 gives 640 x 360, while 1200 gives 1920
    // x 1200.
    case 400: result.previewWidth = 640; result.previewHeight = 360; break;
    case 800: result.previewWidth = 1280; result.previewHeight = 720; break;
    case 1200: result.previewWidth = 1920; result.previewHeight = 1200; break;
    default:
        util::warn("unsuitable mono height %d", trackingHeight);
        reportAndThrow("cannot find suitable color resolution");
    }
    return result;
}

ImageSize trackingImageSize(const Configuration &c) {
    if (!c.useColorStereoCameras) return monoSensorSize(c.inputResolution);
    const ImageSize size = colorSensorSize(c.inputResolution);
    // Rectification and depth on the device are limited to 1280 x 800.
    const bool rectifies = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    const bool depth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    // With useStereo set and forceUnrectified clear, 1080p becomes 1280 x 800 and 720p stays 1280
    // x 720. forceUnrectified does not lift the limit while depth is needed.
    if (size.height > 800 && (rectifies || depth)) return {1280, 800};
    return size;
}

} // namespace tervalo::daiPlugin
