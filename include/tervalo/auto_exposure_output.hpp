#ifndef TERVALO_API_AUTO_EXPOSURE_OUTPUT_HPP
#define TERVALO_API_AUTO_EXPOSURE_OUTPUT_HPP

// The auto-exposure decision handed to the auto-exposure callback. A plain
// value; the callback receives it by const reference on the input thread.

#include <cstdint>

namespace tervalo {

struct AutoExposureOutput {
    // Target brightness minus measured brightness.
    std::int32_t brightnessError = 0;
    // Mean brightness of the sampled pixels, 0-255.
    std::uint8_t brightness = 0;
    // Exposure time to apply, microseconds; both fields carry the same value.
    std::uint32_t exposureTime = 0;
    std::uint32_t exposureTimeRequested = 0;
    // Gain (sensitivity) to apply; both fields carry the same value.
    std::uint32_t gain = 0;
    std::uint32_t gainRequested = 0;
    // Time of the image that led to the decision, seconds; -1 for the initial record.
    double time = 0.0;
    // The caller's frame tag; -1 for the initial record.
    std::int32_t frameTag = 0;
};

} // namespace tervalo

#endif
