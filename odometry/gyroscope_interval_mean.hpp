#ifndef TERVALO_ODOMETRY_GYROSCOPE_INTERVAL_MEAN_HPP
#define TERVALO_ODOMETRY_GYROSCOPE_INTERVAL_MEAN_HPP

// odometry::GyroscopeIntervalMean: the mean gyroscope reading of the IMU
// samples since the last frame. The image-based gyroscope-bias update
// measures the bias with it: its noise is that of a mean over the frame
// interval, and on a vibrating vehicle a single reading swings by a tenth of
// a radian per second, many times the bias. Owned by the EKF session; odometry
// thread only.

#include <Eigen/Core>

namespace odometry {

class GyroscopeIntervalMean {
public:
    void add(const Eigen::Vector3d &gyroscope) {
        sum += gyroscope;
        ++count;
    }

    // The mean since the last call, or `fallback` when no sample came; starts
    // the next interval.
    Eigen::Vector3d take(const Eigen::Vector3d &fallback) {
        const Eigen::Vector3d mean = count > 0 ? Eigen::Vector3d(sum / count) : fallback;
        sum.setZero();
        count = 0;
        return mean;
    }

private:
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    int count = 0;
};

} // namespace odometry

#endif
