#ifndef TERVALO_TESTS_SLAM_MAP_POINTS_DESCRIPTOR_SCENE_HPP
#define TERVALO_TESTS_SLAM_MAP_POINTS_DESCRIPTOR_SCENE_HPP

// A SLAM map with one pinhole camera (640 x 480, f = 400, body = camera) and
// world points that each carry one random 32-byte ORB-like descriptor: the
// key points a key frame at a given pose would detect are the points'
// projections with their descriptors.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"

namespace test {

class DescriptorScene {
public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr std::size_t BYTES = 32;

    DescriptorScene() {
        tracker::Camera::Parameters p;
        p.focalLengthX = 400.0;
        p.focalLengthY = 400.0;
        p.principalPointX = 320.0;
        p.principalPointY = 240.0;
        trackerCamera = tracker::Camera::create(p, WIDTH, HEIGHT);
        slam::Camera &camera = map->addCamera(0);
        camera.model = slam::Camera::createModel(parameters.slam, trackerCamera);
    }

    // Points spread in front of the origin looking along +z, at depths 2..6 m.
    void addPoints(int count, unsigned seed = 7) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(2.0, 6.0);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < count; ++i) {
            points.emplace_back(lateral(random), lateral(random) * 0.75, depth(random));
            std::vector<std::uint8_t> d(BYTES);
            for (auto &b : d) b = std::uint8_t(byte(random));
            descriptors.push_back(d);
        }
    }

    // Key points of the points visible from a key frame at `pose` (body to
    // world); `indexOf` gets the point index of each key point.
    slam::CameraDescriptors detect(const util::SE3 &pose, std::vector<int> *indexOf = nullptr) const {
        slam::CameraDescriptors store;
        const util::SE3 worldToCamera = map->camera(0).pose * pose.inverse();
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector2d pixel;
            const Eigen::Vector3d x = worldToCamera * points[i];
            if (x.z() < 0.1 || !trackerCamera->rayToPixel(x, pixel) || !trackerCamera->isInside(pixel)) continue;
            slam::CameraDescriptors::KeyPoint keyPoint;
            keyPoint.x = float(pixel.x());
            keyPoint.y = float(pixel.y());
            store.addKeyPoint(keyPoint);
            store.addDescriptor(descriptors[i].data(), BYTES, 0, 0);
            if (indexOf) indexOf->push_back(int(i));
        }
        return store;
    }

    slam::KeyFrame &addKeyFrame(int id, const util::SE3 &pose) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = pose;
        return keyFrame;
    }

    static util::SE3 at(double x, double y, double z, double yawRadians = 0.0) {
        return util::SE3::fromTranslationRotation(
            Eigen::Vector3d(x, y, z), Eigen::Quaterniond(Eigen::AngleAxisd(yawRadians, Eigen::Vector3d::UnitY())));
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> trackerCamera;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::vector<Eigen::Vector3d> points;
    std::vector<std::vector<std::uint8_t>> descriptors;
    unsigned nextMapPointId = 100;
};

} // namespace test

#endif
