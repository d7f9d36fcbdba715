#ifndef TERVALO_ODOMETRY_AFT_IMU_SAMPLE_HPP
#define TERVALO_ODOMETRY_AFT_IMU_SAMPLE_HPP

// odometry::AftImuSample: one IMU sample as the AFT session hands it to the
// AFT VIO, which also keeps it (bias-corrected) as the last sample of its
// key-frame creation. A plain value of the odometry's processing thread.

#include <Eigen/Core>

namespace odometry {

struct AftImuSample {
    double time = 0.0;
    // The synchronised sample carries a frame set.
    bool hasFrame = false;
    // Raw readings; the AFT VIO removes its bias estimates.
    Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();
    Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();
    // The reference pose: the AFT VIO places its first key frame there. The
    // orientation is the conjugate of the odometry's (w, x, y, z) one, stored
    // (x, y, z, w), so it rotates IMU vectors into the world frame.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4f orientation = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
};

} // namespace odometry

#endif
