#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "aft/backend/debug_map_publishing.hpp"
#include "aft/backend/debug_map_sink.hpp"
#include "aft/culling/factor_merger.hpp"
#include "aft/culling/key_frame_remover.hpp"
#include "aft/culling/slam_map_culling.hpp"
#include "aft/culling/vio_factor_recoverer.hpp"
#include "aft/culling/vio_map_culling.hpp"
#include "config/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "tests/aft/culling/aft_chain_map.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using slam::KeyFrameLink;
using slam::Map;
using slam::VariableId;

// Key frames 0..n-1 without links or states, `spacing` metres apart along x,
// all looking the same way; frame number = id.
std::unique_ptr<Map> makeLine(int n, double spacing) {
    std::unique_ptr<Map> map = Map::create();
    for (int k = 0; k < n; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.pose.translation() = Eigen::Vector3d(spacing * k, 0.0, 0.0);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.frameIndex = k;
        if (k > 0) map->setPreviousKeyFrame(k, k - 1);
    }
    return map;
}

std::vector<int> ids(const Map &map) {
    std::vector<int> out;
    for (const auto &[id, keyFrame] : map.keyFrames()) out.push_back(id);
    return out;
}

TEST(AftCulling, FactorMergerJoinsByKind) {
    odometry::Parameters parameters;
    auto merger = aft::mapCullingHelpers::FactorMerger::create(parameters);

    // Two recovered IMU factors: one recovered IMU factor, N relinked to P.
    std::unique_ptr<Map> map = test::makeAftChainMap(4, 6);
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(1, false), 2, -1));
    EXPECT_EQ(map->findKeyFrame(1, false), nullptr);
    EXPECT_FALSE(map->hasLink(0, 1));
    EXPECT_FALSE(map->hasLink(1, 2));
    ASSERT_TRUE(map->hasLink(0, 2));
    EXPECT_EQ(map->link(0, 2).kind, KeyFrameLink::KIND_RECOVERED_IMU_FACTOR);
    EXPECT_EQ(map->keyFrame(2, false).previous, &map->keyFrame(0, false));

    // A VIO factor on either side: the neighbourhood becomes one VIO factor.
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(2, false), 3, -1));
    ASSERT_TRUE(map->hasLink(0, 3));
    EXPECT_EQ(map->link(0, 3).kind, KeyFrameLink::KIND_RECOVERED_IMU_FACTOR);
    // A missing constraint: plain removal, no joined constraint.
    map = test::makeAftChainMap(4, 6);
    map->removeLink(1, 2);
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(1, false), 2, -1));
    EXPECT_FALSE(map->hasLink(0, 2));
    EXPECT_EQ(map->findKeyFrame(1, false), nullptr);

    // Both kinds are checked.
    map = test::makeAftChainMap(4, 6);
    map->link(1, 2).setRelativePose(util::SE3(), {});
    EXPECT_EQ(test::exceptionText([&] { merger->merge(*map, map->keyFrame(1, false), 2, -1); }),
              "Tervalo error: x:97");
}

TEST(AftCulling, FactorMergerWithAVioFactorMakesAVioFactor) {
    odometry::Parameters parameters;
    auto merger = aft::mapCullingHelpers::FactorMerger::create(parameters);
    std::unique_ptr<Map> map = test::makeAftChainMap(4, 10);
    // A VIO factor (0, 2) recovered from the chain itself replaces (0, 1, 2).
    auto recoverer = aft::mapCullingHelpers::VioFactorRecoverer::create(parameters);
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    builder.reset(*map).addFixedCameras().addKeyFrame(0).addKeyFrame(2).addKeyFrame(1);
    for (int k = 0; k < 3; ++k) builder.addMapPointsOfKeyFrame(k);
    builder.removeWeaklyObservedMapPoints(2).build(slice);
    KeyFrameLink::VioFactor factor;
    ASSERT_TRUE(recoverer->recover(*map, slice, 0, 2, factor, nullptr, false));
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(1, false), 2, -1));
    map->link(0, 2).setVioFactor(factor);

    // A failed recovery (a NaN state) warns and changes nothing.
    const double speed = map->keyFrameImuState(2).velocityAndBiases(0);
    map->keyFrameImuState(2).velocityAndBiases(0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(merger->merge(*map, map->keyFrame(2, false), 3, -1));
    EXPECT_EQ(ids(*map), (std::vector<int>{0, 2, 3}));
    EXPECT_TRUE(map->hasLink(0, 2) && map->hasLink(2, 3));
    EXPECT_FALSE(map->hasLink(0, 3));

    map->keyFrameImuState(2).velocityAndBiases(0) = speed;
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(2, false), 3, -1));
    ASSERT_TRUE(map->hasLink(0, 3));
    EXPECT_EQ(map->link(0, 3).kind, KeyFrameLink::KIND_VIO_FACTOR);
    EXPECT_EQ(ids(*map), (std::vector<int>{0, 3}));
}

