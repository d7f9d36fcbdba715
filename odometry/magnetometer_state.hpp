#ifndef TERVALO_ODOMETRY_MAGNETOMETER_STATE_HPP
#define TERVALO_ODOMETRY_MAGNETOMETER_STATE_HPP

// odometry::MagnetometerState turns raw magnetometer readings into the IMU
// frame and attaches the magnetic declination. Owned by the control object;
// used only on the thread that processes synchronised samples.

#include <Eigen/Core>

namespace odometry {

struct MagnetometerSample;

class MagnetometerState {
public:
    struct Output {
        double time = 0.0;
        // The reading turned into the IMU frame.
        Eigen::Vector3d field = Eigen::Vector3d::Zero();
        double declinationDegrees = 0.0;
        Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
    };

    virtual ~MagnetometerState() = default;
    virtual Output process(const MagnetometerSample &sample) = 0;
};

} // namespace odometry

#endif
