/*
 * Stores colours back to back in one byte vector and derives sizes and offsets from the channel
 * count. Each adder calls useChannels before it appends, so a refused colour leaves the array
 * unchanged. Float colours become bytes on entry, so getFloat returns the rounded-down steps of
 * 1/255.
 */
#include "util/color_array.hpp"

#include <stdexcept>

#include "util/error.hpp"

namespace util {
namespace {

std::uint8_t floatToByte(float value) {
    float scaled = value * 255.0f;
    // The negated comparison also catches NaN, whose conversion to an integer is undefined. In
    // range the fraction is dropped: 0.5 scales to 127.5 and gives 127.
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 255.0f) return 255;
    return static_cast<std::uint8_t>(scaled);
}

} // namespace

void ColorArray::useChannels(int channels) {
    // A count of 0 means unset, so after clear() the array may take the other kind.
    if (channelCount == 0) channelCount = channels;
    if (channelCount != channels) {
        throwError("Cannot add a %d-channel colour to a colour array of %d channels.", channels,
                   channelCount);
    }
}

void ColorArray::addGray(std::uint8_t value) {
    useChannels(1);
    bytes.push_back(value);
}

void ColorArray::addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    useChannels(3);
    bytes.insert(bytes.end(), {r, g, b});
}

void ColorArray::addRgbFloat(float r, float g, float b) {
    addRgb(floatToByte(r), floatToByte(g), floatToByte(b));
}

void ColorArray::clear() {
    channelCount = 0;
    bytes.clear();
}

std::size_t ColorArray::size() const {
    if (channelCount == 0) return 0;
    return bytes.size() / static_cast<std::size_t>(channelCount);
}

std::array<std::uint8_t, 3> ColorArray::getRgb(std::size_t index) const {
    if (index >= size()) throw std::out_of_range("ColorArray index out of range");
    const std::size_t offset = index * static_cast<std::size_t>(channelCount);
    if (channelCount == 1) return {bytes[offset], bytes[offset], bytes[offset]};
    return {bytes[offset], bytes[offset + 1], bytes[offset + 2]};
}

std::array<float, 3> ColorArray::getFloat(std::size_t index) const {
    // Without this an unset array, whose size is 0, would make getRgb throw for every index.
    if (channelCount == 0) return {0.0f, 0.0f, 0.0f};
    std::array<std::uint8_t, 3> rgb = getRgb(index);
    return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
}

} // namespace util
