#ifndef TERVALO_ODOMETRY_EKF_STATE_LAYOUT_HPP
#define TERVALO_ODOMETRY_EKF_STATE_LAYOUT_HPP

// Where each block of the EKF state vector starts: the inertial blocks (pose,
// velocity, IMU biases, optional calibration blocks), then the camera pose
// trail, then optional 3-D points. A plain value computed once from the
// settings; the filter keeps its own copy and hands it out by const reference.
// Immutable after construction, so any thread may read it.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace odometry {

struct Parameters;

// The state blocks that have a start index. The values are part of the
// interface: code iterates over them.
enum class EkfVariable : int {
    POS = 0, // position of the IMU in the world frame (3)
    VEL = 1, // velocity of the IMU in the world frame (3)
    ORI = 2, // orientation quaternion, stored w, x, y, z (4)
    BGA = 3, // gyroscope additive bias (3)
    BAA = 4, // accelerometer additive bias (3)
    BMA = 5, // magnetometer additive bias (3), optional
    BAT = 6, // accelerometer per-axis scale (3), optional
    SFT = 7, // IMU-camera time shift (1), optional
    CAM = 8, // camera pose trail, 7 entries per pose
};

// Block name by EkfVariable value, for the state summary text.
extern const std::unordered_map<int, std::string> ekfStateBlockNames;

struct EkfStateLayout {
    // Start indices; -1 for an absent optional block. `cam` is also the
    // number of inertial entries N in front of the trail.
    int pos = 0;
    int vel = 3;
    int ori = 6;
    int bga = 10;
    int baa = 13;
    int bma = -1;
    int bat = -1;
    int sft = -1;
    int cam = 16;
    // Number of trail pose slots and of point slots.
    std::int64_t trailLength = 0;
    std::int64_t pointCount = 0;

    EkfStateLayout() = default;
    explicit EkfStateLayout(const Parameters &parameters);

    // Start index of a block, -1 for an absent one. An out-of-range value
    // prints one error line and gives -1; it does not throw.
    int index(EkfVariable variable) const;

    // The state dimension: inertial entries, trail and points.
    std::int64_t size() const { return cam + 7 * trailLength + 3 * pointCount; }
};

} // namespace odometry

#endif
