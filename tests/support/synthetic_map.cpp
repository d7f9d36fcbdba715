/*
 * Builds a map whose true poses and points are known, then measures how far the map's estimates
 * lie from them. The constructor adds cameras, key frames with their links, and points, and only
 * then projects the true points to make observations, since that needs the complete truth. perturb
 * moves the estimates but leaves the stored truth alone, and the two error methods compare both by
 * id. One seeded generator feeds points, noise and perturbation in turn, so an extra draw changes
 * all that follow.
 */
#include "tests/support/synthetic_map.hpp"
#include "tests/support/synthetic_scene.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace test {
namespace {

constexpr double SYNTHETIC_MAP_MIN_DEPTH = 0.5;
constexpr float LINK_VARIANCE = 1e-4f;

Eigen::Vector3d randomVector(std::mt19937 &rng, double scale) {
    return Eigen::Vector3d(uniformReal(rng, -scale, scale), uniformReal(rng, -scale, scale), uniformReal(rng, -scale, scale));
}

} // namespace

// The columns are the world directions of the body axes: x stays world x, y (image down) is world
// -z, and z (viewing direction) is world +y. The minus sign keeps the frame right-handed, as a
// rotation requires. Yaw multiplies from the left, so it turns about world z.
Eigen::Quaterniond lookingForward(double yaw) {
    Eigen::Matrix3d axes;
    axes.col(0) = Eigen::Vector3d::UnitX();
    axes.col(1) = -Eigen::Vector3d::UnitZ();
    axes.col(2) = Eigen::Vector3d::UnitY();
    return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() * axes);
}

SyntheticMap::SyntheticMap(const SyntheticMapOptions &options)
    : options_(options), map_(slam::Map::create()), rng_(options.seed) {
    slam::Map &map = *map_;
    for (int c = 0; c < options.cameras; ++c) {
        slam::Camera &camera = map.addCamera(c);
        // The pose maps body to camera coordinates, so camera 1 with x = -0.1 sits 0.1 m along the
        // body's +x.
        camera.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(-0.1 * c, 0.0, 0.0),
                                                         Eigen::Quaterniond::Identity());
        camera.model = slam::Camera::Model::create(slam::Camera::Model::KIND_NORMALIZED, nullptr, 0);
    }
    for (int k = 0; k < options.keyFrames; ++k) {
        const Eigen::Vector3d position(options.step * k, 0.05 * std::sin(double(k)), 1.5);
        const util::SE3 pose = util::SE3::fromTranslationRotation(position, lookingForward(0.03 * std::cos(double(k))));
        truePoses_.push_back(pose);
        slam::KeyFrame &keyFrame = map.addKeyFrame(k);
        keyFrame.time = 0.1 * k;
        keyFrame.pose = pose;
        keyFrame.vioPose = pose;
        if (k > 0) {
            map.setPreviousKeyFrame(k, k - 1);
            if (options.links) {
                slam::KeyFrameLink::Weights weights{};
                // Indices 0, 4, 8 and 9, 13, 17 are the diagonals of two 3 x 3 blocks; the rest
                // stay zero.
                for (int i = 0; i < 3; ++i) weights[4 * i] = weights[9 + 4 * i] = LINK_VARIANCE;
                // Takes the previous body frame to the current one, in exact agreement with the
                // true poses.
                map.addLink(k - 1, k).setRelativePose(pose.inverse() * truePoses_[k - 1], weights);
            }
        }
        if (options.inertial) map.createKeyFrameImuState(k);
    }
    const double width = options.step * (options.keyFrames - 1);
    for (int p = 0; p < options.points; ++p) {
        const Eigen::Vector3d point(uniformReal(rng_, -1.0, width + 1.0), uniformReal(rng_, 3.0, 7.0), uniformReal(rng_, 0.5, 2.5));
        truePoints_.push_back(point);
        map.addMapPoint(FIRST_POINT + p).position = point;
    }
    for (int k = 0; k < options.keyFrames; ++k) {
        const util::SE3 worldToBody = truePoses_[k].inverse();
        for (int p = 0; p < options.points; ++p) {
            slam::MapPointObservation observation;
            observation.mapPointId = FIRST_POINT + p;
            for (int c = 0; c < options.cameras; ++c) {
                const Eigen::Vector3d x = map.camera(c).pose * (worldToBody * truePoints_[p]);
                if (x.z() < SYNTHETIC_MAP_MIN_DEPTH) continue;
                Eigen::Vector2d n = x.head<2>() / x.z();
                // Tested before noise is added, so a noisy measurement may fall slightly outside.
                if (n.cwiseAbs().maxCoeff() > options.fieldOfView) continue;
                if (options.observationNoise > 0.0) {
                    std::normal_distribution<double> noise(0.0, options.observationNoise);
                    n += Eigen::Vector2d(noise(rng_), noise(rng_));
                }
                observation.measurements.push_back({c, float(n.x()), float(n.y())});
            }
            if (observation.measurements.empty()) continue;
            slam::MapPointObservation &stored = map.addObservation(k, FIRST_POINT + p);
            stored.measurements = observation.measurements;
        }
    }
}

void SyntheticMap::perturb(double position, double angle, double point) {
    for (auto &[id, keyFrame] : map_->keyFrames()) {
        // Key frame 0 keeps its true pose and anchors the map, because the errors are measured
        // without any alignment.
        if (id == 0) continue;
        keyFrame.pose.translation() += randomVector(rng_, position);
        const Eigen::Vector3d axis = randomVector(rng_, 1.0).normalized();
        // Each key frame turns by the full angle, while position and point only bound the shift
        // per axis.
        keyFrame.pose.rotation() = keyFrame.pose.rotation() * Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis));
    }
    for (auto &[id, mapPoint] : map_->mapPoints()) mapPoint.position += randomVector(rng_, point);
}

// Compares positions only, not rotations. The id indexes truePoses_ directly, so the map must hold
// no key frames beyond those built here.
double SyntheticMap::keyFrameError() const {
    double largest = 0.0;
    for (const auto &[id, keyFrame] : map_->keyFrames()) {
        largest = std::max(largest, (keyFrame.pose.translation() - truePoses_[id].translation()).norm());
    }
    return largest;
}

double SyntheticMap::pointError() const {
    double largest = 0.0;
    for (const auto &[id, mapPoint] : map_->mapPoints()) {
        largest = std::max(largest, (mapPoint.position - truePoint(id)).norm());
    }
    return largest;
}

} // namespace test