TEST(AftCulling, RemoverRoutesByPosition) {
    odometry::Parameters parameters;
    parameters.slam.aftFullMarginalization = true;
    auto remover = aft::mapCullingHelpers::KeyFrameRemover::create(true, parameters);

    // No next key frame: plain removal even within the bound.
    std::unique_ptr<Map> map = test::makeAftChainMap(7, 6);
    ASSERT_TRUE(remover->remove(*map, map->keyFrame(6, false), -1, 6));
    EXPECT_EQ(map->findKeyFrame(6, false), nullptr);
    EXPECT_FALSE(map->hasMarginalizationPrior());
    // Within the bound: the full marginaliser makes the prior.
    ASSERT_TRUE(remover->remove(*map, map->keyFrame(2, false), 3, 2));
    EXPECT_TRUE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    // Past the bound: the merger joins the constraints.
    ASSERT_TRUE(remover->remove(*map, map->keyFrame(4, false), 5, 2));
    EXPECT_EQ(map->link(3, 5).kind, KeyFrameLink::KIND_RECOVERED_IMU_FACTOR);

    // Without marginalisers the oldest key frame goes plainly and the next
    // one's reference pose becomes its estimate.
    auto plain = aft::mapCullingHelpers::KeyFrameRemover::create(false, parameters);
    map = test::makeAftChainMap(3, 4);
    map->keyFrame(1, false).vioPose.translation().x() += 5.0;
    ASSERT_TRUE(plain->remove(*map, map->keyFrame(0, false), 1, -1));
    EXPECT_EQ(map->keyFrame(1, false).vioPose.translation(), map->keyFrame(1, false).pose.translation());
    EXPECT_FALSE(map->hasMarginalizationPrior());
}

TEST(AftCulling, KeyFrameDistinctness) {
    std::unique_ptr<Map> map = makeLine(4, 0.005);
    const auto turned = [&](int id, double degrees) {
        map->keyFrame(id, false).pose.rotation() = Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitX());
    };
    const slam::KeyFrame &k = map->keyFrame(3, false);
    EXPECT_FALSE(aft::mapCullingHelpers::isKeyFrameDistinct(*map, k, 0.01f, 30.0f, 0));
    // No older key frame at or above minId.
    EXPECT_TRUE(aft::mapCullingHelpers::isKeyFrameDistinct(*map, k, 0.01f, 30.0f, 3));
    // Same place, view turned by more than the angle.
    turned(3, 40.0);
    EXPECT_TRUE(aft::mapCullingHelpers::isKeyFrameDistinct(*map, k, 0.01f, 30.0f, 0));
    turned(3, 20.0);
    EXPECT_FALSE(aft::mapCullingHelpers::isKeyFrameDistinct(*map, k, 0.01f, 30.0f, 0));
    // A loop closure keeps it.
    map->addLoopClosure(3, 0);
    EXPECT_TRUE(aft::mapCullingHelpers::isKeyFrameDistinct(*map, k, 0.01f, 30.0f, 0));
}

// VIO culling with the IMU off, so every removal is plain and cheap.
struct VioCullingFixture {
    odometry::Parameters parameters;
    std::unique_ptr<Map> map;
    int nextId;
    explicit VioCullingFixture(int trail) {
        parameters.slam.slamVisualOnly = true;
        parameters.odometry.cameraTrailLength = trail;
        map = makeLine(trail + 1, 1.0);
        nextId = trail + 1;
    }
    // Position (from the newest) of the key frame that one culling removed.
    int cullAndFindRemoved(aft::VioMapCulling &culling) {
        const std::vector<int> before = ids(*map);
        EXPECT_TRUE(culling.cull(*map));
        const std::vector<int> after = ids(*map);
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (std::find(after.begin(), after.end(), before[i]) == after.end()) return int(before.size() - 1 - i);
        }
        return -1;
    }
    void addNewest() {
        slam::KeyFrame &keyFrame = map->addKeyFrame(nextId);
        keyFrame.pose.translation() = Eigen::Vector3d(double(nextId), 0.0, 0.0);
        map->setPreviousKeyFrame(nextId, nextId - 1);
        ++nextId;
    }
};

