#ifndef TERVALO_TRACKER_FREAK_DESCRIPTOR_FEATURE_HPP
#define TERVALO_TRACKER_FREAK_DESCRIPTOR_FEATURE_HPP

// FreakDescriptorFeature: one 512-bit FREAK descriptor of a frame with its
// position, from the public input, recorded descriptor files or the FREAK
// filter. The descriptor tracker reads the descriptor, x, y and the scale; the
// other two values are the writer's. A plain value carried in lists by
// tracker::Frame.

#include <array>
#include <cstddef>
#include <cstdint>

namespace odometry {

struct FreakDescriptorFeature {
    static constexpr std::size_t DESCRIPTOR_BYTES = 64;

    std::array<std::uint8_t, DESCRIPTOR_BYTES> descriptor{};
    // Pixels.
    float x = 0.0f;
    float y = 0.0f;
    // Third value, set by the writer.
    float attribute = 0.0f;
    // Keypoint scale; -1 when unknown.
    float scale = -1.0f;
    // Fifth value, set by the writer.
    float extra = -1.0f;
};

static_assert(sizeof(FreakDescriptorFeature) == 84);

} // namespace odometry

#endif
