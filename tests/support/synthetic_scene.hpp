#ifndef TERVALO_TESTS_SUPPORT_SYNTHETIC_SCENE_HPP
#define TERVALO_TESTS_SUPPORT_SYNTHETIC_SCENE_HPP

// Random camera scenes for geometry tests and benchmarks: 3-D points seen by
// a calibrated camera, with their normalized image points. Draws raw
// mt19937 outputs so the scenes are the same with every standard library.
// Header-only; each caller owns its generator.

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "examples/synthetic/random_draws.hpp"

namespace test {

// Uniform in [lo, hi) as the standard library's distribution draws it.
inline double uniformReal(std::mt19937 &rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Uniform in [lo, hi) from one raw 32-bit draw.
inline double uniform(std::mt19937 &rng, double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rng()) / 4294967296.0);
}

inline Eigen::Vector3d uniformVector(std::mt19937 &rng, double lo, double hi) {
    return Eigen::Vector3d(uniform(rng, lo, hi), uniform(rng, lo, hi), uniform(rng, lo, hi));
}

// A rotation about a random axis by an angle of at most `maxAngle` radians.
inline Eigen::Matrix3d randomRotation(std::mt19937 &rng, double maxAngle) {
    Eigen::Vector3d axis = uniformVector(rng, -1.0, 1.0);
    if (axis.norm() < 1e-3) axis = Eigen::Vector3d::UnitZ();
    return Eigen::AngleAxisd(uniform(rng, -maxAngle, maxAngle), axis.normalized())
        .toRotationMatrix();
}

// World-to-camera pose (camera point = rotation * X + translation) and
// points in front of the camera, within a 90 degree field of view.
struct PoseScene {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    std::vector<Eigen::Vector3d> worldPoints;
    std::vector<Eigen::Vector3d> cameraPoints;
    std::vector<Eigen::Vector2d> features;
};

inline PoseScene makePoseScene(std::mt19937 &rng, int count, double maxAngle = 0.8) {
    PoseScene scene;
    scene.rotation = randomRotation(rng, maxAngle);
    scene.translation = uniformVector(rng, -1.0, 1.0);
    for (int i = 0; i < count; ++i) {
        const double depth = uniform(rng, 2.0, 8.0);
        const Eigen::Vector3d camera(uniform(rng, -0.9, 0.9) * depth,
                                     uniform(rng, -0.9, 0.9) * depth, depth);
        scene.cameraPoints.push_back(camera);
        scene.worldPoints.push_back(scene.rotation.transpose() * (camera - scene.translation));
        scene.features.push_back(camera.head<2>() / camera.z());
    }
    return scene;
}

// Two views of the same points: the first camera at the origin, the second
// at `position` (unit length) with `rotation`, so that a first-camera point X
// is rotation * (X - position) in the second.
struct TwoViewScene {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d position;
    std::vector<Eigen::Vector2d> points1;
    std::vector<Eigen::Vector2d> points2;
};

inline TwoViewScene makeTwoViewScene(std::mt19937 &rng, int count, double maxAngle = 0.3) {
    TwoViewScene scene;
    scene.rotation = randomRotation(rng, maxAngle);
    scene.position = uniformVector(rng, -1.0, 1.0).normalized();
    while (static_cast<int>(scene.points1.size()) < count) {
        const double depth = uniform(rng, 3.0, 10.0);
        const Eigen::Vector3d X(uniform(rng, -0.8, 0.8) * depth, uniform(rng, -0.8, 0.8) * depth,
                                depth);
        const Eigen::Vector3d second = scene.rotation * (X - scene.position);
        if (second.z() < 0.5) continue;
        scene.points1.push_back(X.head<2>() / X.z());
        scene.points2.push_back(second.head<2>() / second.z());
    }
    return scene;
}

} // namespace test

#endif
