/*
 * Moves the key frames and points of a map rigidly: by one transform for all, by a turn about the
 * vertical and a shift that fade with time, or by a pure tilt found from the odometry
 * orientations. The fading correction stores a move per key frame and then looks it up for the
 * points, so its key-frame loop has to run before its point loop. The gravity alignment only finds
 * a rotation and hands it to applyMapTransform.
 */
#include "slam/map/map_transform.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <Eigen/Geometry>
#include <absl/container/flat_hash_map.h>

#include "util/rotation.hpp"

namespace slam {

namespace {

// A key frame's pose and its velocity moved by `transform` (rotation: its rotation's matrix).
void moveKeyFrame(Map &map, KeyFrame &keyFrame, const util::SE3 &transform, const Eigen::Matrix3d &rotation) {
    keyFrame.pose = transform * keyFrame.pose;
    if (map.hasKeyFrameImuState(keyFrame.id)) {
        auto &state = map.keyFrameImuState(keyFrame.id).velocityAndBiases;
        // A velocity has no position, so it takes the rotation without the translation; the
        // entries behind the first three stay as they are.
        state.head<3>() = rotation * state.head<3>();
    }
}

} // namespace

void applyMapTransform(Map &map, const util::SE3 &transform) {
    const Eigen::Matrix3d rotation = transform.rotation().toRotationMatrix();
    for (auto &entry : map.keyFrames()) moveKeyFrame(map, entry.second, transform, rotation);
    for (auto &entry : map.mapPoints()) entry.second.position = transform * entry.second.position;
}

namespace {

// x -> R(part * angle) (x - pivot) + pivot + part * shift: `part` of a turn
// about the vertical through `pivot` and a shift.
struct PartialMove {
    Eigen::Vector3d pivot = Eigen::Vector3d::Zero();
    Eigen::Vector3d shift = Eigen::Vector3d::Zero();
    double angle = 0.0;

    util::SE3 of(double part) const {
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(part * angle, Eigen::Vector3d::UnitZ()));
        // Multiplied out, the pivot itself lands on pivot + part * shift, whatever the angle.
        return util::SE3::fromTranslationRotation(pivot + part * shift - turn * pivot, turn);
    }
};

double partOf(const CorrectionReach &reach, double time) {
    // Tested first, so a recent key frame moves in full however far it is from targetTime. For
    // older ones, with targetTime 10 and seconds 4, time 9 gives 0.75 and time 6 gives 0.
    if (time >= reach.recentFrom) return 1.0;
    if (reach.seconds <= 0.0) return time == reach.targetTime ? 1.0 : 0.0;
    return std::max(0.0, 1.0 - std::abs(time - reach.targetTime) / reach.seconds);
}

} // namespace

void shareLatestCorrection(Map &map, KeyFrame &latest, const util::SE3 &before, double share,
                           const CorrectionReach &reach) {
    const Eigen::Vector3d position =
        before.translation() + share * (latest.pose.translation() - before.translation());
    const Eigen::Quaterniond rotation =
        before.rotation().normalized().slerp(share, latest.pose.rotation().normalized());
    // Wanted orientation times the inverse of the present one: the turn in map axes that leads
    // from latest's pose to the interpolated one, then reduced to its yaw.
    const Eigen::Matrix3d turn =
        util::yawOnlyRotation(rotation.toRotationMatrix() * latest.pose.rotationMatrix().transpose());
    PartialMove move;
    move.pivot = latest.pose.translation();
    move.shift = position - move.pivot;
    move.angle = std::atan2(turn(1, 0), turn(0, 0));

    // Each key frame's move (none where its part is nothing), for the
    // points it observed first.
    absl::flat_hash_map<int, std::optional<util::SE3>> moves;
    for (auto &[id, keyFrame] : map.keyFrames()) {
        const double part = partOf(reach, keyFrame.time);
        // The entry is made even when the key frame stays put: an empty entry holds its points
        // still, whereas a missing one gives them the full move.
        std::optional<util::SE3> &m = moves[id];
        if (part <= 0.0) continue;
        m = move.of(part);
        moveKeyFrame(map, keyFrame, *m, m->rotation().toRotationMatrix());
    }
    const util::SE3 full = move.of(1.0);
    for (auto &[id, point] : map.mapPoints()) {
        const std::vector<int> &observers = map.sortedObservingKeyFrames(id);
        const auto found = observers.empty() ? moves.end() : moves.find(observers.front());
        // Seen only by the latest key frame (or by none): it goes with it.
        const util::SE3 *m = found == moves.end() ? &full : found->second ? &*found->second : nullptr;
        if (m) point.position = *m * point.position;
    }
    latest.pose = full * latest.pose;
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
            // Takes the odometry's down direction into the key frame's own axes and from there
            // into the map's, where a level map would give (0, 0, -1) again.
            sum += keyFrame.pose.rotationMatrix() * (keyFrame.vioPose.rotationMatrix().transpose() * down);
        }
        // Directions that cancel out leave no mean to align.
        if (sum.squaredNorm() < 1e-6) return false;
        q = Eigen::Quaterniond::FromTwoVectors(sum.normalized(), down);
    }
    // Keep the tilt only: the heading is not observable from gravity.
    q.z() = 0.0;
    // A half turn about the vertical has only a z part, so nothing is left to normalise.
    if (q.squaredNorm() < 1e-6) return false;
    q.normalize();
    // Rounding can push the cosine just outside [-1, 1].
    const double cosine = std::clamp((q.toRotationMatrix().trace() - 1.0) / 2.0, -1.0, 1.0);
    // A rotation's trace is 1 + 2 cos(angle): a trace of 2 gives cosine 0.5 and 60 degrees.
    const double angleDegrees = std::acos(cosine) / M_PI * 180.0;
    if (minAngleDegrees > angleDegrees) return false;
    applyMapTransform(map, util::SE3::fromTranslationRotation(Eigen::Vector3d::Zero(), q));
    return true;
}

} // namespace slam
