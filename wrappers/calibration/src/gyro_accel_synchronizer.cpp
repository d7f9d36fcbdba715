/*
 * Turns two separately arriving sensor streams into combined samples at the gyroscope's times.
 * Each accepted sample is queued and triggers pairing, which emits a gyroscope sample once
 * accelerometer samples lie on both sides of it or at its time. Both queues stay in strictly
 * increasing time order, on which the search and the division rely.
 */
#include "tervalo/calibration/gyro_accel_synchronizer.hpp"

namespace tervalo::calibration {
namespace {

// Drops a sample that repeats or precedes the last queued time.
template <typename Queue>
bool pushInOrder(Queue &queue, double time, const Eigen::Vector3d &value) {
    if (!queue.empty() && time <= queue.back().time) return false;
    queue.push_back({time, value});
    return true;
}

} // namespace

void GyroAccelSynchronizer::addGyroscope(double time, double x, double y, double z) {
    if (pushInOrder(gyroscope_, time, Eigen::Vector3d(x, y, z))) pair();
}

void GyroAccelSynchronizer::addAccelerometer(double time, double x, double y, double z) {
    if (pushInOrder(accelerometer_, time, Eigen::Vector3d(x, y, z))) pair();
}

void GyroAccelSynchronizer::pair() {
    if (gyroscope_.empty() || accelerometer_.size() < 2) return;
    // Samples before the first accelerometer sample can never be interpolated.
    while (!gyroscope_.empty() && gyroscope_.front().time < accelerometer_.front().time) {
        gyroscope_.pop_front();
    }
    // The newest accelerometer time bounds the search below, so index 1 stays valid.
    while (!gyroscope_.empty() && accelerometer_.back().time >= gyroscope_.front().time) {
        const Sample g = gyroscope_.front();
        while (accelerometer_[1].time < g.time) accelerometer_.pop_front();
        gyroscope_.pop_front();
        const Sample &a0 = accelerometer_[0];
        const Sample &a1 = accelerometer_[1];
        // With a0 at 1.0, a1 at 2.0 and g at 1.25, w is 0.75, so the nearer a0 weighs more.
        const double w = (a1.time - g.time) / (a1.time - a0.time);
        const Eigen::Vector3d a = (1.0 - w) * a1.value + w * a0.value;
        output_(g.time, g.value.x(), g.value.y(), g.value.z(), a.x(), a.y(), a.z());
    }
}

} // namespace tervalo::calibration
