#ifndef TERVALO_CALIBRATION_GYRO_ACCEL_SYNCHRONIZER_HPP
#define TERVALO_CALIBRATION_GYRO_ACCEL_SYNCHRONIZER_HPP

// Pairs gyroscope and accelerometer samples recorded at their own rates into
// synchronous samples at the gyroscope times: the accelerometer is linearly
// interpolated between the samples around each gyroscope time. Gyroscope
// samples before the first accelerometer sample are dropped; later ones wait
// until an accelerometer sample at or after them arrives. Used while a
// recording folder is loaded, on the loading thread.

#include <deque>
#include <functional>

#include <Eigen/Core>

namespace tervalo::calibration {

class GyroAccelSynchronizer {
public:
    // Time (s), gyroscope x, y, z, accelerometer x, y, z.
    using Output = std::function<void(double, double, double, double, double, double, double)>;

    explicit GyroAccelSynchronizer(Output output) : output_(std::move(output)) {}

    // A sample not later than the newest of its kind is dropped.
    void addGyroscope(double time, double x, double y, double z);
    void addAccelerometer(double time, double x, double y, double z);

private:
    struct Sample {
        double time;
        Eigen::Vector3d value;
    };

    void pair();

    Output output_;
    std::deque<Sample> gyroscope_;
    std::deque<Sample> accelerometer_;
};

} // namespace tervalo::calibration

#endif
