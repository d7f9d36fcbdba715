#ifndef TERVALO_TESTS_SLAM_LOOP_CLOSURE_REVISIT_SCENE_HPP
#define TERVALO_TESTS_SLAM_LOOP_CLOSURE_REVISIT_SCENE_HPP

// A place seen twice: old key frames 1, 2, 3 (times 0, 1, 2 s) near the
// origin observe map points 1000 + i at the scene's points; the latest key
// frame 10 (time 30 s) comes back to the place, but its map pose drifted and
// its own map points 2000 + i (made from the same views, same descriptors)
// sit at the drifted positions. Observations carry the distance along the ray.

#include <cmath>

#include "tests/slam/map_points/descriptor_scene.hpp"

namespace test {

class RevisitScene : public DescriptorScene {
public:
    static constexpr int LATEST = 10;

    void build(int pointCount = 200, double latestTime = 30.0) {
        addPoints(pointCount, 11);
        for (int k = 1; k <= 3; ++k) {
            slam::KeyFrame &keyFrame = addKeyFrame(k, oldPose(k));
            keyFrame.time = k - 1.0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                observeAs(keyFrame, 1000 + int(i), points[i], points[i], keyFrame.pose);
            }
        }
        slam::KeyFrame &latest = *map->createLatestKeyFrame(LATEST);
        latest.pose = drift * truePose;
        latest.vioPose = latest.pose;
        latest.time = latestTime;
        for (std::size_t i = 0; i < points.size(); ++i) {
            observeAs(latest, 2000 + int(i), drift * points[i], points[i], truePose);
        }
    }

    static util::SE3 oldPose(int k) { return at(0.05 * k, 0.0, -0.1 * k, 0.02 * k); }

    // The map point `id` at `position` observed by the key frame, whose true
    // pose `seenFrom` sees the true point `truth`; skipped when not visible.
    void observeAs(slam::KeyFrame &keyFrame, int id, const Eigen::Vector3d &position, const Eigen::Vector3d &truth,
                   const util::SE3 &seenFrom) {
        const Eigen::Vector3d inCamera = seenFrom.inverse() * truth;
        Eigen::Vector2d pixel;
        if (inCamera.z() < 0.1 || !trackerCamera->rayToPixel(inCamera, pixel) || !trackerCamera->isInside(pixel)) {
            return;
        }
        Eigen::Vector2f model;
        if (!map->camera(0).model->rayToModel(inCamera, model)) return;
        const bool created = !map->hasMapPoint(id);
        if (created) map->addMapPoint(id).position = position;
        slam::MapPointObservation &observation = map->addObservation(keyFrame.id, id);
        observation.mapPointId = id;
        observation.depth = float(inCamera.norm());
        observation.measurements.assign(1, {0, model.x(), model.y()});
        const Eigen::Vector3d view = (position - keyFrame.pose.translation()).normalized();
        slam::DescriptorObservationKey key;
        key.direction = {float(view.x()), float(view.y()), float(view.z())};
        key.logScale = float(std::log(inCamera.norm() / 400.0));
        const int point = id % 1000;
        map->addMapPointDescriptor(id, key, descriptors[std::size_t(point)].data(), BYTES);
    }

    const util::SE3 truePose = at(0.08, 0.02, -0.05, 0.03);
    const util::SE3 drift = at(0.35, -0.05, 0.2, 0.08);
};

} // namespace test

#endif
