/*
 * Generates a bundle adjustment problem with known truth, hands it to a solver and measures what
 * error remains. The constructor draws the true path and points, projects them into noisy
 * observations and derives perturbed starting values. fill() then registers pointers into the
 * public value vectors, a solver works on those values through them, and the error methods compare
 * the vectors with the truth. reset() restores the start for another run.
 */
#include "tests/support/synthetic_bundle_adjustment.hpp"

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "examples/synthetic/random_draws.hpp"
#include "tests/support/synthetic_scene.hpp"

namespace test {
namespace {

// Observations need the point this far in front of the camera and inside
// this half-width of the normalised image plane.
constexpr double MIN_DEPTH = 0.5;
constexpr double MAX_NORMALIZED = 0.8;
constexpr double OUTLIER_PIXELS = 30.0;

// `from` is an index into the flat array, not a point number, and must be a multiple of 3. With no
// triple left the result is 0.
double rms(const std::vector<double> &values, const std::vector<double> &truth, std::size_t from) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = from; i + 2 < values.size(); i += 3) {
        sum += (Eigen::Vector3d(values[i], values[i + 1], values[i + 2]) -
                Eigen::Vector3d(truth[i], truth[i + 1], truth[i + 2]))
                   .squaredNorm();
        ++count;
    }
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

} // namespace

// One generator feeds every stage in turn, so adding, removing or reordering draws changes all
// later values for the same seed.
SyntheticBundleAdjustment::SyntheticBundleAdjustment(const SyntheticBundleAdjustmentOptions &options)
    : options_(options) {
    std::mt19937 rng(options.seed);
    const int keyFrames = options.keyFrames;

    // A 1.8 m sideways walk with a little bobbing, the camera (body z)
    // looking roughly along world +z and turning a few degrees.
    std::vector<Eigen::Quaterniond> trueRotations;
    for (int k = 0; k < keyFrames; ++k) {
        // A single key frame takes s = 0, which avoids dividing by zero.
        const double s = keyFrames > 1 ? double(k) / double(keyFrames - 1) : 0.0;
        const Eigen::Vector3d position(1.8 * s, 0.1 * std::sin(6.0 * s), 0.05 * std::cos(4.0 * s));
        const Eigen::Quaterniond rotation(randomRotation(rng, 0.08));
        trueRotations.push_back(rotation);
        truePositions_.insert(truePositions_.end(), {position.x(), position.y(), position.z()});
    }
    for (int p = 0; p < options.points; ++p) {
        const Eigen::Vector3d point(uniform(rng, -1.5, 3.3), uniform(rng, -1.5, 1.5), uniform(rng, 3.0, 7.0));
        truePoints_.insert(truePoints_.end(), {point.x(), point.y(), point.z()});
    }

    // Pixels to normalised units: 1 pixel at focal length 500 is 0.002.
    const double noise = options.pixelNoise / options.focalLength;
    for (int k = 0; k < keyFrames; ++k) {
        const Eigen::Vector3d position(truePositions_[3 * k], truePositions_[3 * k + 1], truePositions_[3 * k + 2]);
        for (int p = 0; p < options.points; ++p) {
            const Eigen::Vector3d world(truePoints_[3 * p], truePoints_[3 * p + 1], truePoints_[3 * p + 2]);
            // The camera sits at the body origin with identity rotation, so body coordinates are
            // camera coordinates.
            const Eigen::Vector3d camera = trueRotations[k].conjugate() * (world - position);
            // Tested before the division by z, which also rejects points behind the camera.
            if (camera.z() < MIN_DEPTH) continue;
            Eigen::Vector2d normalized = camera.head<2>() / camera.z();
            if (normalized.cwiseAbs().maxCoeff() > MAX_NORMALIZED) continue;
            normalized += Eigen::Vector2d(gaussian(rng, noise), gaussian(rng, noise));
            // An outlier keeps its noise and moves a fixed distance in a random direction: 30 /
            // 500 = 0.06 in normalised units.
            if (uniform(rng, 0.0, 1.0) < options.outlierShare) {
                const double angle = uniform(rng, 0.0, 2.0 * M_PI);
                normalized += OUTLIER_PIXELS / options.focalLength * Eigen::Vector2d(std::cos(angle), std::sin(angle));
            }
            // Rejected pairs leave no entry, so observations run by key frame and then by point,
            // with gaps.
            observations_.push_back({k, p, normalized.cast<float>()});
        }
    }

    for (int k = 0; k < keyFrames; ++k) {
        const bool fixed = k < options.fixedKeyFrames;
        for (int i = 0; i < 3; ++i) {
            // Fixed key frames start exactly at the truth, and no noise is drawn for them.
            startPositions_.push_back(truePositions_[3 * k + i] + (fixed ? 0.0 : gaussian(rng, options.positionNoise)));
        }
        Eigen::Quaterniond start = trueRotations[k];
        // Multiplying on the right applies the disturbance in the body frame.
        if (!fixed) start = start * Eigen::Quaterniond(randomRotation(rng, options.angleNoise));
        startOrientations_.insert(startOrientations_.end(), {start.x(), start.y(), start.z(), start.w()});
    }
    for (double value : truePoints_) startPoints_.push_back(value + gaussian(rng, options.pointNoise));
    reset();
}

void SyntheticBundleAdjustment::reset() {
    positions = startPositions_;
    orientations = startOrientations_;
    points = startPoints_;
}

// Blocks are registered before the residuals that refer to them by the same addresses. The value
// vectors must not be resized afterwards, or those pointers dangle. Clearing first lets one
// problem be filled repeatedly.
std::vector<slam::ProblemAdapter::ResidualHandle> SyntheticBundleAdjustment::fill(slam::ProblemAdapter &problem) {
    problem.clear();
    for (int k = 0; k < options_.keyFrames; ++k) {
        const bool fixed = k < options_.fixedKeyFrames;
        problem.addPoseBlocks({&positions[3 * k], &orientations[4 * k], fixed, fixed});
    }
    for (int p = 0; p < options_.points; ++p) problem.addPointBlock({&points[3 * p], false});
    slam::ProblemAdapter::CameraBlocks camera;
    camera.position = cameraPosition_;
    camera.orientation = cameraOrientation_;
    camera.positionConstant = camera.orientationConstant = true;
    problem.addCameraBlocks(camera);

    std::vector<slam::ProblemAdapter::ResidualHandle> handles;
    for (const Observation &o : observations_) handles.push_back(problem.addResidualBlock(record(o)));
    problem.finishProblem();
    return handles;
}

slam::ProblemAdapter::ResidualBlock::ReprojectionError SyntheticBundleAdjustment::record(const Observation &o) {
    slam::ProblemAdapter::ResidualBlock::ReprojectionError record;
    record.observation = o.normalized;
    record.weight = Eigen::Matrix2f::Identity() * float(options_.focalLength / options_.pixelNoise);
    record.blocks = {&positions[3 * o.keyFrame], &orientations[4 * o.keyFrame], &points[3 * o.point],
                     cameraPosition_, cameraOrientation_};
    return record;
}

double SyntheticBundleAdjustment::keyFramePositionError() const {
    // Skips three values per fixed key frame, so with two fixed the sum starts at index 6; their
    // zero error would otherwise dilute the result.
    return rms(positions, truePositions_, 3 * std::size_t(options_.fixedKeyFrames));
}

double SyntheticBundleAdjustment::pointError() const { return rms(points, truePoints_, 0); }

} // namespace test
