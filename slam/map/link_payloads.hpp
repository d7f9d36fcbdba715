#ifndef TERVALO_SLAM_MAP_LINK_PAYLOADS_HPP
#define TERVALO_SLAM_MAP_LINK_PAYLOADS_HPP

// The payloads that the AFT back end keeps in a key-frame link: an IMU sample
// (kind 2), the recovered IMU factor (kind 3) and the VIO factor (kind 4).
// The map copies or swaps them whole and never reads their fields; the back
// end and its factor evaluators give them meaning. Plain fixed-size values.

#include <array>

namespace slam {

// The newest IMU sample at the later key frame.
struct ImuFactorPayload {
    std::array<float, 3> angularVelocity{};
    std::array<float, 3> acceleration{};
};

// An IMU factor over the two key-frame states after marginalisation, in
// linearised form: residual = A h(x) + b for a 23-value state function h.
struct RecoveredImuFactorPayload {
    // (x, y, z, w): the relative rotation at the linearisation point.
    std::array<double, 4> referenceRotation{};
    // 3 x 2, column by column.
    std::array<double, 6> gravityBasis{};
    // A: 15 x 23, column by column.
    std::array<double, 15 * 23> coefficients{};
    // b.
    std::array<double, 15> offset{};
    // Seconds from the first key frame to the second.
    float dt = 0.0f;
};

// The VIO factor: residual = A h(x) + b for a 26-value function of both
// key-frame states.
struct VioFactorPayload {
    std::array<double, 4> referenceRotation{};
    std::array<double, 6> gravityBasis{};
    // A: 26 x 26, column by column.
    std::array<double, 26 * 26> coefficients{};
    std::array<double, 26> offset{};
};

} // namespace slam

#endif
