#include "examples/synthetic/trajectory_error.hpp"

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
    std::snprintf(text, sizeof(text),
                  "{\"time\":%.17g,\"position\":[%.17g,%.17g,%.17g],"
                  "\"orientation\":[%.17g,%.17g,%.17g,%.17g]}",
                  pose.time, pose.position.x, pose.position.y, pose.position.z,
                  pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
    return text;
}

tervalo::Pose groundTruthAt(const std::vector<tervalo::Pose> &truth, double time) {
    if (truth.empty()) throw std::runtime_error("empty ground truth");
    if (time <= truth.front().time) return truth.front();
    if (time >= truth.back().time) return truth.back();
    std::size_t next = 1;
    while (truth[next].time < time) ++next;
    const tervalo::Pose &a = truth[next - 1];
    const tervalo::Pose &b = truth[next];
    const double s = b.time > a.time ? (time - a.time) / (b.time - a.time) : 0.0;
    const Eigen::Vector3d p = (1.0 - s) * toEigen(a.position) + s * toEigen(b.position);
    const Eigen::Quaterniond q = toEigen(a.orientation).slerp(s, toEigen(b.orientation));
    tervalo::Pose pose;
    pose.time = time;
    pose.position = {p.x(), p.y(), p.z()};
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    return pose;
}

TrajectoryError compareTrajectory(const std::vector<tervalo::Pose> &estimate,
                                  const std::vector<tervalo::Pose> &truth) {
    if (estimate.empty()) throw std::runtime_error("no estimated poses");
    if (truth.size() < 2) throw std::runtime_error("too few ground-truth poses");
    const tervalo::Pose &first = estimate.front();
    const tervalo::Pose &last = estimate.back();
    // estimate frame -> truth frame
    const Eigen::Isometry3d alignment =
        poseMatrix(groundTruthAt(truth, first.time)) * poseMatrix(first).inverse();

    TrajectoryError result;
    const Eigen::Vector3d aligned = alignment * toEigen(last.position);
    const tervalo::Pose trueLast = groundTruthAt(truth, last.time);
    result.finalPosition = {aligned.x(), aligned.y(), aligned.z()};
    result.truePosition = trueLast.position;
    result.finalTime = last.time;
    result.finalError = (aligned - toEigen(trueLast.position)).norm();
    for (std::size_t i = 1; i < truth.size(); ++i) {
        result.pathLength += (toEigen(truth[i].position) - toEigen(truth[i - 1].position)).norm();
    }
    return result;
}

} // namespace test
