/*
 * Checks that the range functions relativePoseErrors and sampsonErrors give the same bits as
 * relativePoseError and sampsonError called on one correspondence at a time. Ordinary and extreme
 * correspondences are scored against six poses, from the true motion to matrices that are zero or
 * overflow. The single calls fill the expected arrays once per pose, and both error codes must
 * then reproduce the chosen slices of them. Each output buffer carries one slot beyond the range,
 * whose value must survive both functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "robust/relative_pose.hpp"
#include "robust/relative_pose_errors.hpp"
#include "tests/support/synthetic_scene.hpp"

namespace {

// Takes the camera centre, not the translation, and builds the essential matrix as [t]x R with t =
// -R * position, so the matrix agrees with the pose it is stored in.
robust::RelativePose poseWithEssential(const Eigen::Matrix3d &rotation,
                                       const Eigen::Vector3d &position) {
    robust::RelativePose pose;
    pose.rotation = rotation;
    pose.position = position;
    const Eigen::Vector3d t = -rotation * position;
    Eigen::Matrix3d cross;
    // Filled row by row, this is the skew matrix for which cross * v equals t.cross(v).
    cross << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
    pose.essentialMatrix = cross * rotation;
    return pose;
}

// Noisy inliers of the scene, outliers, and correspondences at the edges of
// the arithmetic: the image centre, NaN, infinities and huge coordinates.
std::vector<robust::FeatureCorrespondence> scoredCorrespondences(const test::TwoViewScene &scene,
                                                                 std::mt19937 &rng) {
    std::vector<robust::FeatureCorrespondence> data;
    for (std::size_t i = 0; i < scene.points1.size(); ++i) {
        robust::FeatureCorrespondence c;
        c.point1 = scene.points1[i];
        c.point2 = scene.points2[i];
        if (i % 3 == 0) c.point2 += Eigen::Vector2d(test::uniform(rng, -1e-3, 1e-3), 0.0);
        // For i = 6 both conditions hold, and the outlier replaces the noisy point.
        if (i % 5 == 1)
            c.point2 = Eigen::Vector2d(test::uniform(rng, -2, 2), test::uniform(rng, -2, 2));
        data.push_back(c);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Eigen::Vector4d> edges{
        {0.0, 0.0, 0.0, 0.0},    {nan, 0.1, 0.2, 0.3},  {0.1, 0.2, nan, 0.3},
        {inf, 0.0, 0.1, 0.1},    {0.1, 0.1, -inf, 0.0}, {1e200, -1e200, 1e200, 1e-300},
        {-0.0, -0.0, -0.0, -0.0}};
    // The insertions go from front to back, so an edge keeps its place once inserted: indices 0,
    // 6, 12, 18, 20, 26 and 32. Short ranges stop before index 16 and meet the first three; the
    // rest are scored in the whole run.
    for (std::size_t k = 0; k < edges.size(); ++k) {
        robust::FeatureCorrespondence c;
        c.point1 = edges[k].head<2>();
        c.point2 = edges[k].tail<2>();
        // Spread over the lanes of a four-wide block.
        data.insert(data.begin() + static_cast<long>(5 * k + k % 4), c);
    }
    return data;
}

TEST(RelativePoseErrors, BothCodesGiveTheSingleErrorsBitForBit) {
    std::mt19937 rng(17);
    const test::TwoViewScene scene = test::makeTwoViewScene(rng, 57);
    const std::vector<robust::FeatureCorrespondence> data = scoredCorrespondences(scene, rng);

    const robust::RelativePose truth = poseWithEssential(scene.rotation, scene.position);
    robust::RelativePose zeroEssential = truth;
    // Only the matrix changes here; rotation and position still describe the true motion.
    zeroEssential.essentialMatrix.setZero();
    robust::RelativePose huge = truth;
    // Entries near 1e200 have squares beyond the double range, which ends near 1.8e308.
    huge.essentialMatrix *= 1e200;
    struct PoseCase {
        std::string name;
        robust::RelativePose pose;
    };
    const std::vector<PoseCase> poses{
        {"true motion", truth},
        {"reversed motion (points behind)", poseWithEssential(scene.rotation, -scene.position)},
        {"another motion", poseWithEssential(test::randomRotation(rng, 1.0),
                                             test::uniformVector(rng, -1, 1).normalized())},
        {"no translation", poseWithEssential(scene.rotation, Eigen::Vector3d::Zero())},
        {"zero essential matrix", zeroEssential},
        {"overflowing essential matrix", huge},
    };
    if (!robust::relativePoseErrorsAvx2Available()) {
        std::printf("no AVX2 here: the best code is the portable one\n");
    }
    for (const PoseCase &poseCase : poses) {
        std::vector<double> expected(data.size()), expectedSampson(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            expected[i] = robust::relativePoseError(data[i], poseCase.pose);
            expectedSampson[i] = robust::sampsonError(data[i], poseCase.pose.essentialMatrix);
        }
        // Every short count and start lane, so the tail loop and the
        // four-wide blocks each see every position; then the whole run.
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        for (std::size_t begin = 0; begin < 4; ++begin)
            for (std::size_t count = 0; count <= 13; ++count) ranges.emplace_back(begin, count);
        ranges.emplace_back(0, data.size());
        for (const robust::ErrorCode code :
             {robust::ErrorCode::BEST, robust::ErrorCode::PORTABLE}) {
            for (const auto &[begin, count] : ranges) {
                std::vector<double> output(count + 1, -1.0);
                robust::relativePoseErrors(data.data() + begin, count, poseCase.pose, output.data(),
                                           code);
                SCOPED_TRACE(poseCase.name + ", begin " + std::to_string(begin) + ", count " +
                             std::to_string(count) +
                             (code == robust::ErrorCode::BEST ? ", best" : ", portable"));
                // Comparing bytes lets a NaN match an equal NaN and tells 0.0 from -0.0, neither
                // of which == would do. With count 0 nothing is compared and only the extra slot
                // is tested.
                EXPECT_EQ(
                    std::memcmp(output.data(), expected.data() + begin, count * sizeof(double)), 0);
                EXPECT_EQ(output[count], -1.0) << "wrote past the range";

                // The buffer is reused without a reset, so the extra slot still has to hold the
                // -1.0 from before.
                robust::sampsonErrors(data.data() + begin, count, poseCase.pose.essentialMatrix,
                                      output.data(), code);
                EXPECT_EQ(std::memcmp(output.data(), expectedSampson.data() + begin,
                                      count * sizeof(double)),
                          0)
                    << "Sampson errors";
                EXPECT_EQ(output[count], -1.0) << "Sampson errors wrote past the range";
            }
        }
    }
}

} // namespace