TEST(AftCulling, VioCullingThinsExponentially) {
    VioCullingFixture f(10);
    auto culling = aft::createVioMapCulling(f.parameters, nullptr);
    const int n = 11;
    std::vector<int> positions;
    for (int step = 0; step < 16; ++step) {
        positions.push_back(f.cullAndFindRemoved(*culling));
        f.addNewest();
    }
    EXPECT_EQ(positions, (std::vector<int>{n - 5, n - 4, n - 5, n - 3, n - 5, n - 4, n - 5, n - 2, n - 5, n - 4, n - 5,
                                           n - 3, n - 5, n - 4, n - 5, n - 1}));
    // At the trail length nothing is removed.
    f.map->removeKeyFrame(ids(*f.map).front(), false);
    EXPECT_EQ(f.cullAndFindRemoved(*culling), -1);
}

TEST(AftCulling, VioCullingPrefersAStillCameraUnlessShared) {
    VioCullingFixture f(10);
    // The second-newest key frame stands where the fourth-newest stood.
    f.map->keyFrame(9, false).pose.translation() = f.map->keyFrame(7, false).pose.translation();
    aft::SharedVariables shared;
    auto culling = aft::createVioMapCulling(f.parameters, nullptr);
    EXPECT_EQ(f.cullAndFindRemoved(*culling), 1);

    VioCullingFixture g(10);
    g.map->keyFrame(9, false).pose.translation() = g.map->keyFrame(7, false).pose.translation();
    // Shared: thinning instead; its first pick (position n - 5 = 6) is
    // shared too, so the oldest unshared key frame up to the trail goes.
    shared.insert({VariableId::KEY_FRAME, 9});
    shared.insert({VariableId::KEY_FRAME, 4});
    auto sharedCulling = aft::createVioMapCulling(g.parameters, &shared);
    EXPECT_EQ(g.cullAndFindRemoved(*sharedCulling), 10);
}

