#include <cmath>
#include <memory>

#include <opencv2/core/mat.hpp>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/key_frame_icp.hpp"
#include "slam/map/map.hpp"
#include "slam/map_search.hpp"
#include "slam/sync_slam.hpp"
#include "tests/slam/icp/icp_test_clouds.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"

#if TERVALO_WITH_ICP

namespace {

util::SE3 at(double x, double y, double z, double yawDegrees = 0.0) {
    return util::SE3::fromTranslationRotation(
        {x, y, z}, Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
}

// A room corner (three 2 m walls with their corner at `corner`, by default
// centred on the origin so that rotations and translations separate well)
// as seen from `pose`, in that key frame's own coordinates.
std::shared_ptr<util::PointCloud> sceneFrom(const util::SE3 &pose,
                                            const Eigen::Vector3f &corner = Eigen::Vector3f(-1, -1, -1)) {
    const util::PointCloud world = test_icp::planes(3, 2.0f, 0.04f, corner);
    auto cloud = std::make_shared<util::PointCloud>(
        test_icp::moved(world, pose.inverse().matrix().cast<float>()));
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (const auto &p : cloud->points) sum += p;
    cloud->centroid = sum / float(cloud->points.size());
    return cloud;
}

// Key frames on a chain at their true poses, each linked to the next by the
// true relative pose; map poses as given.
struct IcpMap {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();
    odometry::Parameters parameters;

    // Each key frame sees the room corner at `corner`.
    slam::KeyFrame &add(int id, const util::SE3 &truth, const util::SE3 &mapPose, bool latest = false,
                        const Eigen::Vector3f &corner = Eigen::Vector3f(-1, -1, -1)) {
        slam::KeyFrame &k = latest ? *map->createLatestKeyFrame(id) : map->addKeyFrame(id);
        k.time = 10.0 * id;
        k.pose = mapPose;
        k.frameData = sceneFrom(truth, corner);
        truths[id] = truth;
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            slam::KeyFrameLink::Weights weights;
            weights.fill(float(id));
            // Maps the earlier key frame's coordinates into the later one's.
            map->addLink(id - 1, id).setRelativePose(truth.inverse() * truths[id - 1], weights);
        }
        return k;
    }
    std::map<int, util::SE3> truths;
};

TEST(IcpSlam, RefineVioTransformCorrectsFiveCentimetres) {
    IcpMap f;
    const util::SE3 truth = at(0.3, 0.1, 0.0, 5.0);
    f.add(1, util::SE3(), util::SE3());
    slam::KeyFrame &current = f.add(2, truth, at(0.33, 0.14, 0.0, 5.0), true);
    auto icp = slam::ICP::create(f.parameters, f.search.get());
    const slam::ICP::Result result = icp->refineVioTransform(*f.map, f.map->keyFrame(1, false), current);
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.relativePose.isApprox(truth, 0.003)) << result.relativePose;
    EXPECT_TRUE(result.initialRelativePose.isApprox(at(0.33, 0.14, 0.0, 5.0), 1e-9));
    EXPECT_EQ(result.weights[0], 2.0f);

    // Without the link from the predecessor nothing is aligned.
    f.map->removeLink(1, 2);
    EXPECT_FALSE(icp->refineVioTransform(*f.map, f.map->keyFrame(1, false), current).success);
}

TEST(IcpSlam, ProximityDetectionFindsARevisit) {
    IcpMap f;
    f.parameters.slam.icpProximityExcludedKeyFrames = 1;
    f.parameters.slam.icpProximityKeyFrames = 1;
    f.add(1, util::SE3(), util::SE3());
    // Each of these sees its own corner, far from the first one.
    f.add(2, at(4, 0, 0), at(4, 0, 0), false, {3, -1, -1});
    f.add(3, at(8, 0, 0), at(8, 0, 0), false, {7, -1, -1});
    f.add(4, at(4, 4, 0), at(4, 4, 0), false, {3, 3, -1});
    const util::SE3 truth = at(0.5, 0.2, 0.0, -4.0);
    slam::KeyFrame &current = f.add(5, truth, at(0.54, 0.17, 0.0, -4.0), true);
    auto icp = slam::ICP::create(f.parameters, f.search.get());

    const slam::KeyFrame *found = nullptr;
    const slam::ICP::Result result = icp->proximityDetection(*f.map, found, current);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 1);
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.relativePose.isApprox(truth, 0.003)) << result.relativePose;

    // Within the minimum interval of that success: at once, found untouched.
    current.time += 1.0;
    const slam::KeyFrame *untouched = &current;
    EXPECT_FALSE(icp->proximityDetection(*f.map, untouched, current).success);
    EXPECT_EQ(untouched, &current);

    // Farther than the search radius: nothing found.
    current.time += 100.0;
    current.pose = at(20, 20, 0);
    EXPECT_FALSE(icp->proximityDetection(*f.map, found, current).success);
    EXPECT_EQ(found, nullptr);
}

