/*
 * Scans the whole pose trail for the entry closest in time to a request, then rejects a match that
 * is out of range.
 */
#include "odometry/vio_adapter.hpp"

#include <cmath>

namespace odometry {

std::pair<bool, int> VioAdapter::findNearestPose(double time, double maxTimeDifference) const {
    const int count = poseCount();
    int nearest = 0;
    double nearestDifference = 0.0;
    for (int i = 0; i < count; ++i) {
        const double difference = std::abs(poseTime(i) - time);
        if (i == 0 || difference < nearestDifference) {
            nearest = i;
            nearestDifference = difference;
        }
    }
    const double nearestTime = poseTime(nearest);
    // Trail times fall as the index grows, so a time below the last entry's precedes the whole
    // trail.
    if (nearest == count - 1 && time < nearestTime) return {false, 0};
    if (maxTimeDifference > 0.0 && std::abs(time - nearestTime) > maxTimeDifference) {
        return {false, 0};
    }
    return {true, nearest};
}

} // namespace odometry
