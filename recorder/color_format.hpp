#ifndef TERVALO_RECORDER_COLOR_FORMAT_HPP
#define TERVALO_RECORDER_COLOR_FORMAT_HPP

// Names of colour formats in recorded frame lines, and their inverse for
// readers of recordings. Pure functions, callable from any thread.

#include <string>

#include "tervalo/bitmap.hpp"

namespace recorder {

// "none", "gray", "rgb", "rgba" (RGBA and RGBA_VARIANT), "gray16",
// "encoded_h264". BGR and BGRA, and formats without a name, throw
// std::runtime_error.
std::string colorFormatToString(tervalo::ColorFormat format);

// Inverse for "gray", "rgb", "rgba", "gray16" and "none" (exact spelling);
// any other text throws std::runtime_error naming it.
tervalo::ColorFormat colorFormatFromString(std::string name);

// The format a frame line names for an image of this format: channel orders
// and other three-channel encodings are written as RGB.
tervalo::ColorFormat writtenColorFormat(tervalo::ColorFormat format);

} // namespace recorder

#endif
