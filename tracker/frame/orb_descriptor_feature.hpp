#ifndef TERVALO_TRACKER_ORB_DESCRIPTOR_FEATURE_HPP
#define TERVALO_TRACKER_ORB_DESCRIPTOR_FEATURE_HPP

// OrbDescriptorFeature: one ORB descriptor of a frame with its keypoint's
// position, as the replay's ORB filter makes them (a keypoint with two
// descriptors gives two records at one position) and the descriptor tracker
// reads them. A plain value carried in lists by tracker::Frame.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tracker {

struct OrbDescriptorFeature {
    static constexpr std::size_t DESCRIPTOR_BYTES = 32;

    // Pixels.
    float x = 0.0f;
    float y = 0.0f;
    std::array<std::uint8_t, DESCRIPTOR_BYTES> descriptor{};
    // Pyramid level the descriptor was computed on.
    std::int32_t octave = 0;
    // Degrees.
    float angle = 0.0f;
};

static_assert(sizeof(OrbDescriptorFeature) == 48);

} // namespace tracker

#endif
