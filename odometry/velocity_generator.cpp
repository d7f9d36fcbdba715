/*
 * Differences time-ordered positions to obtain a velocity. Both entry points work on one deque:
 * addPosition appends to it and generate searches it backwards, each also pruning old entries from
 * the front. The enabled flag gates the search: a velocity input clears it, and setEnabled can set
 * it again.
 */
#include "odometry/velocity_generator.hpp"

#include <deque>

#include "config/parameters.hpp"
#include "odometry/sensors/synced_sample.hpp"

namespace odometry {

namespace {

class VelocityGeneratorImpl : public VelocityGenerator {
public:
    // Keeps a pointer to the parameters, so they must outlive the generator. An interval of 1 s
    // and a tolerance of 0.2 s keep 3.2 s of history.
    explicit VelocityGeneratorImpl(const Parameters &parameters)
        : parameters(&parameters),
          maximumAge(3.0 * parameters.odometry.velocityFromPositionsSeconds +
                     parameters.odometry.auxiliaryMaxTimeDifference) {}

    void addPosition(const Position &position) override {
        // Strictly increasing times keep the difference d in generate positive.
        if (!history.empty() && position.time <= history.back().time) return;
        history.push_back(position);
        prune(position.time);
    }

    void generate(double time, Optional<VelocitySample> &velocity) override {
        if (velocity.present) {
            enabled = 0;
            return;
        }
        if (enabled == 0) return;
        prune(time);
        if (history.size() < 2) return;
        const Position &newest = history.back();
        const double interval = parameters->odometry.velocityFromPositionsSeconds;
        // The first index tried is size - 2, and d grows as i falls, so the first match has the
        // shortest sufficient span. With positions at 0, 0.4, 0.8 and 1.2 s and an interval of 0.5
        // s, 1.2 is paired with 0.4.
        for (std::size_t i = history.size() - 1; i-- > 0;) {
            const Position &older = history[i];
            const double d = newest.time - older.time;
            if (d > 3.0 * interval) return;
            if (d >= interval) {
                VelocitySample sample;
                sample.time = newest.time;
                sample.velocity = (newest.position - older.position) / d;
                sample.covariance = Eigen::Matrix3d::Identity();
                sample.generated = true;
                velocity = sample;
                return;
            }
        }
    }

    void setEnabled(int value) override { enabled = value; }

private:
    void prune(double time) {
        while (!history.empty() && time - history.front().time > maximumAge) history.pop_front();
    }

    const Parameters *parameters;
    double maximumAge;
    int enabled = 1;
    // Increasing time order.
    std::deque<Position> history;
};

} // namespace

std::unique_ptr<VelocityGenerator> VelocityGenerator::create(const Parameters &parameters) {
    return std::make_unique<VelocityGeneratorImpl>(parameters);
}

} // namespace odometry
