// The loop-closure optimiser: the chain from the current key frame back to
// the target, acceptance by tilt and odometry links, write-back or check
// only, and the statistics.

#include <memory>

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

TEST(LoopClosureOptimizer, LandmarkLoopClosureOfAConsistentMap) {
    Loop loop;
    for (int k = 4; k < 8; ++k) loop.map().keyFrame(k, false).pose = loop.synthetic.truePose(k);
    Stats stats;
    EXPECT_TRUE(loop.optimizer()->optimizeLandmarkLoopClosure(loop.map(), nullptr, stats));
    EXPECT_LT(loop.error(5), 1e-3);
}

} // namespace
