/*
 * Scales a measurement variance by how soon an update follows the previous one; the time of the
 * last call is the only state that changes.
 */
#include "odometry/ekf/ekf_update_uncertainty.hpp"

#include <algorithm>
#include <limits>

namespace odometry {
namespace {

// Floor of the spacing, bounding the variance at base * interval * 1e5.
constexpr double MIN_SPACING = 1e-5;

class EkfUpdateUncertaintyImpl final : public EkfUpdateUncertainty {
public:
    EkfUpdateUncertaintyImpl(double interval, double base) : base(base), interval(interval) {}

    double computeVariance(double t) override {
        const double spacing = t - lastTime;
        lastTime = t;
        if (spacing >= interval) return base;
        // With interval 0.1 and base 2, a spacing of 0.05 gives 4; a zero or negative spacing
        // falls to the floor.
        return base * interval / std::max(MIN_SPACING, spacing);
    }

private:
    double base;
    // Makes the first spacing infinite, so the first call returns base.
    double lastTime = -std::numeric_limits<double>::infinity();
    double interval;
};

} // namespace

std::unique_ptr<EkfUpdateUncertainty> EkfUpdateUncertainty::create(double interval, double base) {
    return std::make_unique<EkfUpdateUncertaintyImpl>(interval, base);
}

} // namespace odometry
