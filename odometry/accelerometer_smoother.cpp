/*
 * Buffers timestamped accelerometer samples and sums those of a recent window, or returns a
 * configured fixed vector instead. Samples must be added in time order, since the window search
 * and the readiness test both take the front of the buffer as the oldest. Old samples are dropped
 * only while adding, so the buffer may reach further back than the window.
 */
#include "odometry/accelerometer_smoother.hpp"

#include <vector>

#include "config/parameters.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// The buffer is trimmed only beyond this many samples, so adding is an append.
constexpr std::size_t TRIM_SIZE = 2000;

struct AccelerometerRecord {
    double time = 0.0;
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
};

class AccelerometerSmootherImpl : public AccelerometerSmoother {
public:
    explicit AccelerometerSmootherImpl(const Parameters &parameters)
        : window(parameters.odometry.initAccelerometerWindowSeconds),
          minimumSpan(parameters.odometry.initMinAccelerometerSeconds) {
        const std::vector<double> &fixedValues = parameters.odometry.initPoseAcceleration;
        // Any other length, empty included, leaves the fixed acceleration off.
        fixed = fixedValues.size() == 3;
        if (fixed) {
            fixedAcceleration = Eigen::Vector3d(fixedValues[0], fixedValues[1], fixedValues[2]);
        }
    }

    // Swapping with an empty vector frees the capacity, which vector::clear would keep.
    void clear() override { std::vector<AccelerometerRecord>().swap(samples); }

    bool isReady(double time) const override {
        return !samples.empty() && time - samples.front().time >= minimumSpan;
    }

    void add(const SyncedSample &sample) override {
        samples.push_back({sample.imu.time, sample.imu.accelerometer});
        if (samples.size() <= TRIM_SIZE) return;
        const std::size_t first = firstInWindow(samples.back().time);
        // Holds whenever the window is positive, as the newest sample is then inside it; otherwise
        // nothing is dropped.
        if (first < samples.size()) {
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(first));
        }
    }

    Eigen::Vector3d sum(double time, bool announceFixed) const override {
        if (fixed && announceFixed) {
            util::warn("%s: -initPoseAcceleration=[%.2f, %.2f, %.2f]", "VIO init",
                       fixedAcceleration.x(), fixedAcceleration.y(), fixedAcceleration.z());
            return fixedAcceleration;
        }
        std::size_t first = firstInWindow(time);
        // With no sample inside the window the whole buffer is summed; an empty buffer gives the
        // zero vector.
        if (first == samples.size()) first = 0;
        Eigen::Vector3d total = Eigen::Vector3d::Zero();
        for (std::size_t i = first; i < samples.size(); ++i) total += samples[i].acceleration;
        return total;
    }

private:
    // The first sample within the window before `time`; the size when none is.
    std::size_t firstInWindow(double time) const {
        // The test is strict: with a window of 0.5 and time 10, a sample at 9.5 is out and one at
        // 9.6 is in. Samples later than time count as inside.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (window > time - samples[i].time) return i;
        }
        return samples.size();
    }

    double window;
    double minimumSpan;
    bool fixed = false;
    Eigen::Vector3d fixedAcceleration = Eigen::Vector3d::Zero();
    std::vector<AccelerometerRecord> samples;
};

} // namespace

std::unique_ptr<AccelerometerSmoother> AccelerometerSmoother::create(const Parameters &parameters) {
    return std::make_unique<AccelerometerSmootherImpl>(parameters);
}

} // namespace odometry
