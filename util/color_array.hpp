#ifndef TERVALO_UTIL_COLOR_ARRAY_HPP
#define TERVALO_UTIL_COLOR_ARRAY_HPP

// Per-point colours of a point cloud: either all grey (one byte each) or all
// RGB (three bytes each); the first adder fixes which. A value type used by
// one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

class ColorArray {
public:
    // Adding a colour of the other channel count throws std::runtime_error:
    // mixed channel counts would corrupt every later index.
    void addGray(std::uint8_t value);
    void addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // Components in [0, 1]; scaled by 255, truncated and clamped to [0, 255].
    void addRgbFloat(float r, float g, float b);

    void clear();
    bool empty() const { return size() == 0; }
    std::size_t size() const;
    // 0 unset, 1 grey, 3 RGB.
    int channels() const { return channelCount; }

    // Colour i as three bytes (grey repeated); std::out_of_range past the end.
    std::array<std::uint8_t, 3> getRgb(std::size_t index) const;
    // The same divided by 255; (0, 0, 0) when nothing was added.
    std::array<float, 3> getFloat(std::size_t index) const;

private:
    void useChannels(int channels);

    int channelCount = 0;
    std::vector<std::uint8_t> bytes;
};

} // namespace util

#endif
