#ifndef TERVALO_TESTS_SLAM_MAP_FIXTURES_HPP
#define TERVALO_TESTS_SLAM_MAP_FIXTURES_HPP

// Small SLAM maps for tests: key-frame chains with links and observations.

#include <initializer_list>
#include <memory>

#include "slam/map/map.hpp"

namespace test {

// Stored key frames with these ids (ascending), each the previous of the next,
// at time = id.
inline void addChain(slam::Map &map, std::initializer_list<int> ids) {
    slam::KeyFrame *previous = nullptr;
    for (const int id : ids) {
        slam::KeyFrame &keyFrame = map.addKeyFrame(id);
        keyFrame.time = id;
        keyFrame.previous = previous;
        previous = &keyFrame;
    }
}

// A relative-pose link with every weight equal to `weight`.
inline slam::KeyFrameLink &addLink(slam::Map &map, int first, int second,
                                   const util::SE3 &pose = util::SE3(), float weight = 1.0f) {
    slam::KeyFrameLink::Weights weights;
    weights.fill(weight);
    slam::KeyFrameLink &link = map.addLink(first, second);
    link.setRelativePose(pose, weights);
    return link;
}

// Creates the map point when missing and adds the observation (one
// measurement in camera 0).
inline slam::MapPointObservation &observe(slam::Map &map, int keyFrameId, int mapPointId) {
    if (!map.hasMapPoint(mapPointId)) map.addMapPoint(mapPointId);
    slam::MapPointObservation &observation = map.addObservation(keyFrameId, mapPointId);
    observation.measurements.push_back({0, 0.0f, 0.0f});
    return observation;
}

} // namespace test

#endif
