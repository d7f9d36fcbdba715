#ifndef TERVALO_API_INPUT_FRAME_SET_HPP
#define TERVALO_API_INPUT_FRAME_SET_HPP

// The public input of one instant from several cameras. Plain records of
// caller-owned pointers: the caller keeps the pixels, features and extra data
// alive for the duration of the input call that receives them.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tervalo/bitmap.hpp"
#include "tervalo/types.hpp"

namespace tervalo {

// extraDataType of an entry whose extraData points to a FreakDescriptorList.
constexpr std::int32_t EXTRA_DATA_FREAK_DESCRIPTORS = 7;

// One FREAK key point with its descriptor, as computed by the caller.
struct FreakDescriptorRecord {
    std::array<std::uint8_t, 64> descriptor{};  // 512 bits
    float x = 0, y = 0;  // pixels
    float attribute = 0;
    std::int32_t marker = 0;  // carried into recordings only (lowest byte)
    std::int32_t scale = 0;  // key point scale; recordings keep its lowest byte
};

struct FreakDescriptorList {
    const FreakDescriptorRecord *records = nullptr;
    std::size_t count = 0;
};

// One camera image of a frame set, with optional caller features.
struct InputFrameSetEntry {
    const unsigned char *data = nullptr;  // null: no image
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row; 0 for packed rows
    ColorFormat colorFormat = ColorFormat::NONE;
    bool hasDepth = false;  // the image is a depth map
    float depthScale = 1.0f;
    float exposureTimeSeconds = 0.0f;  // 0 or below: unknown
    float gain = 0.0f;  // 0 or below: unknown
    const MonocularFeature *features = nullptr;
    std::size_t featureCount = 0;
    const void *extraData = nullptr;  // see extraDataType
    std::int32_t extraDataType = 0;
    std::size_t dataSize = 0;  // byte count of encoded video data
};

using InputFrame = InputFrameSetEntry;

struct InputFrameSet {
    const InputFrameSetEntry *frames = nullptr;
    std::size_t frameCount = 0;
    double time = 0.0;  // seconds
    int frameNumber = 0;
};

} // namespace tervalo

#endif