TEST(IcpSlam, RefineLoopClosureAndCompute) {
    IcpMap f;
    f.add(1, util::SE3(), util::SE3());
    const util::SE3 truth = at(0.2, -0.1, 0.05, 3.0);
    slam::KeyFrame &b = f.add(2, truth, at(3, 3, 0), true);
    auto icp = slam::ICP::create(f.parameters, f.search.get());
    const slam::KeyFrame &a = f.map->keyFrame(1, false);
    const slam::ICP::Result loop = icp->refineLoopClosureTransform(*f.map, a, b, at(0.25, -0.07, 0.05, 2.0));
    ASSERT_TRUE(loop.success);
    EXPECT_TRUE(loop.relativePose.isApprox(truth, 0.003)) << loop.relativePose;

    slam::KeyFrame copy = b;
    copy.pose = at(0.23, -0.13, 0.05, 4.0);
    slam::ICP::Weights weights;
    weights.fill(7.0f);
    const slam::ICP::Result computed = icp->compute(a, copy, weights, 0.3f, 0.1f, false);
    ASSERT_TRUE(computed.success);
    EXPECT_TRUE(computed.relativePose.isApprox(truth, 0.003));
    EXPECT_EQ(computed.weights, weights);
}

// The SLAM step with its built-in parts and ICP on: the second key frame's
// odometry pose is 5 cm off; aligning its cloud to the first one's puts it
// back, while without ICP it keeps the odometry's error.
TEST(IcpSlam, SlamStepRefinesTheKeyFrameAgainstItsPredecessor) {
    const util::SE3 truth = at(0.3, 0.1, 0.0, 5.0);
    const util::SE3 drifted = at(0.33, 0.14, 0.0, 5.0);
    for (bool icpEnabled : {true, false}) {
        SCOPED_TRACE(icpEnabled);
        odometry::Parameters parameters;
        parameters.slam.icpEnabled = icpEnabled;
        parameters.slam.useInputPointCloud = true;
        test::FrameSetBuilder builder(parameters, {test::PinholeView{}});
        // Key frames at frames 0 and 10; the trail reaches back past frame 0.
        auto input = [&](int n) {
            slam::Slam::Input in;
            in.frameSet = builder.make({cv::Mat::zeros(240, 320, CV_8UC1)}, 0.1 * n, n);
            in.frameNumber = n;
            in.pointCloud = *sceneFrom(n == 0 ? util::SE3() : truth);
            for (int f = n; f >= n - 12; --f) {
                slam::PoseTrailEntry entry;
                entry.pose = (f < 10 ? util::SE3() : drifted).inverse().matrix();
                entry.stepWeights.fill(1.0);
                entry.time = 0.1 * f;
                entry.frameNumber = f;
                in.poseTrail.push_back(entry);
            }
            return in;
        };
        auto slam = slam::createSyncSlam(parameters, input(0), nullptr, nullptr,
                                         slam::defaultSyncSlamComponents(parameters));
        slam::Slam::Result result;
        slam->process(input(0), result);
        slam->process(input(10), result);
        ASSERT_FALSE(result.keyFrames.empty());
        ASSERT_EQ(result.keyFrames[0].frameNumber, 10);
        const util::SE3 placed = util::SE3::fromMatrix(result.keyFrames[0].pose).inverse();
        EXPECT_EQ(result.icpApplied, icpEnabled);
        if (icpEnabled) {
            EXPECT_TRUE(placed.isApprox(truth, 0.003)) << placed;
        } else {
            EXPECT_TRUE(placed.isApprox(drifted, 1e-9)) << placed;
        }
    }
}

TEST(IcpSlam, Messages) {
    struct Case {
        const char *name;
        bool pointToPlane;
        float maxAngle;
        const char *message;
    };
    const Case cases[] = {
        {"point to plane", true, 0.78f, "Tervalo error: Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
        {"normal angle", false, 0.78f, "Tervalo error: Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled"},
    };
    for (const Case &c : cases) {
        IcpMap f;
        f.parameters.slam.icpPointToPlane = c.pointToPlane;
        f.parameters.slam.icpMaxCorrespondenceAngle = c.maxAngle;
        f.add(1, util::SE3(), util::SE3()).frameData->normals.clear();
        slam::KeyFrame &k = f.add(2, at(0.1, 0, 0), at(0.1, 0, 0), true);
        auto icp = slam::ICP::create(f.parameters, f.search.get());
        EXPECT_EQ(test::exceptionText([&] { icp->refineVioTransform(*f.map, f.map->keyFrame(1, false), k); }),
                  c.message)
            << c.name;
    }
    // Point-to-point with the 4-DoF VIO setting warns and aligns in 6 DoF.
    IcpMap f;
    f.parameters.slam.icpPointToPlane = false;
    f.add(1, util::SE3(), util::SE3());
    slam::KeyFrame &k = f.add(2, at(0.1, 0, 0), at(0.12, 0.01, 0), true);
    auto icp = slam::ICP::create(f.parameters, f.search.get());
    testing::internal::CaptureStderr();
    const slam::ICP::Result result = icp->refineVioTransform(*f.map, f.map->keyFrame(1, false), k);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n");
    EXPECT_TRUE(result.success);

    // A map pose that is not finite cannot place a cloud: both placement
    // warnings, then too few points to align.
    IcpMap g;
    g.add(1, util::SE3(), util::SE3());
    slam::KeyFrame &lost = g.add(2, at(0.1, 0, 0), at(std::nan(""), 0, 0), true);
    auto placing = slam::ICP::create(g.parameters, g.search.get());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(placing->refineVioTransform(*g.map, g.map->keyFrame(1, false), lost).success);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: ICP::applyTransformation(): transformation is not a valid rigid transformation! "
              "Projecting onto an orthogonal basis.\n"
              "Tervalo WARN: ICP::applyTransformation() failed! Invalid transformation: "
              "RigidTransformation: Error, rotation matrix is not orthogonal.\n");
}

} // namespace

#endif
