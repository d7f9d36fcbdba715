#include "odometry/frame_placement.hpp"

#include <cmath>

#include "odometry/ekf/ekf.hpp"

namespace odometry {

namespace {
// The filter keeps its time as an origin plus an offset, so the time it
// reports may differ from the sample's in the last bits.
constexpr double TIME_EPSILON = 1e-9;
} // namespace

double FramePlacement::predict(EKF &ekf, double t, const Eigen::Vector3d &gyroscope,
                               const Eigen::Vector3d &accelerometer, const double *frameTime) {
    double now = 0.0;
    if (hasSplit) {
        hasSplit = false;
        if (ekf.getTime(now) && split.time > now && split.time < t) predictAt(ekf, split);
    }
    const Readings sample{t, gyroscope, accelerometer};
    if (!frameTime || !ekf.getTime(now)) {
        predictAt(ekf, sample);
        return t;
    }
    const double interval = t - now;
    const double placed = *frameTime;
    if (!(placed > now) || placed - t > interval) {
        predictAt(ekf, sample);
        return t;
    }
    if (placed < t) {
        // Readings change linearly between samples as far as the filter
        // knows; without the earlier ones (a fresh clock) the sample's serve.
        const double w = (placed - now) / interval;
        const bool known = hasLast && std::abs(last.time - now) < TIME_EPSILON;
        Readings at{placed, gyroscope, accelerometer};
        if (known) {
            at.gyroscope = last.gyroscope + w * (gyroscope - last.gyroscope);
            at.accelerometer = last.accelerometer + w * (accelerometer - last.accelerometer);
        }
        predictAt(ekf, at);
        split = sample;
        hasSplit = true;
        return placed;
    }
    predictAt(ekf, sample);
    if (placed > t) {
        // Past the newest sample its readings are held: extrapolating noisy
        // readings would amplify their noise.
        predictAt(ekf, Readings{placed, gyroscope, accelerometer});
    }
    return placed;
}

void FramePlacement::predictAt(EKF &ekf, const Readings &readings) {
    ekf.predict(readings.time, readings.gyroscope, readings.accelerometer);
    ekf.normalizeQuaternions(true);
    last = readings;
    hasLast = true;
}

} // namespace odometry
