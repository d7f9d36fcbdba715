#ifndef TERVALO_TESTS_SUPPORT_SYNTHETIC_MAP_HPP
#define TERVALO_TESTS_SUPPORT_SYNTHETIC_MAP_HPP

// A SLAM map with known truth for the optimiser tests and benchmarks: key
// frames along a sideways walk at 1.5 m height (body = camera 0, looking
// horizontally along world +y, world z up), linked by relative-pose odometry
// constraints, cameras with the normalized model, and map points in front of
// them observed in camera 0 (and camera 1 when there are two), without noise
// unless asked. Key-frame ids are 0, 1, ...; map-point ids 100, 101, ...

#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "slam/map/map.hpp"

namespace test {

struct SyntheticMapOptions {
    int keyFrames = 6;
    int points = 60;
    int cameras = 1;
    // Velocity-and-biases blocks on every key frame.
    bool inertial = false;
    // Relative-pose links between consecutive key frames.
    bool links = true;
    // Metres between consecutive key frames.
    double step = 0.3;
    // Half-width of the view on the normalised image plane (1: 90 degrees).
    double fieldOfView = 1.0;
    // Standard deviation of the observations on the normalised image plane.
    double observationNoise = 0.0;
    std::uint32_t seed = 1;
};

class SyntheticMap {
public:
    explicit SyntheticMap(const SyntheticMapOptions &options = {});

    slam::Map &map() { return *map_; }
    const util::SE3 &truePose(int keyFrameId) const { return truePoses_.at(keyFrameId); }
    const Eigen::Vector3d &truePoint(int mapPointId) const { return truePoints_.at(mapPointId - FIRST_POINT); }

    // Moves the key frames' map poses (not the first one) and the points.
    void perturb(double position, double angle, double point);
    // Largest distance of a key frame's map position, or a point, from the truth.
    double keyFrameError() const;
    double pointError() const;

    static constexpr int FIRST_POINT = 100;

private:
    SyntheticMapOptions options_;
    std::unique_ptr<slam::Map> map_;
    std::vector<util::SE3> truePoses_;
    std::vector<Eigen::Vector3d> truePoints_;
    std::mt19937 rng_;
};

// Body-to-world rotation of a key frame whose camera (body) looks along
// world +y with world z up, turned by `yaw` about world z.
Eigen::Quaterniond lookingForward(double yaw);

} // namespace test

#endif
