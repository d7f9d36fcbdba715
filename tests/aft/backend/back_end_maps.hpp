#ifndef TERVALO_TESTS_AFT_BACKEND_BACK_END_MAPS_HPP
#define TERVALO_TESTS_AFT_BACKEND_BACK_END_MAPS_HPP

// Small maps for the tests of the exchange between the AFT VIO side and its
// back end: key frames on the x axis with observed map points.

#include <set>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"

namespace test {

inline slam::VariableId keyFrameVariable(int id) { return slam::VariableId{slam::VariableId::KEY_FRAME, id}; }

inline util::SE3 poseAtX(double x) {
    return util::SE3::fromTranslationRotation(Eigen::Vector3d(x, 0.0, 0.0), Eigen::Quaterniond::Identity());
}

// Key frame `id` at x = id (or `x` when given) with its state all `id`,
// observing `mapPoints` (created at need), chained to `previous` unless -1.
inline void addKeyFrame(slam::Map &map, int id, const std::vector<int> &mapPoints, int previous = -1,
                        bool imuState = true, double x = -1e300) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = id;
    keyFrame.pose = poseAtX(x == -1e300 ? id : x);
    keyFrame.vioPose = keyFrame.pose;
    if (previous != -1) map.setPreviousKeyFrame(id, previous);
    if (imuState) map.createKeyFrameImuState(id).velocityAndBiases.setConstant(id);
    for (const int p : mapPoints) {
        if (!map.hasMapPoint(p)) map.addMapPoint(p).position = Eigen::Vector3d(p, 1.0, 5.0);
        map.addObservation(id, p).measurements.push_back({0, 0.1f, 0.2f});
    }
}

inline std::vector<int> idRange(int from, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(from + i);
    return out;
}

inline std::set<int> keyFrameIds(const slam::Map &map) {
    std::set<int> out;
    for (const auto &entry : map.keyFrames()) out.insert(entry.first);
    return out;
}

} // namespace test

#endif
