/*
 * Pairs estimated poses with ground truth by time, aligns them by one yaw and one translation
 * taken from the first pairs, and measures the remaining position errors over all pairs. Roll,
 * pitch and scale are not fitted, so errors in them stay in the result.
 */
#include "tests/support/trajectory_error.hpp"

#include <algorithm>
#include <cmath>

namespace test {
namespace {

// Needs truth sorted by time. Gives the first pose within 1 ms, not the nearest, as a pointer into
// truth, or null.
const TimedPose *matching(const std::vector<TimedPose> &truth, double time) {
    const auto it = std::lower_bound(truth.begin(), truth.end(), time - 1e-3,
                                     [](const TimedPose &p, double t) { return p.time < t; });
    if (it == truth.end() || std::abs(it->time - time) > 1e-3) return nullptr;
    return &*it;
}

} // namespace

TrajectoryError trajectoryError(const std::vector<TimedPose> &estimate,
                                const std::vector<TimedPose> &groundTruth,
                                std::size_t alignCount) {
    std::vector<std::pair<const TimedPose *, const TimedPose *>> pairs;
    for (const TimedPose &pose : estimate) {
        if (const TimedPose *truth = matching(groundTruth, pose.time)) pairs.emplace_back(&pose, truth);
    }
    TrajectoryError error;
    if (pairs.empty()) return error;
    // An alignCount of 0 still aligns on one pair.
    const std::size_t n = std::min(std::max<std::size_t>(alignCount, 1), pairs.size());
    // Mean of the yaw differences as a unit vector, robust against wrapping.
    Eigen::Vector2d direction = Eigen::Vector2d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Matrix3d m = pairs[i].second->imuToWorld * pairs[i].first->imuToWorld.transpose();
        // For a pure turn by a about z this is atan2(2 sin a, 2 cos a) = a.
        const double yaw = std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
        direction += Eigen::Vector2d(std::cos(yaw), std::sin(yaw));
    }
    error.yawOffset = std::atan2(direction.y(), direction.x());
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(error.yawOffset, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // Depends on the rotation, so the yaw must be settled first.
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        translation += pairs[i].second->position - rotation * pairs[i].first->position;
    }
    translation /= static_cast<double>(n);

    double sum = 0.0;
    for (const auto &[estimated, truth] : pairs) {
        const double e = (rotation * estimated->position + translation - truth->position).norm();
        sum += e * e;
        error.maxError = std::max(error.maxError, e);
        // Overwritten for each pair, so the last one in estimate order remains.
        error.finalError = e;
    }
    error.count = pairs.size();
    error.rmsError = std::sqrt(sum / static_cast<double>(pairs.size()));
    return error;
}

} // namespace test
