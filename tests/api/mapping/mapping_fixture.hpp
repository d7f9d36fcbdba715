#ifndef TERVALO_TESTS_API_MAPPING_FIXTURE_HPP
#define TERVALO_TESTS_API_MAPPING_FIXTURE_HPP

// A hand-built SLAM map with its input frame sets, for the mapper and its
// public frame sets: pinhole cameras of 320 x 240 pixels (f = 200), camera 1
// 0.1 m to the right of camera 0, map cameras wrapping the same models.

#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tracker/frame/depth_frame.hpp"

namespace test {

inline Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) << x, y, z;
    return m;
}

struct MappingFixture {
    explicit MappingFixture(int cameraCount) : map(slam::Map::create()) {
        std::vector<PinholeView> views(static_cast<std::size_t>(cameraCount));
        // Camera 1 sits at x = +0.1 in the body frame.
        if (cameraCount > 1) views[1].worldToCamera = translation(-0.1, 0, 0);
        builder = std::make_unique<FrameSetBuilder>(parameters, views);
        for (int i = 0; i < cameraCount; ++i) {
            slam::Camera &camera = map->addCamera(i);
            camera.pose = util::SE3::fromMatrix(views[static_cast<std::size_t>(i)].worldToCamera);
            camera.model = slam::Camera::createModel(parameters.slam, builder->cameras[static_cast<std::size_t>(i)]);
        }
    }

    // A grey image per camera; image k is filled with 10 * (k + 1).
    std::shared_ptr<tracker::FrameSet> frameSet(int cameraCount) {
        std::vector<cv::Mat> images;
        for (int k = 0; k < cameraCount; ++k) images.push_back(cv::Mat(240, 320, CV_8UC1, cv::Scalar(10 * (k + 1))));
        auto set = builder->make(images);
        kept.push_back(set);
        return set;
    }

    slam::KeyFrame &addKeyFrame(int id, const util::SE3 &pose, double time) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = pose;
        keyFrame.time = time;
        return keyFrame;
    }

    // A map point at `position` seen by the key frame in the given cameras
    // (normalised coordinates of the point in each camera).
    void observe(int keyFrameId, int mapPointId, const Eigen::Vector3d &position,
                 const std::vector<int> &cameras) {
        if (!map->hasMapPoint(mapPointId)) map->addMapPoint(mapPointId).position = position;
        const slam::KeyFrame &keyFrame = map->keyFrame(keyFrameId, false);
        slam::MapPointObservation &observation = map->addObservation(keyFrameId, mapPointId);
        for (int c : cameras) {
            const slam::Camera &camera = map->camera(c);
            const Eigen::Vector3d inCamera = camera.pose * (keyFrame.pose.inverse() * position);
            observation.measurements.push_back({c, static_cast<float>(inCamera.x() / inCamera.z()),
                                                static_cast<float>(inCamera.y() / inCamera.z())});
        }
    }

    odometry::Parameters parameters;
    std::unique_ptr<FrameSetBuilder> builder;
    std::unique_ptr<slam::Map> map;
    std::vector<std::shared_ptr<tracker::FrameSet>> kept;
};

inline util::SE3 pose(const Eigen::Vector3d &t, const Eigen::Quaterniond &q) {
    return util::SE3::fromTranslationRotation(t, q.normalized());
}

} // namespace test

#endif
