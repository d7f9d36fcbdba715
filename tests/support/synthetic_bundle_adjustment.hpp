#ifndef TERVALO_TESTS_SUPPORT_SYNTHETIC_BUNDLE_ADJUSTMENT_HPP
#define TERVALO_TESTS_SUPPORT_SYNTHETIC_BUNDLE_ADJUSTMENT_HPP

// A synthetic bundle adjustment for the optimisation problem interface, the
// same for every implementation (own solver, Ceres): key frames on a short
// hand-held-like path looking at a cloud of map points, one reprojection
// block per observation with pixel noise and a few gross outliers, and
// starting values perturbed from the truth. The first key frames are held
// constant (they fix the gauge and the scale). Draws raw mt19937 outputs, so
// a seed gives the same problem with every standard library. The object owns
// the parameter values the problem works on: keep it alive and in place
// while a problem refers to it.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "least_squares/factors/reprojection_factors.hpp"
#include "least_squares/problem/problem_adapter.hpp"

namespace test {

struct SyntheticBundleAdjustmentOptions {
    int keyFrames = 10;
    int points = 200;
    // Held constant, the first ones.
    int fixedKeyFrames = 2;
    // Image noise, pixels, at this focal length (pixels per unit of the
    // normalised image plane); residuals are in noise deviations.
    double pixelNoise = 1.0;
    double focalLength = 500.0;
    // Share of observations moved 30 pixels away.
    double outlierShare = 0.02;
    // Start perturbations: key-frame positions (m), orientations (rad), points (m).
    double positionNoise = 0.05;
    double angleNoise = 0.02;
    double pointNoise = 0.15;
    std::uint32_t seed = 1;
};

class SyntheticBundleAdjustment {
public:
    struct Observation {
        int keyFrame;
        int point;
        // On the normalised image plane, noisy.
        Eigen::Vector2f normalized;
    };

    explicit SyntheticBundleAdjustment(const SyntheticBundleAdjustmentOptions &options = {});
    SyntheticBundleAdjustment(const SyntheticBundleAdjustment &) = delete;
    SyntheticBundleAdjustment &operator=(const SyntheticBundleAdjustment &) = delete;

    // Puts the starting values back.
    void reset();
    // clear(), every parameter block (key-frame poses, points, the constant
    // camera), one reprojection block per observation, finishProblem().
    // Returns the residual handles in observation order.
    std::vector<slam::ProblemAdapter::ResidualHandle> fill(slam::ProblemAdapter &problem);

    // The reprojection record of one observation (residuals in noise
    // deviations), over this object's parameter values.
    slam::ProblemAdapter::ResidualBlock::ReprojectionError record(const Observation &observation);

    // Root-mean-square distance of the variable key frames' positions and of
    // the points from the truth, metres.
    double keyFramePositionError() const;
    double pointError() const;

    const SyntheticBundleAdjustmentOptions &options() const { return options_; }
    const std::vector<Observation> &observations() const { return observations_; }

    // The values the problem works on: 3 per key frame position, 4 (x, y, z,
    // w) per orientation, 3 per point.
    std::vector<double> positions, orientations, points;

private:
    SyntheticBundleAdjustmentOptions options_;
    std::vector<Observation> observations_;
    std::vector<double> startPositions_, startOrientations_, startPoints_;
    std::vector<double> truePositions_, truePoints_;
    // Body to camera: the identity.
    double cameraPosition_[3] = {0.0, 0.0, 0.0};
    double cameraOrientation_[4] = {0.0, 0.0, 0.0, 1.0};
};

} // namespace test

#endif
