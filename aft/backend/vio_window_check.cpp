#include "aft/backend/vio_window_check.hpp"

#include <cmath>

namespace aft {

bool plausibleVioWindowCost(double cost, int judgedObservations, float outlierThreshold) {
    if (std::isnan(cost) || std::isinf(cost)) return false;
    if (cost < 0.0 || judgedObservations <= 0) return true;
    // The observations are two-dimensional (a measured depth adds a third,
    // which only makes the bound looser); the cost also holds the IMU
    // factors and the prior, which a sound window fits as well.
    const double bound = double(outlierThreshold) * double(outlierThreshold);
    return 2.0 * cost / (2.0 * judgedObservations) <= bound;
}

bool finiteKeyFrameState(const slam::Map &map, const slam::KeyFrame &keyFrame) {
    if (!keyFrame.pose.translation().allFinite() || !keyFrame.pose.rotation().coeffs().allFinite()) return false;
    if (!map.hasKeyFrameImuState(keyFrame.id)) return true;
    return map.keyFrameImuState(keyFrame.id).velocityAndBiases.allFinite();
}

} // namespace aft
