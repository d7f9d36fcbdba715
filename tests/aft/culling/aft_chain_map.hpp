#ifndef TERVALO_TESTS_AFT_CULLING_AFT_CHAIN_MAP_HPP
#define TERVALO_TESTS_AFT_CULLING_AFT_CHAIN_MAP_HPP

// A small AFT map as the VIO side builds it: key frames 0..n-1 (frame
// number = id, 0.2 s apart) on a turning, accelerating IMU trajectory, each
// with its velocity-and-biases block and a recovered IMU factor from its
// predecessor (zero residual at the stored states), a pinhole camera 0
// (body = camera) and map points 5 m ahead of key frame 0 that every key
// frame observes without noise. Shared by the culling tests.

#include <memory>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "tests/aft/backend/imu_window.hpp"

namespace test {

inline constexpr int CHAIN_FIRST_POINT = 500;

inline std::unique_ptr<slam::Map> makeAftChainMap(int keyFrames, int points = 12, bool imuLinks = true) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::Camera &camera = map->addCamera(0);
    const double intrinsics[4] = {400.0, 400.0, 320.0, 240.0};
    camera.model = slam::Camera::Model::create(slam::Camera::Model::KIND_PINHOLE, intrinsics, 4);
    ImuState state = tiltedStartState();
    for (int k = 0; k < keyFrames; ++k) {
        aft::NonLinearRecoveredImuFactor factor;
        if (k > 0) {
            ImuWindow window(20, state);
            window.integrator->recoveredImuFactor(factor);
            state = window.end;
        }
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.pose = state.pose;
        keyFrame.vioPose = state.pose;
        keyFrame.time = 0.2 * k;
        keyFrame.frameIndex = k;
        map->createKeyFrameImuState(k).velocityAndBiases = state.velocityBias;
        if (k > 0) {
            map->setPreviousKeyFrame(k, k - 1);
            if (imuLinks) map->addLink(k - 1, k).setNonLinearRecoveredImuFactor(factor);
        }
    }
    const util::SE3 first = map->keyFrame(0, false).pose;
    for (int i = 0; i < points; ++i) {
        const int id = CHAIN_FIRST_POINT + i;
        const Eigen::Vector3d local(-1.5 + 0.27 * (i % 12), -1.0 + 0.5 * (i % 5), 5.0 + 0.3 * (i % 3));
        map->addMapPoint(id).position = first.rotation() * local + first.translation();
        for (auto &[k, keyFrame] : map->keyFrames()) {
            const Eigen::Vector3d c = keyFrame.pose.rotation().conjugate() * (map->mapPoint(id).position - keyFrame.pose.translation());
            slam::MapPointObservation &o = map->addObservation(k, id);
            o.measurements = {{0, float(400.0 * c.x() / c.z() + 320.0), float(400.0 * c.y() / c.z() + 240.0)}};
        }
    }
    return map;
}

} // namespace test

#endif
