/*
 * Turns time stamps into a rate. addFrame writes positive gaps into a ring buffer and drops the
 * cached rate. fps recomputes it from a sorted copy and serves it from the cache until the next
 * frame arrives.
 */
#include "util/fps_estimator.hpp"

#include <algorithm>
#include <vector>

#include "util/error.hpp"

namespace util {
namespace {

class FpsEstimatorImpl : public FpsEstimator {
public:
    FpsEstimatorImpl(double initialValue, std::size_t window)
        : intervals(window, 0.0), initialValue(initialValue) {
        scratch.reserve(window);
    }

    void addFrame(double time) override {
        cacheValid = false;
        if (hasLastTime) {
            double dt = time - lastTime;
            if (dt > 0.0) {
                intervals[next] = dt;
                next = (next + 1) % intervals.size();
                if (count < intervals.size()) ++count;
            }
        }
        hasLastTime = true;
        lastTime = time;
    }

    double fps() override {
        if (count < 2) return initialValue;
        if (cacheValid) return cachedRate;
        // Until the ring fills, next equals count, so the used slots are exactly the first count
        // ones. Sorting a copy leaves the ring in arrival order, which replacing the oldest
        // interval depends on.
        scratch.assign(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(count));
        std::sort(scratch.begin(), scratch.end());
        // Intervals of 0.1 and 0.2 pick index 1, hence 0.2 and 5 Hz.
        double median = scratch[count / 2];
        if (median <= 0.0) return initialValue;
        cachedRate = 1.0 / median;
        cacheValid = true;
        return cachedRate;
    }

private:
    std::vector<double> intervals;
    std::size_t next = 0;
    std::size_t count = 0;
    double initialValue;
    bool hasLastTime = false;
    double lastTime = 0.0;
    bool cacheValid = false;
    double cachedRate = 0.0;
    std::vector<double> scratch;
};

} // namespace

std::unique_ptr<FpsEstimator> FpsEstimator::create(double initialValue, std::size_t window) {
    TERVALO_CHECK(window > 0);
    return std::make_unique<FpsEstimatorImpl>(initialValue, window);
}

} // namespace util