TEST(AftCulling, SharedMapCullingDropsUnsharedDetachedKeyFramesAndCountsOnlyTheChain) {
    // Key frames 2 and 5 came from the back end, off the chain; 10..19 are
    // the window, as long as the trail. Key frame 5 is still shared.
    for (const bool sharedMap : {false, true}) {
        odometry::Parameters parameters;
        parameters.slam.slamVisualOnly = true;
        parameters.odometry.cameraTrailLength = 10;
        parameters.slam.aftFixSharedKeyFrames = sharedMap;
        std::unique_ptr<Map> map = Map::create();
        for (const int id : {2, 5}) map->addKeyFrame(id).pose.translation() = Eigen::Vector3d(-id, 5.0, 0.0);
        for (int id = 10; id < 20; ++id) {
            slam::KeyFrame &keyFrame = map->addKeyFrame(id);
            keyFrame.pose.translation() = Eigen::Vector3d(id, 0.0, 0.0);
            keyFrame.vioPose = keyFrame.pose;
            keyFrame.frameIndex = id;
            if (id > 10) map->setPreviousKeyFrame(id, id - 1);
        }
        const aft::SharedVariables shared = {{VariableId::KEY_FRAME, 5}, {VariableId::KEY_FRAME, 19}};
        auto culling = aft::createVioMapCulling(parameters, &shared);
        EXPECT_TRUE(culling->cull(*map));
        if (sharedMap) {
            EXPECT_EQ(ids(*map), (std::vector<int>{5, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
        } else {
            // Counted as window: one of the window's own key frames goes.
            EXPECT_EQ(ids(*map), (std::vector<int>{2, 5, 10, 11, 13, 14, 15, 16, 17, 18, 19}));
        }
    }
}

TEST(AftCulling, VioCullingRefusesATooShortTrail) {
    odometry::Parameters parameters;
    for (int trail : {0, 9}) {
        parameters.odometry.cameraTrailLength = trail;
        EXPECT_THROW(aft::createVioMapCulling(parameters, nullptr), std::invalid_argument) << trail;
    }
}

TEST(AftCulling, SlamCullingCompressesOldStretches) {
    odometry::Parameters parameters;
    std::unique_ptr<Map> map = test::makeAftChainMap(14, 12);
    aft::SharedVariables shared{{VariableId::KEY_FRAME, 13}};
    auto culling = aft::createSlamMapCulling(parameters, &shared);
    ASSERT_TRUE(culling->cull(*map));
    // The first stretch ends at the newest key frame at least 8 frames old
    // (frame 5); 1 to 4 go, one VIO factor joins 0 and 5.
    EXPECT_EQ(ids(*map), (std::vector<int>{0, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    ASSERT_TRUE(map->hasLink(0, 5));
    EXPECT_EQ(map->link(0, 5).kind, KeyFrameLink::KIND_VIO_FACTOR);
    EXPECT_EQ(map->keyFrame(5, false).previous, &map->keyFrame(0, false));

    // A broken chain inside the next stretch is a reported failure.
    for (int k = 14; k < 18; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame = map->keyFrame(13, false);
        keyFrame.id = k;
        keyFrame.frameIndex = k;
        map->createKeyFrameImuState(k) = map->keyFrameImuState(13);
        map->setPreviousKeyFrame(k, k - 1);
    }
    map->keyFrame(8, false).previous = nullptr;
    map->removeLink(7, 8);
    EXPECT_FALSE(culling->cull(*map));
}

TEST(AftCulling, SlamCullingBoundsTheKeyFrameCount) {
    odometry::Parameters parameters;
    parameters.slam.slamVisualOnly = true;
    // No stretch is old enough to compress here.
    parameters.slam.delayFrames = 100000;
    std::unique_ptr<Map> map = makeLine(201, 1.0);
    map->keyFrame(1, false).vioPose.translation().y() = 7.0;
    auto culling = aft::createSlamMapCulling(parameters, nullptr);
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(map->keyFrameCount(), 200u);
    EXPECT_EQ(map->findKeyFrame(0, false), nullptr);
    EXPECT_EQ(map->keyFrame(1, false).vioPose.translation(), map->keyFrame(1, false).pose.translation());

    // Close neighbours go first: key frame 100 sits between two 0.2 m away.
    map->addKeyFrame(201).pose.translation() = Eigen::Vector3d(201.0, 0.0, 0.0);
    map->setPreviousKeyFrame(201, 200);
    map->keyFrame(99, false).pose.translation().x() = 99.8;
    map->keyFrame(101, false).pose.translation().x() = 100.2;
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(map->findKeyFrame(100, false), nullptr);
    EXPECT_NE(map->findKeyFrame(1, false), nullptr);

    // A shared oldest key frame stops the bound.
    aft::SharedVariables shared{{VariableId::KEY_FRAME, 1}};
    auto sharedCulling = aft::createSlamMapCulling(parameters, &shared);
    map->addKeyFrame(202).pose.translation() = Eigen::Vector3d(202.0, 0.0, 0.0);
    map->setPreviousKeyFrame(202, 201);
    ASSERT_TRUE(sharedCulling->cull(*map));
    EXPECT_NE(map->findKeyFrame(1, false), nullptr);
}

// Records the order of the sink calls.
class CullingRecordingSink : public slam::DebugPublisher, public aft::DebugMapSink {
public:
    std::vector<std::string> calls;
    std::vector<std::pair<int, std::uint32_t>> keyFrames, mapPoints;
    void setCameraTransform(const util::SE3 &) override { calls.push_back("camera"); }
    void addMapPoint(int id, const Eigen::Vector3d &, std::uint32_t &flags) override {
        calls.push_back("point");
        mapPoints.emplace_back(id, flags);
    }
    void addKeyFrame(int id, double, const Eigen::Matrix4d &, std::uint32_t &flags) override {
        calls.push_back("keyFrame");
        keyFrames.emplace_back(id, flags);
    }
    void addLink(int, int, int kind) override { calls.push_back("link" + std::to_string(kind)); }
    void addKeyFrameState(int, const Eigen::Vector3f &, const Eigen::Vector3f &, const Eigen::Vector3f &) override {
        calls.push_back("state");
    }
    void setMap(const slam::Map &) override { calls.push_back("map"); }
    void finish() override { calls.push_back("finish"); }
};

TEST(AftCulling, DebugPublishingOrder) {
    odometry::Parameters parameters;
    std::unique_ptr<Map> map = test::makeAftChainMap(2, 1);
    slam::KeyFrame &pending = *map->createLatestKeyFrame(2);
    pending.frameIndex = -3;
    auto adjuster = slam::BundleAdjuster::create(parameters);
    aft::SharedVariables shared{{VariableId::KEY_FRAME, 1}};
    aft::DebugMapSources sources;
    sources.bundleAdjuster = adjuster.get();
    sources.sharedVariables = &shared;

    CullingRecordingSink sink;
    aft::publishDebugMap(&sink, *map, pending, sources);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"camera", "map", "keyFrame", "state", "keyFrame", "state", "link0",
                                                    "link1", "keyFrame", "point", "finish"}));
    EXPECT_EQ(sink.keyFrames, (std::vector<std::pair<int, std::uint32_t>>{{0, 0}, {1, 0x40}, {2, 4}}));
    EXPECT_EQ(sink.mapPoints, (std::vector<std::pair<int, std::uint32_t>>{{test::CHAIN_FIRST_POINT, 0}}));

    CullingRecordingSink silent;
    map->clearCameras();
    aft::publishDebugMap(&silent, *map, pending, sources);
    EXPECT_TRUE(silent.calls.empty());
}

} // namespace
