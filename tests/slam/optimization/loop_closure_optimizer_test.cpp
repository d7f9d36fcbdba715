// The loop-closure optimiser: the chain from the current key frame back to
// the target, acceptance by tilt and odometry links, write-back or check
// only, and the statistics.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/loop_closure_optimizer.hpp"
#include "tests/support/synthetic_map.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using Stats = slam::LoopClosureOptimizer::Stats;

// Eight key frames whose newer half drifted sideways; the ICP pose of the
// newest one is its true pose.
struct Loop {
    test::SyntheticMap synthetic;
    odometry::Parameters parameters;
    std::unique_ptr<slam::Deduplicator> deduplicator = slam::Deduplicator::create(parameters.slam);
    slam::DebugPublisher publisher;
    util::SE3 icp;

    Loop() : synthetic([] {
        test::SyntheticMapOptions options;
        options.keyFrames = 8;
        return options;
    }()) {
        for (int k = 4; k < 8; ++k) map().keyFrame(k, false).pose.translation().x() += 0.05 * (k - 3);
        icp = synthetic.truePose(7);
        parameters.slam.mapOptimizationIterations = 20;
    }
    slam::Map &map() { return synthetic.map(); }
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer() {
        return slam::LoopClosureOptimizer::create(deduplicator.get(), parameters, &publisher);
    }
    double error(int k) {
        return (map().keyFrame(k, false).pose.translation() - synthetic.truePose(k).translation()).norm();
    }
};

TEST(LoopClosureOptimizer, AcceptedLoopIsWrittenBack) {
    Loop loop;
    Stats stats;
    const int target = 2;
    EXPECT_TRUE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), target, &loop.icp,
                                                      {}, true, 0, stats));
    EXPECT_TRUE(stats.attempted);
    EXPECT_EQ(stats.chainLength, 6);
    EXPECT_FALSE(stats.solveFailed);
    EXPECT_LT(stats.maxTiltChangeDegrees, 0.5);
    EXPECT_TRUE(loop.map().keyFrame(7, false).pose.isApprox(loop.icp, 0.0));
    for (int k = 3; k < 7; ++k) EXPECT_LT(loop.error(k), 5e-3) << k;
}

TEST(LoopClosureOptimizer, CheckOnlyChangesNothing) {
    Loop loop;
    loop.parameters.slam.slamFlagA = true;
    std::vector<util::SE3> before;
    for (const auto &[id, keyFrame] : loop.map().keyFrames()) before.push_back(keyFrame.pose);
    Stats stats;
    EXPECT_TRUE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 2, &loop.icp, {},
                                                      true, 0, stats));
    for (const auto &[id, keyFrame] : loop.map().keyFrames()) EXPECT_TRUE(keyFrame.pose.isApprox(before[id], 0.0)) << id;
}

TEST(LoopClosureOptimizer, RejectionsLeaveTheMapUnchanged) {
    struct Case {
        const char *name;
        double tiltDegrees;  // of key frame 5's odometry orientation
        double linkOffset;   // of the link 4-5, metres
        bool odometryFailed;
    };
    for (const Case &c : {Case{"tilt", 10.0, 0.0, false}, Case{"odometry link", 0.0, 1.0, true}}) {
        SCOPED_TRACE(c.name);
        Loop loop;
        // Without gravity priors the odometry's tilt does not pull the poses.
        loop.parameters.slam.gravityPriorSigma = 0.0f;
        slam::KeyFrame &five = loop.map().keyFrame(5, false);
        five.vioPose.rotation() = five.vioPose.rotation() *
                                  Eigen::Quaterniond(Eigen::AngleAxisd(c.tiltDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
        slam::KeyFrameLink &link = loop.map().link(4, 5);
        link.relativePose.translation().x() += c.linkOffset;
        std::vector<util::SE3> before;
        for (const auto &[id, keyFrame] : loop.map().keyFrames()) before.push_back(keyFrame.pose);
        Stats stats;
        EXPECT_FALSE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 2, &loop.icp,
                                                           {}, true, 0, stats));
        EXPECT_EQ(stats.odometryCheckFailed, c.odometryFailed);
        if (c.tiltDegrees > 0.0) {
            EXPECT_NEAR(stats.maxTiltChangeDegrees, c.tiltDegrees, 0.5);
        }
        for (const auto &[id, keyFrame] : loop.map().keyFrames()) EXPECT_TRUE(keyFrame.pose.isApprox(before[id], 0.0)) << id;
    }
}

TEST(LoopClosureOptimizer, ChainRules) {
    Loop loop;
    Stats stats;
    // A chain that reaches the first key frame without meeting the target.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 99, nullptr, {},
                                                        true, 0, stats);
              }),
              "Tervalo error: Sparse: detached loop closure");
    // The id gap ends the chain early: 7, 6, 5 and then 3 across the gap.
    loop.map().setPreviousKeyFrame(5, 3);
    loop.map().addLink(3, 5).setRelativePose(loop.synthetic.truePose(5).inverse() * loop.synthetic.truePose(3),
                                             loop.map().link(4, 5).weights);
    EXPECT_TRUE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 0, &loop.icp, {},
                                                      true, 1, stats));
    EXPECT_EQ(stats.chainLength, 4);
    // Too short to apply; without apply the length does not matter.
    loop.parameters.slam.loopClosureMinChainKeyFrames = 10;
    EXPECT_FALSE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 5, &loop.icp, {},
                                                       true, 0, stats));
    EXPECT_TRUE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 5, &loop.icp, {},
                                                      false, 0, stats));
    // No odometry constraint behind the current key frame: a chain of one.
    loop.map().removeLink(6, 7);
    EXPECT_FALSE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 5, &loop.icp, {},
                                                       false, 0, stats));
    EXPECT_EQ(stats.chainLength, 1);
}

