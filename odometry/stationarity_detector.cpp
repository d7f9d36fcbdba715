/*
 * Decides whether the device is at rest from a sliding window of accelerations per axis. Each new
 * sample refits a line that predicts the next change from the current value; a clearly negative
 * slope means the signal keeps returning to its mean instead of wandering. The detector reports
 * rest only when all three axes pass both this test and a limit on their spread. It keeps a
 * pointer to the parameters, which must outlive it.
 */
#include "odometry/stationarity_detector.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "config/parameters.hpp"
#include "odometry/visual_update/output.hpp"

namespace odometry {

namespace {

int windowSize(const Parameters &parameters) {
    const double size = parameters.odometry.stationarityWindowSize;
    // Written as a negated comparison so that NaN is rejected too. Three is the least that leaves
    // a residual degree of freedom, as add divides by n - 2. Fractions are cut off, so 3.9 gives
    // 3.
    if (!(size >= 3.0) || size > 1e6) {
        throw std::invalid_argument("stationarityWindowSize must be between 3 and 1e6, got " +
                                    std::to_string(size));
    }
    return static_cast<int>(size);
}

} // namespace

StationarityWindow::StationarityWindow(int capacity)
    : capacity(capacity), lagged(static_cast<std::size_t>(capacity), 0.0),
      increments(static_cast<std::size_t>(capacity), 0.0) {}

void StationarityWindow::add(double x) {
    // The first sample has no predecessor and only seeds lastValue, so a window of 3 needs 4
    // samples: 1, 2, 4, 3 store lagged 1, 2, 4 and increments 1, 2, -1.
    if (position < 0) {
        lastValue = x;
        position = 0;
        return;
    }
    if (count < capacity) ++count;
    lagged[position] = lastValue;
    increments[position] = x - lastValue;
    position = position + 1 == capacity ? 0 : position + 1;
    lastValue = x;
    if (count < capacity) return;

    const double n = static_cast<double>(capacity);
    double meanX = 0.0;
    double meanY = 0.0;
    for (int i = 0; i < capacity; ++i) {
        meanX += lagged[i];
        meanY += increments[i];
    }
    meanX /= n;
    meanY /= n;
    double sxx = 0.0;
    double sxy = 0.0;
    for (int i = 0; i < capacity; ++i) {
        sxx += (lagged[i] - meanX) * (lagged[i] - meanX);
        sxy += (increments[i] - meanY) * (lagged[i] - meanX);
    }
    // When sxx is zero the slope becomes NaN, and isStationary then answers false.
    slope = sxy / sxx;
    const double intercept = meanY - slope * meanX;
    double rss = 0.0;
    for (int i = 0; i < capacity; ++i) {
        const double r = increments[i] - (slope * lagged[i] + intercept);
        rss += r * r;
    }
    slopeStdError = std::sqrt(rss / (n - 2.0) / sxx);
    spread = sampleStandardDeviation(lagged);
}

double StationarityWindow::dickeyFullerStatistic() const {
    return count == capacity ? slope / slopeStdError : 0.0;
}

double StationarityWindow::standardDeviation() const { return count == capacity ? spread : 0.0; }

StationarityDetector::StationarityDetector(const Parameters &parameters)
    : parameters(&parameters), x(windowSize(parameters)), y(windowSize(parameters)),
      z(windowSize(parameters)) {}

void StationarityDetector::addSample(const Eigen::Vector3d &acceleration) {
    x.add(acceleration.x());
    y.add(acceleration.y());
    z.add(acceleration.z());
}

bool StationarityDetector::isStationary() const {
    if (!x.isFull() || !y.isFull() || !z.isFull()) return false;
    const ParametersOdometry &o = parameters->odometry;
    for (const StationarityWindow *w : {&x, &y, &z}) {
        // A NaN statistic fails the comparison.
        if (!(w->dickeyFullerStatistic() < o.stationarityNoiseThreshold)) return false;
    }
    for (const StationarityWindow *w : {&x, &y, &z}) {
        if (!(w->standardDeviation() < o.stationarityTrendThreshold)) return false;
    }
    return true;
}

} // namespace odometry
