/*
 * Maps five exact names to their colour formats by a chain of string comparisons; other text, such
 * as "RGB", reaches the error at the end.
 */
#include "recorder/color_format.hpp"

#include "util/error.hpp"

namespace recorder {

tervalo::ColorFormat colorFormatFromString(std::string name) {
    using tervalo::ColorFormat;
    if (name == "gray") return ColorFormat::GRAY;
    if (name == "rgb") return ColorFormat::RGB;
    if (name == "rgba") return ColorFormat::RGBA;
    if (name == "gray16") return ColorFormat::GRAY16;
    if (name == "none") return ColorFormat::NONE;
    util::throwError("Unsupported recorder color format %s", name.c_str());
}

} // namespace recorder
