#ifndef TERVALO_ODOMETRY_STATIONARITY_DETECTOR_HPP
#define TERVALO_ODOMETRY_STATIONARITY_DETECTOR_HPP

// odometry::StationarityDetector decides from accelerometer samples whether
// the device is still: on every axis the last window of samples must revert
// to its mean (a Dickey-Fuller test) and have a small spread. The EKF session
// owns one when IMU stationarity detection is on and feeds it every
// accelerometer reading; odometry thread only.

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// The sliding window of one axis: lagged values x(k - 1) and increments
// x(k) - x(k - 1), with the regression of the increments on the lagged values.
class StationarityWindow {
public:
    explicit StationarityWindow(int capacity);

    void add(double x);
    // slope / its standard error over the full window; 0 until the window is full.
    double dickeyFullerStatistic() const;
    // Sample standard deviation of the lagged values; 0 until the window is full.
    double standardDeviation() const;
    bool isFull() const { return count == capacity; }

private:
    int capacity;
    double lastValue = 0.0;
    std::vector<double> lagged;
    std::vector<double> increments;
    int count = 0;
    // -1 until the first sample.
    int position = -1;
    double slope = 0.0;
    double slopeStdError = 0.0;
    double spread = 0.0;
};

class StationarityDetector {
public:
    // Throws std::invalid_argument when the window size (truncated) is below 3,
    // the least that gives a regression with a residual.
    explicit StationarityDetector(const Parameters &parameters);

    void addSample(const Eigen::Vector3d &acceleration);
    bool isStationary() const;

private:
    const Parameters *parameters;
    StationarityWindow x;
    StationarityWindow y;
    StationarityWindow z;
};

} // namespace odometry

#endif
