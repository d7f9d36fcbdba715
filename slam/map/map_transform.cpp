#include "slam/map/map_transform.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "util/rotation.hpp"

namespace slam {

void applyMapTransform(Map &map, const util::SE3 &transform) {
    const Eigen::Matrix3d rotation = transform.rotation().toRotationMatrix();
    for (auto &entry : map.keyFrames()) {
        KeyFrame &keyFrame = entry.second;
        keyFrame.pose = transform * keyFrame.pose;
        if (map.hasKeyFrameImuState(keyFrame.id)) {
            auto &state = map.keyFrameImuState(keyFrame.id).velocityAndBiases;
            state.head<3>() = rotation * state.head<3>();
        }
    }
    for (auto &entry : map.mapPoints()) entry.second.position = transform * entry.second.position;
}

void shareLatestCorrection(Map &map, KeyFrame &latest, const util::SE3 &before, double share) {
    const Eigen::Vector3d position =
        before.translation() + share * (latest.pose.translation() - before.translation());
    const Eigen::Quaterniond rotation =
        before.rotation().normalized().slerp(share, latest.pose.rotation().normalized());
    const Eigen::Matrix3d turn =
        util::yawOnlyRotation(rotation.toRotationMatrix() * latest.pose.rotationMatrix().transpose());
    const util::SE3 move =
        util::SE3::fromTranslationRotation(position - turn * latest.pose.translation(), Eigen::Quaterniond(turn));
    applyMapTransform(map, move);
    latest.pose = move * latest.pose;
}

bool alignMapToGravity(Map &map, bool newestOnly, double minAngleDegrees) {
    if (map.keyFrameCount() == 0) return false;
    const Eigen::Vector3d down(0.0, 0.0, -1.0);
    Eigen::Quaterniond q;
    if (newestOnly) {
        const KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
        const Eigen::Matrix3d reference = newest.vioPose.rotationMatrix();
        const Eigen::Matrix3d estimated = newest.pose.rotationMatrix();
        q = Eigen::Quaterniond(Eigen::Matrix3d(reference * estimated.transpose())).normalized();
    } else {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const auto &entry : map.keyFrames()) {
            const KeyFrame &keyFrame = entry.second;
            sum += keyFrame.pose.rotationMatrix() * (keyFrame.vioPose.rotationMatrix().transpose() * down);
        }
        if (sum.squaredNorm() < 1e-6) return false;
        q = Eigen::Quaterniond::FromTwoVectors(sum.normalized(), down);
    }
    // Keep the tilt only: the heading is not observable from gravity.
    q.z() = 0.0;
    if (q.squaredNorm() < 1e-6) return false;
    q.normalize();
    // Rounding can push the cosine just outside [-1, 1].
    const double cosine = std::clamp((q.toRotationMatrix().trace() - 1.0) / 2.0, -1.0, 1.0);
    const double angleDegrees = std::acos(cosine) / M_PI * 180.0;
    if (minAngleDegrees > angleDegrees) return false;
    applyMapTransform(map, util::SE3::fromTranslationRotation(Eigen::Vector3d::Zero(), q));
    return true;
}

} // namespace slam
