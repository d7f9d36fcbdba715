/*
 * Reads and writes pose files and measures how far an estimated trajectory strays from the true
 * one. compareTrajectory interpolates the truth at each estimate's time and aligns on the first
 * pose alone. The functions on TimedPose instead pair poses by time stamp, then fit or are given
 * an alignment and pass it to compareAligned, which adds the heading error. Both routes end in
 * compare for the position errors. Poses are expected in time order throughout, as the searches
 * and the final-error fields rely on it.
 */
#include "examples/synthetic/trajectory_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

namespace test {

namespace {

Eigen::Vector3d toEigen(const tervalo::Vector3d &v) { return {v.x, v.y, v.z}; }

Eigen::Quaterniond toEigen(const tervalo::Quaternion &q) {
    // Eigen's constructor takes w first. Unit length matters because the inverse of an Isometry3d
    // transposes the rotation, which is right only for an orthonormal matrix.
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
}

Eigen::Isometry3d poseMatrix(const tervalo::Pose &pose) {
    Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
    m.linear() = toEigen(pose.orientation).toRotationMatrix();
    m.translation() = toEigen(pose.position);
    return m;
}

} // namespace

std::vector<tervalo::Pose> readGroundTruth(const std::string &path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::vector<tervalo::Pose> poses;
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty()) continue;
        const nlohmann::json line = nlohmann::json::parse(text);
        tervalo::Pose pose;
        pose.time = line.at("time").get<double>();
        const nlohmann::json &p = line.at("position");
        pose.position = {p.at(0).get<double>(), p.at(1).get<double>(), p.at(2).get<double>()};
        const nlohmann::json &q = line.at("orientation");
        // The file stores w first while the struct takes x, y, z, w, hence the indices 1, 2, 3, 0.
        pose.orientation = {q.at(1).get<double>(), q.at(2).get<double>(), q.at(3).get<double>(),
                            q.at(0).get<double>()};
        poses.push_back(pose);
    }
    return poses;
}

std::vector<tervalo::Pose> readTrackingPoses(const std::string &path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::vector<tervalo::Pose> poses;
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty()) continue;
        const nlohmann::json line = nlohmann::json::parse(text);
        // Tested before the pose is read, so lines with another status need no position or
        // orientation. A line without a status is skipped as well.
        if (line.value("status", std::string()) != "TRACKING") continue;
        tervalo::Pose pose;
        pose.time = line.at("time").get<double>();
        const nlohmann::json &p = line.at("position");
        pose.position = {p.at("x").get<double>(), p.at("y").get<double>(),
                         p.at("z").get<double>()};
        const nlohmann::json &q = line.at("orientation");
        pose.orientation = {q.at("x").get<double>(), q.at("y").get<double>(),
                            q.at("z").get<double>(), q.at("w").get<double>()};
        poses.push_back(pose);
    }
    return poses;
}

