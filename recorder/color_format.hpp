#ifndef TERVALO_RECORDER_COLOR_FORMAT_HPP
#define TERVALO_RECORDER_COLOR_FORMAT_HPP

// Names of colour formats in recorded frame lines, for readers of recordings.
// Pure functions, callable from any thread.

#include <string>

#include "tervalo/bitmap.hpp"

namespace recorder {

// Inverse for "gray", "rgb", "rgba", "gray16" and "none" (exact spelling);
// any other text throws std::runtime_error naming it.
tervalo::ColorFormat colorFormatFromString(std::string name);

} // namespace recorder

#endif
