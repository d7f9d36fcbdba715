/*
 * Sorts incoming readings into two queues: released ones, which next drains, and suspect ones,
 * which wait until later readings settle them. The last accepted reading is the reference for
 * every comparison and stands still while readings are held, so a spike can't become its own
 * baseline. Callers add a reading, then call next until it returns false.
 */
#include "odometry/imu_anomaly_filter.hpp"

#include <deque>

namespace odometry {
namespace {

struct Reading {
    double time = 0.0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, std::uint64_t maxRun)
        : squaredThreshold(threshold * threshold), maxRun(maxRun) {}

    void add(double time, const Eigen::Vector3d &value) override {
        const Reading reading{time, value};
        // The first reading has nothing to be compared with and passes; a distance equal to the
        // threshold passes too.
        const bool anomalous =
            hasLast && (reading.value - last.value).squaredNorm() > squaredThreshold;
        if (anomalous) {
            // With maxRun 2, two jumped readings are held and a third releases all three in order.
            if (held.size() < maxRun) {
                held.push_back(reading);
            } else {
                // The jump persisted: it is real.
                output.insert(output.end(), held.begin(), held.end());
                held.clear();
                output.push_back(reading);
            }
        } else {
            held.clear();
            output.push_back(reading);
        }
        if (held.empty()) {
            last = reading;
            hasLast = true;
        }
    }

    bool next(double &time, Eigen::Vector3d &value) override {
        if (!held.empty() || output.empty()) return false;
        time = output.front().time;
        value = output.front().value;
        output.pop_front();
        return true;
    }

private:
    const double squaredThreshold;
    const std::uint64_t maxRun;
    Reading last;
    std::deque<Reading> output;
    std::deque<Reading> held;
    bool hasLast = false;
};

} // namespace

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::create(double threshold,
                                                           std::uint64_t maxRun) {
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, maxRun);
}

} // namespace odometry