std::string groundTruthLine(const tervalo::Pose &pose) {
    char text[512];
    // Seventeen significant digits bring every finite double back unchanged when read. The
    // orientation goes out w first, as readGroundTruth expects, and the caller adds the line
    // break.
    std::snprintf(text, sizeof(text),
                  "{\"time\":%.17g,\"position\":[%.17g,%.17g,%.17g],"
                  "\"orientation\":[%.17g,%.17g,%.17g,%.17g]}",
                  pose.time, pose.position.x, pose.position.y, pose.position.z,
                  pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
    return text;
}

tervalo::Pose groundTruthAt(const std::vector<tervalo::Pose> &truth, double time) {
    if (truth.empty()) throw std::runtime_error("empty ground truth");
    // Times outside the truth are clamped, not extrapolated; the pose returned then keeps its own
    // time, not the one asked for.
    if (time <= truth.front().time) return truth.front();
    if (time >= truth.back().time) return truth.back();
    // The checks above put time strictly between the first and last stamps, so the scan starts at
    // 1 and stops before running off the end.
    std::size_t next = 1;
    while (truth[next].time < time) ++next;
    const tervalo::Pose &a = truth[next - 1];
    const tervalo::Pose &b = truth[next];
    // The share of the way from a to b: for stamps 1.0 and 1.1 and time 1.025, s is 0.25 and the
    // position is 0.75 a + 0.25 b. The rotation uses slerp, which turns at a steady rate along the
    // shorter arc.
    const double s = b.time > a.time ? (time - a.time) / (b.time - a.time) : 0.0;
    const Eigen::Vector3d p = (1.0 - s) * toEigen(a.position) + s * toEigen(b.position);
    const Eigen::Quaterniond q = toEigen(a.orientation).slerp(s, toEigen(b.orientation));
    tervalo::Pose pose;
    pose.time = time;
    pose.position = {p.x(), p.y(), p.z()};
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    return pose;
}

namespace {

// An estimated position and the true position at its time.
struct PositionPair {
    double time = 0.0;
    Eigen::Vector3d estimated;
    Eigen::Vector3d truth;
};

// Errors of the aligned estimate; the pairs in time order.
void compare(const std::vector<PositionPair> &pairs, const Eigen::Isometry3d &alignment,
             TrajectoryError &error) {
    double sum = 0.0;
    // The final fields are overwritten on every turn, so they end up describing the last pair.
    // maxError grows from the value it already has, which is why callers pass a fresh result.
    for (const PositionPair &pair : pairs) {
        const Eigen::Vector3d aligned = alignment * pair.estimated;
        const double e = (aligned - pair.truth).norm();
        sum += e * e;
        error.maxError = std::max(error.maxError, e);
        error.finalError = e;
        error.finalTime = pair.time;
        error.finalPosition = {aligned.x(), aligned.y(), aligned.z()};
        error.truePosition = {pair.truth.x(), pair.truth.y(), pair.truth.z()};
    }
    error.count = pairs.size();
    if (!pairs.empty()) error.rmsError = std::sqrt(sum / static_cast<double>(pairs.size()));
}

// Sums straight lines between neighbouring poses; fewer than two poses give 0. The position
// argument lets one loop serve both pose types.
template <class Poses, class Position>
double pathLengthOf(const Poses &poses, const Position &position) {
    double length = 0.0;
    for (std::size_t i = 1; i < poses.size(); ++i) {
        length += (position(poses[i]) - position(poses[i - 1])).norm();
    }
    return length;
}

// Finds the first true pose no earlier than 1 ms before time and accepts it if it is at most 1 ms
// away, else returns null. With truth at 0.100 and 0.105, time 0.1004 matches the first, while
// 0.1025 finds 0.105, 2.5 ms off, and matches nothing. The pointer refers into truth, which must
// stay unchanged while it is in use.
const TimedPose *matching(const std::vector<TimedPose> &truth, double time) {
    const auto it = std::lower_bound(truth.begin(), truth.end(), time - 1e-3,
                                     [](const TimedPose &p, double t) { return p.time < t; });
    if (it == truth.end() || std::abs(it->time - time) > 1e-3) return nullptr;
    return &*it;
}

} // namespace

// The alignment carries the first estimated pose, position and full rotation, onto the truth at
// its time. The first error is therefore zero up to rounding and later ones show the drift since
// then; an error in the first orientation swings the whole path. The path length covers the entire
// truth, even where there is no estimate.
TrajectoryError compareTrajectory(const std::vector<tervalo::Pose> &estimate,
                                  const std::vector<tervalo::Pose> &truth) {
    if (estimate.empty()) throw std::runtime_error("no estimated poses");
    if (truth.size() < 2) throw std::runtime_error("too few ground-truth poses");
    // estimate frame -> truth frame
    const Eigen::Isometry3d alignment =
        poseMatrix(groundTruthAt(truth, estimate.front().time)) * poseMatrix(estimate.front()).inverse();
    std::vector<PositionPair> pairs;
    for (const tervalo::Pose &pose : estimate) {
        pairs.push_back({pose.time, toEigen(pose.position),
                         toEigen(groundTruthAt(truth, pose.time).position)});
    }
    TrajectoryError result;
    compare(pairs, alignment, result);
    result.pathLength =
        pathLengthOf(truth, [](const tervalo::Pose &p) { return toEigen(p.position); });
    return result;
}

namespace {

using PosePairs = std::vector<std::pair<const TimedPose *, const TimedPose *>>;

// Keeps the order of the estimate and drops poses without a true partner. The pairs point into
// both arguments, so neither vector may change while they are used.
PosePairs matchedPairs(const std::vector<TimedPose> &estimate,
                       const std::vector<TimedPose> &groundTruth) {
    PosePairs pairs;
    for (const TimedPose &pose : estimate) {
        if (const TimedPose *truth = matching(groundTruth, pose.time)) pairs.emplace_back(&pose, truth);
    }
    return pairs;
}

void compareAligned(const PosePairs &pairs, const Eigen::Isometry3d &alignment,
                    TrajectoryError &error) {
    std::vector<PositionPair> positions;
    for (const auto &[estimated, truth] : pairs) {
        positions.push_back({estimated->time, estimated->position, truth->position});
    }
    compare(positions, alignment, error);
    error.alignment = alignment;
    // Heading: the rotation about the vertical between the aligned estimate and the truth.
    double sum = 0.0;
    for (const auto &[estimated, truth] : pairs) {
        const Eigen::Matrix3d m =
            truth->imuToWorld * (alignment.linear() * estimated->imuToWorld).transpose();
        // For a pure turn by a about z the arguments are 2 sin a and 2 cos a, which gives a back;
        // with some tilt it is the closest turn about z. The result stays within half a turn, so
        // 359 degrees counts as 1.
        const double yaw = std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
        sum += yaw * yaw;
    }
    error.headingRmsError = pairs.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(pairs.size()));
}

} // namespace

