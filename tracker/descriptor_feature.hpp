#ifndef TERVALO_TRACKER_DESCRIPTOR_FEATURE_HPP
#define TERVALO_TRACKER_DESCRIPTOR_FEATURE_HPP

// The per-frame descriptor feature records that frames carry for descriptor
// tracking: ORB features (made by the replay's ORB input filter) and FREAK
// features (given with the input or read from a recording). Plain values.

#include <array>
#include <cstdint>

namespace tracker {

struct OrbDescriptorFeature {
    float x = 0.0f, y = 0.0f;  // pixels
    std::array<std::uint8_t, 32> descriptor{};
    std::int32_t octave = 0;
    float angle = 0.0f;  // degrees
};

} // namespace tracker

namespace odometry {

struct FreakDescriptorFeature {
    std::array<std::uint8_t, 64> descriptor{};  // 512 bits
    float x = 0.0f, y = 0.0f;  // pixels
    float attribute = 0.0f;  // meaning left to the producer
    float scale = -1.0f;  // -1 when unknown
    float extra = -1.0f;  // meaning left to the producer
};

} // namespace odometry

#endif
