/*
 * Checks the ICP engine and its helper functions against synthetic plane clouds whose correct
 * answer is known in advance. The alignment tests move a reference cloud by the inverse of a
 * chosen motion, hand both clouds to the engine and expect that motion back. Covariance is read
 * from the same engine after its align call, since it describes that alignment. The last two tests
 * use no engine: they call the rigid-transform and cloud-filter functions directly. The tests are
 * compiled only when TERVALO_WITH_ICP is non-zero.
 */
#include <cmath>
#include <string>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "slam/icp/cloud_filters.hpp"
#include "slam/icp/icp_engine.hpp"
#include "slam/icp/icp_errors.hpp"
#include "slam/icp/rigid_transformation.hpp"
#include "tests/slam/icp/icp_test_clouds.hpp"
#include "tests/support/exception_text.hpp"

#if TERVALO_WITH_ICP

namespace {

using slam::IcpEngine;
using slam::IcpMinimizer;

// Smallest over largest eigenvalue of the translation block, which sits at the bottom right
// because rotation takes the first three rows. Near 1 the three directions are about equally
// uncertain; near 0 one direction stands far apart from another. An all-zero block would give NaN.
double translationEigenRatio(const Eigen::Matrix<double, 6, 6> &covariance) {
    const Eigen::Matrix3f block = covariance.bottomRightCorner<3, 3>().cast<float>();
    const Eigen::Vector3f values = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>(block).eigenvalues();
    return values.minCoeff() / values.maxCoeff();
}

TEST(IcpEngine, AlignsThreePlanesIn6Dof) {
    const util::PointCloud reference = test_icp::planes(3);
    // Point-to-point slides slowly along planes: it gets a smaller motion.
    for (IcpMinimizer minimizer : {IcpMinimizer::POINT_TO_PLANE, IcpMinimizer::POINT_TO_POINT}) {
        // Point-to-point therefore gets 1 degree and (0.01, -0.0075, 0.0125) m instead of 4
        // degrees and (0.04, -0.03, 0.05) m.
        const float scale = minimizer == IcpMinimizer::POINT_TO_PLANE ? 1.0f : 0.25f;
        const Eigen::Matrix4f truth =
            test_icp::motion({0.3f, -0.5f, 1.0f}, 4.0f * scale, scale * Eigen::Vector3f(0.04f, -0.03f, 0.05f));
        // The reading is the reference seen from the moved pose; aligning must undo it.
        const util::PointCloud reading = test_icp::moved(reference, truth.inverse());
        IcpEngine::Settings settings;
        settings.maxIterations = 100;
        settings.minRotationChange = 1e-5f;
        settings.minTranslationChange = 1e-5f;
        auto engine = IcpEngine::create(settings);
        engine->setMinimizer(minimizer);
        const Eigen::Matrix4f result = engine->align(reference, reading);
        // Identity when the result equals the truth, so its translation and angle are the
        // remaining errors.
        const Eigen::Matrix4f error = result.inverse() * truth;
        const float metres = error.block(0, 3, 3, 1).norm();
        EXPECT_LT(metres, 0.002f) << int(minimizer);
        const float degrees = slam::rotationAngle(error) * 180.0f / float(M_PI);
        EXPECT_LT(degrees, 0.1f) << int(minimizer);
        // Three planes pin the translation in every direction.
        EXPECT_GT(translationEigenRatio(engine->covariance()), 0.1) << int(minimizer);
    }
}

TEST(IcpEngine, FourDofKeepsRollAndPitchZero) {
    const util::PointCloud reference = test_icp::planes(3);
    // Truth with a small tilt: the 4-DoF result may only turn about z.
    const Eigen::Matrix4f truth = test_icp::motion({0.2f, 0.1f, 1.0f}, 3.0f, {0.03f, 0.02f, -0.02f});
    auto engine = IcpEngine::create(IcpEngine::Settings{});
    engine->setMinimizer(IcpMinimizer::POINT_TO_PLANE_4DOF);
    const Eigen::Matrix4f result = engine->align(reference, test_icp::moved(reference, truth.inverse()));
    // A pure turn about z leaves these four entries at zero. The comparison is exact, so even a
    // tiny tilt from rounding would fail.
    EXPECT_EQ(result(2, 0), 0.0f);
    EXPECT_EQ(result(2, 1), 0.0f);
    EXPECT_EQ(result(0, 2), 0.0f);
    EXPECT_EQ(result(1, 2), 0.0f);
    // An identity result would pass the zero checks too; this demands a real turn. The truth turns
    // 3 degrees, about 0.052 rad, well above the limit.
    EXPECT_GT(slam::rotationAngle(result), 0.01f);
    const Eigen::Matrix<double, 2, 6> rollPitch = engine->covariance().topRows<2>();
    EXPECT_TRUE(rollPitch.isZero());
}

TEST(IcpEngine, BoundCheckerStopsAHalfMetreJump) {
    const util::PointCloud reference = test_icp::planes(3);
    IcpEngine::Settings settings;
    // Wider than the 0.5 m jump, so matches exist and the failure comes from the bound, not from a
    // lack of pairs.
    settings.maxMatchDistance = 1.0f;
    settings.maxIterations = 50;
    settings.minRotationChange = 1e-5f;
    settings.minTranslationChange = 1e-5f;
    // A 0.5 m jump against the default 0.35 m bound.
    const Eigen::Matrix4f jump = test_icp::motion({0, 0, 1}, 0.0f, {0.3f, 0.4f, 0.0f});
    const util::PointCloud reading = test_icp::moved(reference, jump.inverse());
    const std::string error = test::exceptionText<slam::IcpConvergenceError>(
        [&] { IcpEngine::create(settings)->align(reference, reading); });
    // rfind with position 0 only matches at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(error.rfind("limit out of bound", 0), 0u) << error;
    // With the bound out of the way the same jump is found.
    settings.maxTranslation = 1.0f;
    const Eigen::Matrix4f found = IcpEngine::create(settings)->align(reference, reading);
    EXPECT_LT((found.inverse() * jump).block(0, 3, 3, 1).norm(), 0.002f);
    // Far apart beyond the match distance: nothing to minimise.
    auto strict = IcpEngine::create(IcpEngine::Settings{});
    const util::PointCloud far = test_icp::moved(reference, test_icp::motion({0, 0, 1}, 0.0f, {5, 5, 5}));
    EXPECT_THROW(strict->align(reference, far), slam::IcpConvergenceError);
}

TEST(IcpEngine, OverlapFilters) {
    const util::PointCloud cloud = test_icp::planes(3);
    util::PointCloud turnedNormals = cloud;
    // Cycling the components turns each axis-aligned normal by 90 degrees, e.g. (0, 0, 1) becomes
    // (0, 1, 0). That is about 1.57 rad, beyond the 0.78 limit.
    for (auto &n : turnedNormals.normals) n = Eigen::Vector3f(n.y(), n.z(), n.x());
    struct Case {
        const char *name;
        float trimRatio;
        float maxAngle;
        // Null selects the jittered cloud, which is built only after this table.
        const util::PointCloud *reading;
        float lower, upper;
    };
    const Case cases[] = {
        {"untrimmed", 1.0f, 0.78f, &cloud, 1.0f, 1.0f},
        // Equal distances everywhere would defeat trimming; a jittered copy
        // gives distinct ones, so exactly the ratio survives.
        {"trimmed", 0.85f, 0.0f, nullptr, 0.84f, 0.85f},
        {"normals at right angles", 1.0f, 0.78f, &turnedNormals, 0.0f, 0.0f},
        {"angle filter off", 1.0f, 0.0f, &turnedNormals, 1.0f, 1.0f},
    };
    util::PointCloud jittered = cloud;
    // Offsets grow by a micrometre per point up to about 1.9 mm for the 1875 points, far below the
    // 4 cm grid step, so points keep their own partners. Keeping 0.85 of them means 1593 whole
    // points, a ratio of 0.8496, hence the lower limit of 0.84.
    for (std::size_t i = 0; i < jittered.points.size(); ++i) {
        jittered.points[i] += Eigen::Vector3f(0.0f, 0.0f, 1e-6f * float(i + 1));
    }
    for (const Case &c : cases) {
        IcpEngine::Settings settings;
        settings.trimRatio = c.trimRatio;
        settings.maxCorrespondenceAngle = c.maxAngle;
        auto engine = IcpEngine::create(settings);
        const float overlap = engine->overlapRatio(cloud, c.reading ? *c.reading : jittered);
        EXPECT_GE(overlap, c.lower) << c.name;
        EXPECT_LE(overlap, c.upper) << c.name;
    }
    auto engine = IcpEngine::create(IcpEngine::Settings{});
    // An empty reading must give a plain zero, not the NaN of dividing by its point count.
    EXPECT_EQ(engine->overlapRatio(cloud, util::PointCloud{}), 0.0f);
}

TEST(IcpEngine, CovarianceRatioSeparatesOneAndThreePlanes) {
    const Eigen::Matrix4f truth = test_icp::motion({0, 0, 1}, 1.0f, {0.01f, 0.0f, 0.01f});
    double ratios[2];
    int index = 0;
    // The order matters: ratios[0] belongs to three planes, ratios[1] to one. A single plane z = 0
    // fixes height but lets the cloud slide along x and y.
    for (int planeCount : {3, 1}) {
        const util::PointCloud reference = test_icp::planes(planeCount);
        auto engine = IcpEngine::create(IcpEngine::Settings{});
        engine->align(reference, test_icp::moved(reference, truth.inverse()));
        ratios[index++] = translationEigenRatio(engine->covariance());
    }
    EXPECT_GT(ratios[0], 0.1);
    EXPECT_LT(ratios[1], 1e-3);
    // The upper limit alone would also accept minus infinity.
    EXPECT_TRUE(std::isfinite(ratios[1]));
}

TEST(IcpEngine, RigidTransformCheckAndCorrection) {
    Eigen::Matrix4f skewed = test_icp::motion({1, 2, 3}, 20.0f, {1, 2, 3});
    // Changing one rotation entry makes the columns no longer orthonormal.
    skewed(0, 1) += 0.01f;
    EXPECT_FALSE(slam::isRigidTransformation(skewed));
    const Eigen::Matrix4f corrected = slam::correctRigidTransformation(skewed);
    EXPECT_TRUE(slam::isRigidTransformation(corrected));
    const Eigen::Vector3f kept = corrected.topRightCorner<3, 1>();
    // Exact equality: the correction may change the rotation block but must leave the translation
    // untouched.
    EXPECT_EQ(kept, Eigen::Vector3f(skewed.topRightCorner<3, 1>()));
    util::PointCloud cloud = test_icp::planes(1, 0.2f);
    const util::PointCloud before = cloud;
    EXPECT_THROW(slam::transformCloud(cloud, skewed), slam::IcpTransformationError);
    // The transform must be rejected before any point is written, so a caller catching the
    // exception still has its original points.
    EXPECT_EQ(cloud.points, before.points);
}

TEST(IcpEngine, CloudFilters) {
    // Subsampling keeps one point per cell of at most the cell size.
    util::PointCloud cloud = test_icp::planes(1, 1.0f, 0.02f);
    {
        util::PointCloud sub = cloud;
        // Three halvings would leave 12 cm cells, above the 10 cm limit, so a fourth is needed.
        // The 50 x 50 input points fill all the resulting cells.
        slam::octreeSubsample(sub, 0.1f);
        // The 0.98 m square halves four times to 6 cm cells: 16 x 16.
        EXPECT_EQ(sub.points.size(), 256u);
        EXPECT_EQ(sub.normals.size(), sub.points.size());
    }
    // Estimated normals of a tilted plane, oriented toward a sensor above it.
    util::PointCloud plane = test_icp::moved(test_icp::planes(1, 0.5f, 0.02f),
                                             test_icp::motion({1, 0, 0}, 30.0f, {0, 0, -1}));
    // Saved before the normals are cleared; one plane has a single normal, so the first stands for
    // all.
    const Eigen::Vector3f expected = plane.normals.front();
    plane.normals.clear();
    plane.points.push_back({10, 10, 10}); // isolated: no normal, removed below
    slam::estimateNormals(plane, 7, 0.1f);
    // A plane fit leaves the sign of a normal open. Without this step some could point away from
    // the sensor and give a dot product near -1 below.
    slam::orientNormalsTowardSensor(plane, Eigen::Vector3f(0, 0, 5));
    slam::removePointsWithoutNormals(plane);
    // The 25 x 25 grid points remain and only the isolated one is gone.
    ASSERT_EQ(plane.points.size(), 625u);
    for (const auto &n : plane.normals) EXPECT_GT(n.dot(expected), 0.999f);
    util::PointCloud noNormals = test_icp::planes(1, 0.1f);
    // Points without any normals array are an error, unlike single points whose normal could not
    // be estimated, which are just dropped.
    noNormals.normals.clear();
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { slam::removePointsWithoutNormals(noNormals); }),
              "Tervalo error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
}

} // namespace
#endif