TrajectoryError alignedTrajectoryError(const std::vector<TimedPose> &estimate,
                                       const std::vector<TimedPose> &groundTruth) {
    const PosePairs pairs = matchedPairs(estimate, groundTruth);
    TrajectoryError error;
    error.pathLength = pathLengthOf(groundTruth, [](const TimedPose &p) { return p.position; });
    // Nothing to average or divide by; the path length set above is still reported.
    if (pairs.empty()) return error;
    Eigen::Vector3d meanEstimate = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanTruth = Eigen::Vector3d::Zero();
    for (const auto &[estimated, truth] : pairs) {
        meanEstimate += estimated->position;
        meanTruth += truth->position;
    }
    meanEstimate /= static_cast<double>(pairs.size());
    meanTruth /= static_cast<double>(pairs.size());
    // The rotation about z that best turns the centred estimate onto the
    // centred truth (the vertical offsets do not depend on it).
    double sine = 0.0, cosine = 0.0;
    for (const auto &[estimated, truth] : pairs) {
        const Eigen::Vector3d e = estimated->position - meanEstimate;
        const Eigen::Vector3d g = truth->position - meanTruth;
        // Sums of cross and dot products in the horizontal plane. For e = (1, 0) and g = (0, 1)
        // sine is 1 and cosine 0, a yaw of 90 degrees. Far points weigh more, and a single pair,
        // being its own mean, gives yaw 0.
        sine += e.x() * g.y() - e.y() * g.x();
        cosine += e.x() * g.x() + e.y() * g.y();
    }
    error.yawOffset = std::atan2(sine, cosine);
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    alignment.linear() = Eigen::AngleAxisd(error.yawOffset, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // Needs the rotation first: it moves the turned mean of the estimate onto the mean of the
    // truth. Roll and pitch are not fitted, so a tilted estimate keeps that error.
    alignment.translation() = meanTruth - alignment.linear() * meanEstimate;
    compareAligned(pairs, alignment, error);
    return error;
}

TrajectoryError trajectoryError(const std::vector<TimedPose> &estimate,
                                const std::vector<TimedPose> &groundTruth,
                                std::size_t alignCount) {
    const PosePairs pairs = matchedPairs(estimate, groundTruth);
    TrajectoryError error;
    error.pathLength = pathLengthOf(groundTruth, [](const TimedPose &p) { return p.position; });
    if (pairs.empty()) return error;
    // At least one pair and at most all of them: an alignCount of 0 acts as 1.
    const std::size_t n = std::min(std::max<std::size_t>(alignCount, 1), pairs.size());
    // Mean of the yaw differences as a unit vector, robust against wrapping.
    Eigen::Vector2d direction = Eigen::Vector2d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Matrix3d m = pairs[i].second->imuToWorld * pairs[i].first->imuToWorld.transpose();
        const double yaw = std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
        // Yaws of 179 and -179 degrees add up to a vector along -x, so the mean is 180 degrees,
        // where averaging the numbers would give 0.
        direction += Eigen::Vector2d(std::cos(yaw), std::sin(yaw));
    }
    error.yawOffset = std::atan2(direction.y(), direction.x());
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    alignment.linear() = Eigen::AngleAxisd(error.yawOffset, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        // Each pair proposes the shift that would make its positions meet after the turn; the mean
        // of the n proposals is used.
        translation += pairs[i].second->position - alignment.linear() * pairs[i].first->position;
    }
    alignment.translation() = translation / static_cast<double>(n);
    compareAligned(pairs, alignment, error);
    return error;
}

// Fits nothing: the given alignment is applied as it stands and copied into the result, while
// yawOffset is left as constructed. Without matching pairs compareAligned still runs, giving a
// count and heading error of 0.
TrajectoryError trajectoryErrorWithAlignment(const std::vector<TimedPose> &estimate,
                                             const std::vector<TimedPose> &groundTruth,
                                             const Eigen::Isometry3d &alignment) {
    TrajectoryError error;
    error.pathLength = pathLengthOf(groundTruth, [](const TimedPose &p) { return p.position; });
    compareAligned(matchedPairs(estimate, groundTruth), alignment, error);
    return error;
}

} // namespace test