// A key frame that already closed a loop ends the chain: the lap behind it
// was just corrected, and solving it again only bends it.
TEST(LoopClosureOptimizer, ChainEndsAtAKeyFrameThatClosedALoop) {
    Loop loop;
    loop.map().addLoopClosure(5, 1).relativePose = loop.synthetic.truePose(5).inverse() * loop.synthetic.truePose(1);
    const util::SE3 four = loop.map().keyFrame(4, false).pose;
    Stats stats;
    EXPECT_TRUE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 2, &loop.icp, {},
                                                      true, 0, stats));
    EXPECT_EQ(stats.chainLength, 3);  // 7, 6 and 5, held at 5
    EXPECT_TRUE(loop.map().keyFrame(4, false).pose.isApprox(four, 0.0));
    // Right behind the current key frame it leaves too short a chain to apply.
    loop.map().addLoopClosure(6, 1);
    EXPECT_FALSE(loop.optimizer()->optimizeLoopClosure(loop.map(), loop.map().keyFrame(7, false), 2, &loop.icp, {},
                                                       true, 0, stats));
    EXPECT_EQ(stats.chainLength, 2);
}

// A loop found by map-point matches on a walk whose odometry drifted: the
// links themselves carry the drift, so only the old points can correct it.
// The old points were placed 5 % too far along the recognised key frame's
// rays, while the older key frames that saw them measure them where they
// are. Held exact, the points would move the chain onto their error; held by
// the recognised key frame alone, they would slide along its rays and let
// the drift stand. Held by every old observation, they are placed by their
// own geometry and the current key frame comes back to the truth.
TEST(LoopClosureOptimizer, MatchedOldPointsAreHeldByTheirOwnObservations) {
    constexpr int POINTS = 200;
    test::SyntheticMap synthetic([] {
        test::SyntheticMapOptions options;
        options.keyFrames = 8;
        options.points = POINTS;
        return options;
    }());
    slam::Map &map = synthetic.map();
    constexpr double DRIFT_PER_KEY_FRAME = 0.03;
    for (int k = 4; k < 8; ++k) {
        slam::KeyFrame &keyFrame = map.keyFrame(k, false);
        keyFrame.pose.translation().x() += DRIFT_PER_KEY_FRAME * (k - 3);
        slam::KeyFrameLink &link = map.link(k - 1, k);
        link.setRelativePose(keyFrame.pose.inverse() * map.keyFrame(k - 1, false).pose, link.weights);
    }
    const Eigen::Vector3d recognised = synthetic.truePose(3).translation();
    // The current key frame's own copy of each old point it sees, placed by the drifted chain.
    std::vector<std::pair<int, int>> matches;
    for (int old = test::SyntheticMap::FIRST_POINT; old < test::SyntheticMap::FIRST_POINT + POINTS; ++old) {
        const slam::MapPointObservation *seen = map.findObservation(7, old);
        if (!seen || !map.findObservation(3, old) || !map.findObservation(0, old)) continue;
        const int own = old + 1000;
        map.addMapPoint(own).position = map.mapPoint(old).position + Eigen::Vector3d(4 * DRIFT_PER_KEY_FRAME, 0, 0);
        map.addObservation(7, own) = *seen;
        map.observation(7, own).mapPointId = own;
        for (int k = 4; k < 8; ++k) {
            if (map.findObservation(k, old)) map.removeObservation(k, old);
        }
        Eigen::Vector3d &position = map.mapPoint(old).position;
        position = recognised + 1.05 * (position - recognised);
        matches.emplace_back(own, old);
    }
    ASSERT_GT(matches.size(), 30u);
    const double drift = (map.keyFrame(7, false).pose.translation() - synthetic.truePose(7).translation()).norm();

    odometry::Parameters parameters;
    parameters.slam.mapOptimizationIterations = 20;
    const auto deduplicator = slam::Deduplicator::create(parameters.slam);
    slam::DebugPublisher publisher;
    Stats stats;
    EXPECT_TRUE(slam::LoopClosureOptimizer::create(deduplicator.get(), parameters, &publisher)
                    ->optimizeLoopClosure(map, map.keyFrame(7, false), 3, nullptr, matches, true, 0, stats));
    const double error = (map.keyFrame(7, false).pose.translation() - synthetic.truePose(7).translation()).norm();
    double pointError = 0.0;
    for (const auto &[own, old] : matches) {
        pointError = std::max(pointError, (map.mapPoint(old).position - synthetic.truePoint(old)).norm());
    }
    std::printf("current key frame %.4f m off before the loop, %.4f m after; old points up to %.4f m off\n", drift,
                error, pointError);
    // What is left is the drifted links' share of the compromise.
    EXPECT_LT(error, 0.3 * drift);
    // They were displaced by 0.15-0.35 m.
    EXPECT_LT(pointError, 0.06);
}

TEST(LoopClosureOptimizer, LandmarkLoopClosureOfAConsistentMap) {
    Loop loop;
    for (int k = 4; k < 8; ++k) loop.map().keyFrame(k, false).pose = loop.synthetic.truePose(k);
    Stats stats;
    EXPECT_TRUE(loop.optimizer()->optimizeLandmarkLoopClosure(loop.map(), nullptr, stats));
    EXPECT_LT(loop.error(5), 1e-3);
}

} // namespace
