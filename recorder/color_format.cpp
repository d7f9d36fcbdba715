#include "recorder/color_format.hpp"

#include "util/error.hpp"

namespace recorder {

using tervalo::ColorFormat;

std::string colorFormatToString(ColorFormat format) {
    switch (format) {
    case ColorFormat::NONE: return "none";
    case ColorFormat::GRAY: return "gray";
    case ColorFormat::RGB: return "rgb";
    case ColorFormat::RGBA:
    case ColorFormat::RGBA_VARIANT: return "rgba";
    case ColorFormat::BGR:
    case ColorFormat::BGRA: util::throwError("BGR(A) color formats should not be used in JSONL");
    case ColorFormat::GRAY16: return "gray16";
    case ColorFormat::ENCODED_H264: return "encoded_h264";
    default: break;
    }
    util::throwError("Unsupported recorder color format %d", static_cast<int>(format));
}

ColorFormat colorFormatFromString(std::string name) {
    if (name == "gray") return ColorFormat::GRAY;
    if (name == "rgb") return ColorFormat::RGB;
    if (name == "rgba") return ColorFormat::RGBA;
    if (name == "gray16") return ColorFormat::GRAY16;
    if (name == "none") return ColorFormat::NONE;
    util::throwError("Unsupported recorder color format %s", name.c_str());
}

ColorFormat writtenColorFormat(ColorFormat format) {
    switch (format) {
    case ColorFormat::RGBA:
    case ColorFormat::BGR:
    case ColorFormat::BGRA:
    case ColorFormat::TWO_CHANNEL: return ColorFormat::RGB;
    default: return format;
    }
}

} // namespace recorder
