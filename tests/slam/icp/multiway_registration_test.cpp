#include <memory>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/multiway_registration.hpp"
#include "tests/slam/icp/icp_test_clouds.hpp"
#include "tests/support/exception_text.hpp"

#if TERVALO_WITH_ICP

namespace {

// `count` key frames 0.1 m apart along x, all seeing one room corner, linked
// by their true relative poses; the map poses drift by `drift` metres per
// key frame along y.
std::unique_ptr<slam::Map> driftingMap(int count, double drift) {
    auto map = slam::Map::create();
    // Centred on the origin, so rotations and translations separate well.
    const util::PointCloud world = test_icp::planes(3, 2.0f, 0.04f, Eigen::Vector3f(-1, -1, -1));
    map->addCamera(0);
    for (int id = 1; id <= count; ++id) {
        const util::SE3 truth = util::SE3::fromTranslationRotation({0.1 * id, 0.0, 0.0}, Eigen::Quaterniond::Identity());
        slam::KeyFrame &k = map->addKeyFrame(id);
        k.time = id;
        k.pose = util::SE3::fromTranslationRotation({0.1 * id, drift * (id - 1), 0.0}, Eigen::Quaterniond::Identity());
        k.vioPose = k.pose;
        k.frameData = std::make_shared<util::PointCloud>(test_icp::moved(world, truth.inverse().matrix().cast<float>()));
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            slam::KeyFrameLink::Weights weights;
            weights.fill(1.0f);
            const util::SE3 previous = util::SE3::fromTranslationRotation({0.1 * (id - 1), 0.0, 0.0}, Eigen::Quaterniond::Identity());
            map->addLink(id - 1, id).setRelativePose(truth.inverse() * previous, weights);
        }
    }
    return map;
}

TEST(IcpSlam, MultiwayRegistrationSegments) {
    odometry::Parameters parameters;
    parameters.slam.multiwaySegmentKeyFrames = 0;
    EXPECT_NE(test::exceptionText([&] { slam::MultiwayRegistration::create(parameters); }), "<no exception>");

    parameters.slam.multiwaySegmentKeyFrames = 2;
    auto registration = slam::MultiwayRegistration::create(parameters);
    // Five key frames: segments {1,2} and {3,4,5}, adjacent, so no pair.
    auto few = driftingMap(5, 0.0);
    EXPECT_FALSE(registration->run(*few));
    EXPECT_TRUE(few->loopClosures(3).empty());

    // Six key frames: the first and the third segment pair up, and their
    // alignment becomes a loop closure between key frames 5 and 1.
    auto map = driftingMap(6, 0.01);
    ASSERT_TRUE(registration->run(*map));
    ASSERT_TRUE(map->hasLoopClosure(5, 1));
    EXPECT_EQ(map->loopClosure(5, 1).score, 1.0);
    EXPECT_FLOAT_EQ(map->loopClosure(5, 1).weights[0], 3.0f);
    // The alignment measured key frame 5 at its true place relative to 1.
    EXPECT_NEAR(map->loopClosure(5, 1).relativePose.translation().y(), 0.0, 0.003);
    EXPECT_NEAR(map->loopClosure(5, 1).relativePose.translation().x(), 0.4, 0.003);
}

} // namespace

#endif
