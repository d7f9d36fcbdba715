#ifndef TERVALO_RECONSTRUCTION_SURFACE_SURFACE_SAMPLE_HPP
#define TERVALO_RECONSTRUCTION_SURFACE_SURFACE_SAMPLE_HPP

// One observed surface point of a key-frame point cloud, in world
// coordinates. A plain value; the synchronous reconstruction keeps the list of
// one build and its worker thread alone reads it.

#include <algorithm>
#include <array>
#include <cstdint>

#include <Eigen/Core>

namespace reconstruction {

struct SurfaceSample {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Points away from the camera for a surface that faces it.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Unit vector from the camera centre to the point.
    Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
    // R, G, B in [0, 1]; all zero when the point has no colour.
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    // The key frame whose RGB image sees the point; 0 when none.
    std::int64_t viewId = 0;
    // From the camera centre, metres.
    float distance = 0.0f;

    bool hasColor() const { return color.squaredNorm() > 0.0f; }
};

// Each channel times 255, truncated, limited to [0, 255].
inline std::array<std::uint8_t, 3> colorToBytes(const Eigen::Vector3f &color) {
    std::array<std::uint8_t, 3> bytes;
    for (int c = 0; c < 3; ++c) {
        bytes[c] = static_cast<std::uint8_t>(std::clamp(color[c] * 255.0f, 0.0f, 255.0f));
    }
    return bytes;
}

} // namespace reconstruction

#endif
