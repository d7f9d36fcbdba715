/*
 * Checks the minimal pose solvers, the sample-consensus runs and the pose finder against synthetic
 * scenes whose true pose is known. Each solver has two functions, one giving the distance of its
 * best solution from the true pose, the other its number of solutions on degenerate input, and a
 * table in the first test runs the pairs. Later tests spoil part of a scene with corrupt() and
 * compare the inlier list and the pose that come back. The generators have fixed seeds and several
 * scenes are drawn from one generator in turn, so an added or moved draw changes the data of
 * everything after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/parameters.hpp"
#include "robust/absolute_pose.hpp"
#include "robust/estimator.hpp"
#include "robust/find_pose.hpp"
#include "robust/pnp_dls.hpp"
#include "robust/relative_pose.hpp"
#include "robust/sample_consensus_estimator.hpp"
#include "robust/translation_given_rotation.hpp"
#include "robust/upright_two_point.hpp"
#include "tests/support/synthetic_scene.hpp"

namespace {

// Start value of the running minima. It can't be below a bound, so a solver that returns nothing
// fails its EXPECT_LT without a separate check.
constexpr double INF = std::numeric_limits<double>::infinity();

// The largest absolute difference of a single entry, over the rotation and the translation
// together. The two are not weighted, so a bound of 1e-8 holds for matrix entries and for scene
// length units alike. Callers must pass the same kind of vector twice, either translations or
// camera positions.
double poseDifference(const Eigen::Matrix3d &R, const Eigen::Vector3d &t,
                      const Eigen::Matrix3d &trueR, const Eigen::Vector3d &trueT) {
    return std::max((R - trueR).cwiseAbs().maxCoeff(), (t - trueT).cwiseAbs().maxCoeff());
}

// The cross product as a matrix: skew(v) * x equals v.cross(x). The tests build essential matrices
// from it as skew(t) * R with t = -R * position.
Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

// Pairs features and world points by index, so an index in an inlier list also names the scene's
// point.
std::vector<robust::FeatureCorrespondence2D3D> correspondences2D3D(const test::PoseScene &scene) {
    std::vector<robust::FeatureCorrespondence2D3D> result(scene.features.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i].feature = scene.features[i];
        result[i].worldPoint = scene.worldPoints[i];
    }
    return result;
}

std::vector<robust::FeatureCorrespondence> correspondences2D2D(const test::TwoViewScene &scene) {
    std::vector<robust::FeatureCorrespondence> result(scene.points1.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i].point1 = scene.points1[i];
        result[i].point2 = scene.points2[i];
    }
    return result;
}

// --- Each solver on a noise-free scene: the smallest difference between one
// of its solutions and the true pose (infinity when it gives none).

double p3pError(std::mt19937 &rng) {
    // Three points leave several poses that fit, so the scene's pose only has to be one of the
    // solutions and the smallest difference counts.
    const test::PoseScene scene = test::makePoseScene(rng, 3);
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    if (!robust::solveP3p({scene.features[0], scene.features[1], scene.features[2]},
                          {scene.worldPoints[0], scene.worldPoints[1], scene.worldPoints[2]},
                          &rotations, &translations)) {
        return INF;
    }
    // The solver is held to four solutions even where some of them repeat or are far from the true
    // pose.
    EXPECT_EQ(rotations.size(), 4u);
    double best = INF;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        best = std::min(
            best, poseDifference(rotations[i], translations[i], scene.rotation, scene.translation));
    }
    return best;
}

double fivePointError(std::mt19937 &rng) {
    const test::TwoViewScene scene = test::makeTwoViewScene(rng, 5);
    const auto correspondences = correspondences2D2D(scene);
    std::vector<Eigen::Matrix3d> essentials;
    if (!robust::solveFivePoint(scene.points1, scene.points2, &essentials)) return INF;
    // With x2 ~ R * (x1 - position), the translation is t = -R * position, and skew(t) * R gives
    // x2.dot(E * x1) = 0 for a true pair.
    const Eigen::Matrix3d trueE = skew(-scene.rotation * scene.position) * scene.rotation;
    double best = INF;
    for (const Eigen::Matrix3d &E : essentials) {
        const Eigen::Matrix3d unit = E / E.norm();
        const Eigen::Matrix3d trueUnit = trueE / trueE.norm();
        // An essential matrix is fixed only up to scale and sign, so both are brought to unit norm
        // and compared with either sign. The other real solutions of the five-point problem are
        // skipped here; if none matches, best stays infinite and the test fails.
        if (std::min((unit - trueUnit).norm(), (unit + trueUnit).norm()) > 1e-6) continue;
        robust::RelativePose pose;
        pose.essentialMatrix = E;
        // The expected 5 is the full number of correspondences: the decomposition chosen among the
        // possible ones must agree with all five points.
        EXPECT_EQ(
            robust::poseFromEssentialMatrix(E, correspondences, &pose.rotation, &pose.position), 5);
        for (const auto &c : correspondences) EXPECT_LT(robust::relativePoseError(c, pose), 1e-20);
        // Two views leave the length of the baseline open, so comparing positions directly relies
        // on the scene's baseline having the length that the solver gives.
        best = std::min(
            best, poseDifference(pose.rotation, pose.position, scene.rotation, scene.position));
    }
    return best;
}

// The two-point solve and, on the same scene, the least-squares one over
// twelve points: each must hold the true pose among its two signs, and that
// pose must fit every point.
double translationError(std::mt19937 &rng) {
    const test::TwoViewScene scene = test::makeTwoViewScene(rng, 12);
    const auto all = correspondences2D2D(scene);
    double worst = 0.0;
    // The first pass uses the smallest sample of two, the second all twelve points.
    for (std::size_t count : {std::size_t(2), all.size()}) {
        const std::vector<robust::FeatureCorrespondence> used(all.begin(), all.begin() + count);
        std::vector<robust::RelativePose> poses;
        if (!robust::solveTranslationGivenRotation(used, scene.rotation, &poses)) return INF;
        EXPECT_EQ(poses.size(), 2u);
        double best = INF;
        for (const robust::RelativePose &pose : poses) {
            const double difference =
                poseDifference(pose.rotation, pose.position, scene.rotation, scene.position);
            // The solution with the opposite sign is expected to be far off and is passed over, as
            // it would fail the fit below.
            if (difference > 1e-8) continue;
            // The fit is checked on all twelve points even when the pose came from two, so a pose
            // that suits only its own sample is caught.
            for (const auto &c : all) EXPECT_LT(robust::relativePoseError(c, pose), 1e-20);
            best = difference;
        }
        // The larger error of the two passes is kept, so a pass without the true pose returns
        // infinity and can't be hidden by the other.
        worst = std::max(worst, best);
    }
    return worst;
}

double uprightError(std::mt19937 &rng) {
    test::PoseScene scene = test::makePoseScene(rng, 2);
    // Rotate about the up axis only, then recompute the camera side.
    const double yaw = test::uniform(rng, -3.0, 3.0);
    // The solver only looks for rotations about the given up axis, so the scene's general rotation
    // is replaced by a pure yaw. The translation stays, but the scene's features and camera points
    // still belong to the old rotation and must not be used from here on.
    scene.rotation = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Vector3d bearings[2];
    for (int i = 0; i < 2; ++i) {
        // The solver takes unit directions in the camera frame, not normalized image points, so
        // the transformed point is scaled to length one.
        bearings[i] = (scene.rotation * scene.worldPoints[i] + scene.translation).normalized();
    }
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    // The arrays hold two entries, the most this solver may write, and only the first count of
    // them are read.
    const int count = robust::solveUprightTwoPoint(Eigen::Vector3d::UnitZ(), scene.worldPoints[0],
                                                   scene.worldPoints[1], bearings[0], bearings[1],
                                                   rotations, translations);
    double best = INF;
    for (int i = 0; i < count; ++i) {
        EXPECT_NEAR(rotations[i].norm(), 1.0, 1e-12);
        best = std::min(best, poseDifference(rotations[i].toRotationMatrix(), translations[i],
                                             scene.rotation, scene.translation));
    }
    return best;
}

double dlsError(std::mt19937 &rng) {
    const test::PoseScene scene = test::makePoseScene(rng, 12);
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    // Seeded anew on each call, so the solver gets the same random term for every scene and a
    // failure can be repeated.
    robust::RandomNumberGenerator random(17);
    // Success shows only in the output vectors: if they stay empty, the loop does not run and
    // infinity is returned.
    robust::solvePnpDls(scene.features, scene.worldPoints, random.randomVector4d(), &rotations,
                        &translations);
    double best = INF;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        best = std::min(best, poseDifference(rotations[i].toRotationMatrix(), translations[i],
                                             scene.rotation, scene.translation));
    }
    return best;
}

// --- Each solver on degenerate input: the number of solutions it gives.

int p3pDegenerate() {
    // One entry is put in beforehand, so both clearing the output and appending to it on failure
    // would change the size checked below.
    std::vector<Eigen::Matrix3d> rotations(1);
    std::vector<Eigen::Vector3d> translations(1);
    // The world points lie on one line, with steps of (1, 1, 0), so they span no triangle to fix
    // the rotation about that line. The image points are not on a line, which leaves the world
    // side as the degenerate one.
    const bool solved = robust::solveP3p(
        {Eigen::Vector2d(0.1, 0.0), Eigen::Vector2d(0.0, 0.1), Eigen::Vector2d(-0.1, 0.05)},
        {Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(1, 1, 5), Eigen::Vector3d(2, 2, 5)}, &rotations,
        &translations);
    EXPECT_EQ(rotations.size(), 1u) << "outputs stay untouched";
    return solved ? 1 : 0;
}

// Repeats one correspondence five times, so the five epipolar equations are a single one and can't
// determine the motion. A refusal and a success with an empty list both count as zero solutions.
int fivePointDegenerate() {
    const std::vector<Eigen::Vector2d> points1(5, Eigen::Vector2d(0.1, 0.2));
    const std::vector<Eigen::Vector2d> points2(5, Eigen::Vector2d(0.15, 0.2));
    std::vector<Eigen::Matrix3d> essentials;
    const bool solved = robust::solveFivePoint(points1, points2, &essentials);
    return solved ? static_cast<int>(essentials.size()) : 0;
}

// Second-view points that the rotation alone explains leave no direction.
int translationDegenerate() {
    // The axis is normalized because AngleAxis expects a unit vector; otherwise the matrix would
    // not be a rotation.
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1.0, -0.2).normalized()).toRotationMatrix();
    std::vector<robust::FeatureCorrespondence> data(3);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i].point1 = Eigen::Vector2d(0.1 * static_cast<double>(i), -0.2);
        // The second view is the first one turned, with no shift. Once the known rotation is taken
        // out, the two rays of a pair coincide and put no constraint on the translation.
        data[i].point2 = (turn * data[i].point1.homogeneous()).hnormalized();
    }
    std::vector<robust::RelativePose> poses;
    int count = 0;
    // Tries both the two-point sample and a larger one of three. Both write to the same vector, so
    // the check after the loop covers the two calls together.
    for (std::size_t n : {std::size_t(2), std::size_t(3)}) {
        const std::vector<robust::FeatureCorrespondence> used(data.begin(), data.begin() + n);
        if (robust::solveTranslationGivenRotation(used, turn, &poses)) ++count;
    }
    EXPECT_TRUE(poses.empty()) << "nothing is appended on failure";
    return count;
}

// Both world points and both bearings lie in the plane through the origin perpendicular to the up
// axis, so no height difference is left to work with. The solver must report zero solutions.
int uprightDegenerate() {
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    return robust::solveUprightTwoPoint(Eigen::Vector3d::UnitZ(), Eigen::Vector3d(1, 0, 0),
                                        Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 0, 0),
                                        Eigen::Vector3d(0, 1, 0), rotations, translations);
}

// Three points are too few for this solver, although they come from an ordinary random scene. The
// random term is fixed, so the outcome does not hang on a draw.
int dlsDegenerate() {
    std::mt19937 rng(5);
    const test::PoseScene scene = test::makePoseScene(rng, 3);
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    robust::solvePnpDls(scene.features, scene.worldPoints, Eigen::Vector4d(0.1, 0.2, 0.3, 0.4),
                        &rotations, &translations);
    return static_cast<int>(rotations.size());
}

// Runs each table entry on twenty scenes and then once on its degenerate input. A new solver needs
// only its two functions and a row in the table.
TEST(MinimalSolvers, RecoverTruePoseAndRefuseDegenerateInput) {
    struct Solver {
        std::string name;
        std::function<double(std::mt19937 &)> error;
        std::function<int()> degenerate;
    };
    const std::vector<Solver> solvers{
        {"P3P", p3pError, p3pDegenerate},
        {"five-point", fivePointError, fivePointDegenerate},
        {"translation given rotation", translationError, translationDegenerate},
        {"upright two-point", uprightError, uprightDegenerate},
        {"DLS", dlsError, dlsDegenerate},
    };
    for (const Solver &solver : solvers) {
        SCOPED_TRACE(solver.name);
        // Seeded inside the loop, so the scenes of one solver do not depend on how many numbers
        // the solvers before it drew.
        std::mt19937 rng(2024);
        for (int scene = 0; scene < 20; ++scene) {
            EXPECT_LT(solver.error(rng), 1e-8) << "scene " << scene;
        }
        EXPECT_EQ(solver.degenerate(), 0);
    }
}

// Covers branches that random scenes may not reach or would not show: swapped input order in P3P,
// the depth rules of the two error functions, the quadratic's special cases, and how the DLS
// solver fills its outputs.
TEST(MinimalSolvers, SolverEdgeCases) {
    // P3P: a third bearing on the positive side of the first two's plane
    // swaps the first two correspondences; the true pose is still found.
    const Eigen::Vector3d world[3] = {{-1, -1, 6}, {1, -1, 5}, {0, 1, 4}};
    std::array<Eigen::Vector2d, 3> features;
    std::array<Eigen::Vector3d, 3> points;
    for (int i = 0; i < 3; ++i) {
        points[i] = world[i];
        // The points are projected without moving them first, so the true pose is the identity
        // rotation with zero translation.
        features[i] = world[i].head<2>() / world[i].z();
    }
    const Eigen::Vector3d f1 = Eigen::Vector3d(features[0].x(), features[0].y(), 1).normalized();
    const Eigen::Vector3d f2 = Eigen::Vector3d(features[1].x(), features[1].y(), 1).normalized();
    const Eigen::Vector3d f3 = Eigen::Vector3d(features[2].x(), features[2].y(), 1).normalized();
    // Unit length does not change the sign, so it can be checked on the raw points: (-1, -1, 6) x
    // (1, -1, 5) = (1, 11, 2), and its product with (0, 1, 4) is 19. Changing the world points may
    // silently leave the branch, and this assertion then stops the test.
    ASSERT_GT(f1.cross(f2).dot(f3), 0.0) << "fixture must take the swapped branch";
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    ASSERT_TRUE(robust::solveP3p(features, points, &rotations, &translations));
    double best = INF;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        best = std::min(best, poseDifference(rotations[i], translations[i],
                                             Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()));
    }
    EXPECT_LT(best, 1e-9);

    // Absolute-pose error: squared normalized distance, sign of depth unchecked.
    robust::CalibratedAbsolutePose identity;
    // The point projects to (0.4 / 2, 0.2 / 2) = (0.2, 0.1), which is 0.01 from the feature, so
    // the squared distance is 0.0001.
    robust::FeatureCorrespondence2D3D c{Eigen::Vector2d(0.21, 0.1), Eigen::Vector3d(0.4, 0.2, 2.0)};
    EXPECT_NEAR(robust::absolutePoseError(c, identity), 0.0001, 1e-15);
    c.worldPoint = -c.worldPoint; // behind the camera, same projection
    EXPECT_NEAR(robust::absolutePoseError(c, identity), 0.0001, 1e-15);

    // Relative-pose error: a point behind a camera is never an inlier.
    robust::RelativePose sideways;
    sideways.position = Eigen::Vector3d(1, 0, 0);
    // The second camera is shifted along x without turning, so t = -position and the essential
    // matrix is skew(t) alone.
    sideways.essentialMatrix = skew(-sideways.position);
    // A point straight ahead of the first camera at depth z appears at -1 / z in the second. An x
    // of 0.3 would need z = -1 / 0.3, behind the cameras, while -0.3 below gives z of about 3.3.
    // Both pairs lie exactly on the epipolar line, so only the depth test can tell them apart.
    robust::FeatureCorrespondence behind{Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(0.3, 0.0)};
    EXPECT_EQ(robust::relativePoseError(behind, sideways), std::numeric_limits<double>::max());
    robust::FeatureCorrespondence front{Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(-0.3, 0.0)};
    EXPECT_LT(robust::relativePoseError(front, sideways), 1e-30);
    // Off the epipolar line of a turned camera: the Sampson distance of the
    // matrix form; the same pair seen from behind the second camera is out.
    robust::RelativePose turned;
    turned.rotation =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, -0.5, 1.0).normalized()).matrix();
    turned.position = Eigen::Vector3d(-0.7, 0.2, -0.1);
    turned.essentialMatrix = skew(-turned.rotation * turned.position) * turned.rotation;
    const robust::FeatureCorrespondence off{Eigen::Vector2d(0.1, -0.2),
                                            Eigen::Vector2d(0.3, 0.05)};
    const Eigen::Vector3d x1 = off.point1.homogeneous(), x2 = off.point2.homogeneous();
    const Eigen::Vector3d ex1 = turned.essentialMatrix * x1;
    const Eigen::Vector3d etx2 = turned.essentialMatrix.transpose() * x2;
    // The squared epipolar residual over the squared lengths of the two line normals. Only the
    // first two components enter, as the third is the line's offset.
    const double sampson = std::pow(x2.dot(ex1), 2) /
                           (ex1.head<2>().squaredNorm() + etx2.head<2>().squaredNorm());
    // Makes sure the pair is clearly off the line; near zero, the relative tolerance in the next
    // check would be lost in rounding.
    EXPECT_GT(sampson, 1e-4);
    EXPECT_NEAR(robust::relativePoseError(off, turned), sampson, 1e-12 * sampson);
    // Turning the position round negates t = -R * position and with it the essential matrix. The
    // Sampson distance is a square over squares and does not change, so the maximum can only come
    // from the depth test.
    turned.position = -turned.position;
    turned.essentialMatrix = -turned.essentialMatrix;
    EXPECT_EQ(robust::relativePoseError(off, turned), std::numeric_limits<double>::max());

    // Quadratic: cancellation-free forms, complex pairs by their real parts,
    // a linear equation, and no root of a constant one.
    double re[2], im[2];
    // x^2 - 3x + 2 has the roots 1 and 2. They are compared exactly, and in this order, so a
    // change of formula that costs one rounding step or swaps the roots shows up.
    ASSERT_EQ(robust::solveQuadratic(1.0, -3.0, 2.0, re, im), 2);
    EXPECT_EQ(re[0], 1.0);
    EXPECT_EQ(re[1], 2.0);
    // x^2 + 2x + 5 has the discriminant 4 - 20 = -16 and the roots -1 + 2i and -1 - 2i; the one
    // with the positive imaginary part comes first.
    ASSERT_EQ(robust::solveQuadratic(1.0, 2.0, 5.0, re, im), 2);
    EXPECT_EQ(re[0], -1.0);
    EXPECT_EQ(re[1], -1.0);
    EXPECT_EQ(im[0], 2.0);
    EXPECT_EQ(im[1], -2.0);
    ASSERT_EQ(robust::solveQuadraticReals(0.0, 2.0, -3.0, re), 1);
    EXPECT_EQ(re[0], 1.5);
    EXPECT_EQ(robust::solveQuadraticReals(0.0, 0.0, 1.0, re), 0);

    // DLS appends to its outputs, and drops a solution that puts one point
    // behind the camera: here a point mirrored through the camera centre, so
    // its image point (and the least-squares cost) stays the same.
    std::mt19937 rng(77);
    test::PoseScene scene = test::makePoseScene(rng, 8);
    const Eigen::Vector4d randomTerm(0.3, -0.2, 0.5, 0.1);
    // Solves the same system twice into the same vectors. With a fixed random term both calls must
    // find equally many poses, so the size doubles if the solver appends and would not if it
    // cleared its outputs first. Returns the smallest pose difference and, through count, the
    // solutions of a single call.
    auto bestDls = [&](const test::PoseScene &s, std::size_t *count) {
        std::vector<Eigen::Quaterniond> quaternions;
        std::vector<Eigen::Vector3d> dlsTranslations;
        robust::solvePnpDls(s.features, s.worldPoints, randomTerm, &quaternions, &dlsTranslations);
        const std::size_t once = quaternions.size();
        robust::solvePnpDls(s.features, s.worldPoints, randomTerm, &quaternions, &dlsTranslations);
        EXPECT_EQ(quaternions.size(), 2 * once);
        EXPECT_EQ(dlsTranslations.size(), quaternions.size());
        *count = once;
        double best = INF;
        for (std::size_t i = 0; i < quaternions.size(); ++i) {
            best = std::min(best, poseDifference(quaternions[i].toRotationMatrix(),
                                                 dlsTranslations[i], s.rotation, s.translation));
        }
        return best;
    };
    std::size_t count = 0;
    EXPECT_LT(bestDls(scene, &count), 1e-8);
    EXPECT_GE(count, 1u);
    const Eigen::Vector3d mirrored = -scene.cameraPoints[0];
    // The inverse of camera = R * world + t, which gives the world point that lands on the
    // mirrored camera point.
    scene.worldPoints.push_back(scene.rotation.transpose() * (mirrored - scene.translation));
    // Negating a camera point leaves x / z and y / z as they were, so the new point takes the
    // feature of point 0.
    scene.features.push_back(scene.features[0]);
    // The same scene passed within 1e-8 above. Now the true pose must be gone, so what is left is
    // clearly different, or nothing is left and the result is infinite.
    EXPECT_GT(bestDls(scene, &count), 1e-3) << "the true pose has a point behind the camera";
}

// Marks 30% of the data as outliers by replacing their image points;
// returns the indices of the true inliers.
template <typename Replace>
std::vector<int> corrupt(std::mt19937 &rng, int count, Replace replace) {
    std::vector<int> inliers;
    for (int i = 0; i < count; ++i) {
        // The first three of every ten are spoiled, so 100 data keep 70 inliers and 120 keep 84.
        // The returned indices rise, which the tests rely on when they compare whole inlier lists.
        // Good data draw nothing from the generator.
        if (i % 10 < 3) {
            replace(i,
                    Eigen::Vector2d(test::uniform(rng, -0.9, 0.9), test::uniform(rng, -0.9, 0.9)));
        } else {
            inliers.push_back(i);
        }
    }
    return inliers;
}

// The stereo checker's estimator, reduced to what the test needs: 3-D points
// and bearings, error 1 - cos of the angle to the bearing.
struct UprightDatum {
    Eigen::Vector3d point;
    Eigen::Vector3d bearing;
};
// Maps a world point to the camera frame as rotation * point + translation.
struct UprightModel {
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};
// Plugs the upright two-point solver into the generic consensus code: estimateModel() proposes up
// to two poses from a sample of two, and error() scores one datum against a pose.
class UprightEstimator : public robust::Estimator<UprightDatum, UprightModel> {
public:
    double sampleSize() const override { return 2.0; }
    // Reads the first two data only, so the sample must hold at least sampleSize() entries. Models
    // are appended, and false is returned when the solver finds none.
    bool estimateModel(const std::vector<UprightDatum> &sample,
                       std::vector<UprightModel> *models) const override {
        Eigen::Quaterniond rotations[2];
        Eigen::Vector3d translations[2];
        const int count = robust::solveUprightTwoPoint(Eigen::Vector3d::UnitZ(), sample[0].point,
                                                       sample[1].point, sample[0].bearing,
                                                       sample[1].bearing, rotations, translations);
        for (int i = 0; i < count; ++i) models->push_back({rotations[i], translations[i]});
        return count > 0;
    }
    // Runs from 0 for the same direction to 2 for the opposite one, so a point behind the camera
    // scores badly with no extra depth test. For small angles it is about half the squared angle:
    // 1e-10 stands for roughly 1.4e-5 radians.
    double error(const UprightDatum &datum, const UprightModel &model) const override {
        return 1.0 -
               (model.rotation * datum.point + model.translation).normalized().dot(datum.bearing);
    }
};

// Runs each consensus estimator on exact data with 30% outliers. As the good data have no noise,
// the inlier list must equal the untouched indices exactly, and the pose must come out nearly
// exact.
TEST(MinimalSolvers, ConsensusFindsAllTrueInliers) {
    std::mt19937 rng(99);
    // Gives each set of parameters a generator of its own, so a run's samples do not depend on the
    // draws that made the scenes.
    auto seeded = [](unsigned seed) {
        robust::SampleConsensusParameters parameters;
        parameters.rng = std::make_shared<robust::RandomNumberGenerator>(seed);
        return parameters;
    };

    {
        SCOPED_TRACE("P3P");
        const test::PoseScene scene = test::makePoseScene(rng, 100);
        auto data = correspondences2D3D(scene);
        const auto inliers =
            corrupt(rng, 100, [&](int i, const Eigen::Vector2d &p) { data[i].feature = p; });
        robust::SampleConsensusParameters parameters = seeded(1);
        parameters.errorThreshold = 1e-8;
        // PROSAC expects its data sorted from best to worst. This order says nothing about
        // quality, and indices 0 to 2 are outliers, so it has to get past a bad start. Both types
        // share the parameters and the one generator in them.
        for (auto type :
             {robust::SampleConsensusType::RANSAC, robust::SampleConsensusType::PROSAC}) {
            auto estimator =
                robust::ReusableCalibratedAbsolutePoseEstimator::create(&parameters, type);
            robust::CalibratedAbsolutePose pose;
            robust::SampleConsensusSummary summary;
            ASSERT_TRUE(estimator->estimate(data, &pose, &summary));
            EXPECT_EQ(summary.inliers, inliers);
            // The estimated pose stores the camera position, while the scene stores the
            // translation, so it is converted with t = -R * position.
            EXPECT_LT(poseDifference(pose.rotation, -pose.rotation * pose.position, scene.rotation,
                                     scene.translation),
                      1e-8);
        }
        // Sampling triples exhaustively is refused.
        testing::internal::CaptureStdout();
        auto exhaustive = robust::ReusableCalibratedAbsolutePoseEstimator::create(
            &parameters, robust::SampleConsensusType::EXHAUSTIVE);
        // The refusal is announced on standard output. Reading the captured text also ends the
        // capture, so it must be done before anything else is to be printed.
        EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
        robust::CalibratedAbsolutePose pose;
        robust::SampleConsensusSummary summary;
        // Creation still hands back an object that can be called; the refusal shows as a failed
        // estimate.
        EXPECT_FALSE(exhaustive->estimate(data, &pose, &summary));
    }
    // The two relative-pose consensus runs: the five-point one finds the whole
    // motion, the two-point one the translation once given the rotation.
    using RelativeEstimate = std::function<bool(const robust::SampleConsensusParameters &,
                                                const std::vector<robust::FeatureCorrespondence> &,
                                                const test::TwoViewScene &, robust::RelativePose *,
                                                robust::SampleConsensusSummary *)>;
    // Brings both calls to one signature so that one loop can run them. The five-point run leaves
    // the scene unused, because only the other one is told the rotation.
    const std::pair<const char *, RelativeEstimate> relativeCases[] = {
        {"five-point",
         [](const auto &parameters, const auto &data, const auto &, auto *pose, auto *summary) {
             return robust::estimateRelativePose(parameters, robust::SampleConsensusType::RANSAC,
                                                 data, pose, summary);
         }},
        {"translation given rotation",
         [](const auto &parameters, const auto &data, const auto &scene, auto *pose, auto *summary) {
             return robust::estimateTranslationGivenRotation(
                 parameters, robust::SampleConsensusType::RANSAC, data, scene.rotation, pose,
                 summary);
         }},
    };
    // Goes up by two and so gives the seeds 2 and 4; 1 and 3 are used by the blocks before and
    // after.
    std::uint32_t relativeSeed = 2;
    for (const auto &[name, estimate] : relativeCases) {
        SCOPED_TRACE(name);
        const test::TwoViewScene scene = test::makeTwoViewScene(rng, 100);
        auto data = correspondences2D2D(scene);
        const auto inliers =
            corrupt(rng, 100, [&](int i, const Eigen::Vector2d &p) { data[i].point2 = p; });
        robust::SampleConsensusParameters parameters = seeded(relativeSeed);
        relativeSeed += 2;
        parameters.errorThreshold = 1e-10;
        robust::RelativePose pose;
        robust::SampleConsensusSummary summary;
        ASSERT_TRUE(estimate(parameters, data, scene, &pose, &summary));
        EXPECT_EQ(summary.inliers, inliers);
        EXPECT_LT(poseDifference(pose.rotation, pose.position, scene.rotation, scene.position),
                  1e-8);
    }
    {
        SCOPED_TRACE("upright two-point");
        test::PoseScene scene = test::makePoseScene(rng, 100);
        // Takes the place of the scene's own rotation, which the upright solver could not
        // represent. The bearings are computed anew from it, and the scene's features are not
        // used.
        const Eigen::Matrix3d yaw =
            Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        std::vector<UprightDatum> data(100);
        for (int i = 0; i < 100; ++i) {
            data[i].point = scene.worldPoints[i];
            data[i].bearing = (yaw * scene.worldPoints[i] + scene.translation).normalized();
        }
        const auto inliers = corrupt(rng, 100, [&](int i, const Eigen::Vector2d &p) {
            data[i].bearing = Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
        });
        // Declared before the loop because the consensus objects get its address and must not
        // outlive it.
        UprightEstimator estimator;
        robust::SampleConsensusParameters parameters = seeded(3);
        parameters.errorThreshold = 1e-10;
        // A sample is a pair here, so trying them all is affordable: 100 * 99 / 2 = 4950 pairs,
        // against the triples refused for P3P.
        for (auto type :
             {robust::SampleConsensusType::RANSAC, robust::SampleConsensusType::EXHAUSTIVE}) {
            auto consensus = robust::createSampleConsensusEstimator(type, &parameters, &estimator);
            UprightModel model;
            robust::SampleConsensusSummary summary;
            ASSERT_TRUE(consensus->estimate(data, &model, &summary));
            EXPECT_EQ(summary.inliers, inliers);
            EXPECT_LT(poseDifference(model.rotation.toRotationMatrix(), model.translation, yaw,
                                     scene.translation),
                      1e-8);
        }
    }
}

// Runs the pose finder with each way of finishing the pose, then on inputs that it must refuse.
TEST(MinimalSolvers, FindPoseWithNoiseAndOutliers) {
    std::mt19937 rng(31);
    const test::PoseScene scene = test::makePoseScene(rng, 120);
    auto data = correspondences2D3D(scene);
    for (auto &c : data) {
        // Moves each image coordinate by at most 5e-4. The camera points stay exact, which is why
        // the alignment case below can ask for 1e-9.
        c.feature +=
            Eigen::Vector2d(test::uniform(rng, -5e-4, 5e-4), test::uniform(rng, -5e-4, 5e-4));
    }
    // Done after the noise, as it replaces the whole feature; 84 of the 120 correspondences stay
    // good.
    const auto trueInliers =
        corrupt(rng, 120, [&](int i, const Eigen::Vector2d &p) { data[i].feature = p; });
    Eigen::Matrix4d truePose = Eigen::Matrix4d::Identity();
    truePose.topLeftCorner<3, 3>() = scene.rotation;
    truePose.topRightCorner<3, 1>() = scene.translation;
    const Eigen::Matrix4d prior = Eigen::Matrix4d::Identity();

    // pnp and alignment are the switches to set, byPnp and byAlignment the flags expected in the
    // result. The tolerance is relative to the size of the pose matrix, as isApprox measures it.
    struct Case {
        const char *name;
        bool pnp, alignment;
        bool byPnp, byAlignment;
        double tolerance;
    };
    // With both switches on, the PnP result is the one used and the alignment flag stays off. The
    // tolerances follow the data: noisy image points for the first and last case, exact camera
    // points for the middle one.
    const Case cases[] = {
        {"refined by PnP", true, true, true, false, 2e-3},
        {"aligned (exact camera points)", false, true, false, true, 1e-9},
        {"sample-consensus pose stands", false, false, false, false, 5e-3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        util::FindPoseSettings settings;
        settings.findPosePnpRefinement = c.pnp;
        settings.findPoseRigidAlignment = c.alignment;
        auto finder = util::FindPose::create(settings, 10, false);
        util::FindPoseResult result;
        ASSERT_TRUE(finder->solve(data, scene.cameraPoints, prior, &result,
                                  robust::SampleConsensusType::RANSAC));
        EXPECT_EQ(result.refinedByPnp, c.byPnp);
        EXPECT_EQ(result.refinedByAlignment, c.byAlignment);
        EXPECT_TRUE(result.pose.isApprox(truePose, c.tolerance)) << result.pose << "\n\n"
                                                                 << truePose;
        // Noise is far below the threshold: every true inlier is found.
        for (int index : trueInliers) {
            // Checks one direction only: extra indices are allowed, since a replaced feature may
            // fall close to the right place by chance.
            EXPECT_TRUE(std::find(result.inliers.begin(), result.inliers.end(), index) !=
                        result.inliers.end())
                << index;
        }
        // This pose goes from camera to world, so it is compared with the inverse of the true one.
        // The bound is the same whichever refinement ran.
        EXPECT_TRUE(result.ransacPoseInverse.cast<double>().isApprox(truePose.inverse(), 1e-2));
    }

    // Short inputs are refused; below the minimum the result is untouched.
    auto finder = util::FindPose::create(util::FindPoseSettings(), 3, false);
    util::FindPoseResult result;
    // Set by hand as a marker: it survives if the finder returns before touching the result, and
    // is cleared once the finder has reset it.
    result.refinedByPnp = true;
    const std::vector<robust::FeatureCorrespondence2D3D> two(data.begin(), data.begin() + 2);
    EXPECT_FALSE(finder->solve(two, {}, prior, &result, robust::SampleConsensusType::RANSAC));
    EXPECT_TRUE(result.refinedByPnp) << "result untouched below the minimum";
    // With a minimum of 0 the two correspondences pass the size check, so the finder gets as far
    // as resetting the result and then fails for want of a pose.
    auto lenient = util::FindPose::create(util::FindPoseSettings(), 0, false);
    EXPECT_FALSE(lenient->solve(two, {}, prior, &result, robust::SampleConsensusType::RANSAC));
    EXPECT_FALSE(result.refinedByPnp) << "result reset";
    // More inliers asked for than exist.
    auto strict = util::FindPose::create(util::FindPoseSettings(), 100, false);
    EXPECT_FALSE(strict->solve(data, scene.cameraPoints, prior, &result,
                               robust::SampleConsensusType::PROSAC));
}

TEST(MinimalSolvers, FindPoseAlignmentDropsFarPoints) {
    // World points all at distance 1 give a limit of 2: a camera point at
    // 2.5 drops its correspondence; with a minimum equal to the inlier count
    // the alignment then has too few.
    std::mt19937 rng(8);
    std::vector<robust::FeatureCorrespondence2D3D> data;
    std::vector<Eigen::Vector3d> cameraPoints;
    const Eigen::Vector3d offset(0.0, 0.0, 0.5);
    for (int i = 0; i < 12; ++i) {
        // After scaling, z is at least 0.5 / 1.5, a third, so with the offset added every point is
        // well in front of the camera and can be divided by its depth.
        const Eigen::Vector3d world =
            Eigen::Vector3d(test::uniform(rng, -1, 1), test::uniform(rng, -1, 1),
                            test::uniform(rng, 0.5, 1))
                .normalized();
        // The true pose is a pure shift of 0.5 along z. A camera point is then at most 1 + 0.5 =
        // 1.5 from the origin, inside the limit of 2, so the first solve drops nothing.
        const Eigen::Vector3d camera = world + offset;
        data.push_back({camera.head<2>() / camera.z(), world});
        cameraPoints.push_back(camera);
    }
    util::FindPoseSettings settings;
    // With PnP refinement on, its result would be used and the alignment under test would not
    // show.
    settings.findPosePnpRefinement = false;
    const Eigen::Matrix4d prior = Eigen::Matrix4d::Identity();

    // The minimum equals the number of correspondences, so losing a single one is enough to fail.
    auto finder = util::FindPose::create(settings, 12, false);
    util::FindPoseResult result;
    ASSERT_TRUE(
        finder->solve(data, cameraPoints, prior, &result, robust::SampleConsensusType::RANSAC));
    EXPECT_TRUE(result.refinedByAlignment);
    EXPECT_NEAR(result.pose(2, 3), 0.5, 1e-9);

    // Moved along its own ray, the point still matches its feature, and sample consensus keeps all
    // twelve inliers. Only the distance check of the alignment sees the change and leaves eleven.
    cameraPoints[4] = cameraPoints[4].normalized() * 2.5;
    EXPECT_FALSE(
        finder->solve(data, cameraPoints, prior, &result, robust::SampleConsensusType::RANSAC));
    // The result object is the one from the successful run, where this flag was true, so it must
    // have been reset.
    EXPECT_FALSE(result.refinedByAlignment);
    EXPECT_EQ(result.inliers.size(), 12u) << "the full inlier list is kept";
}

} // namespace

// Checks that each setting of the pose finder is taken from the right parameter. The numbers all
// differ, so two swapped fields would be noticed, and they are compared exactly because they are
// passed on without arithmetic.
TEST(MinimalSolvers, FindPoseSettingsComeFromTheRecord) {
    odometry::Parameters parameters;
    parameters.tracker.stereoPoseRansacThreshold = 0.002;
    parameters.tracker.stereoPoseRansacMaxIterations = 77;
    parameters.tracker.stereoPoseRansacMinIterations = 7;
    parameters.tracker.stereoPoseRansacMle = false;
    // The pose finder has no seed parameter of its own: the upright one feeds its ransacSeed, so
    // changing it changes the samples drawn here too.
    parameters.tracker.uprightRansacSeed = 11;
    parameters.tracker.ransacMinInlierRatio = 0.3;
    const util::FindPoseSettings settings = util::findPoseSettings(parameters);
    EXPECT_EQ(settings.ransacAbsolutePoseErrorThreshold, 0.002);
    EXPECT_EQ(settings.ransacAbsolutePoseMaxIterations, 77);
    EXPECT_EQ(settings.ransacAbsolutePoseMinIterations, 7);
    EXPECT_FALSE(settings.ransacAbsolutePoseUseMle);
    EXPECT_EQ(settings.ransacSeed, 11u);
    EXPECT_EQ(settings.ransacMinInlierRatio, 0.3);
}
