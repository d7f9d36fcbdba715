// The relocalisation and loop-closure steps of the synchronous SLAM.

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "slam/deduplicator.hpp"
#include "slam/loop_closure_steps.hpp"
#include "slam/optimization/loop_closure_optimizer.hpp"
#include "tests/slam/loop_closure/revisit_scene.hpp"
#include "tests/support/synthetic_map.hpp"

namespace {

using slam::LoopClosureSteps;

struct Steps {
    Steps(const odometry::Parameters &parameters, LoopClosureSteps::Hooks hooks)
        : deduplicator(slam::Deduplicator::create(parameters.slam)),
          optimizer(slam::LoopClosureOptimizer::create(deduplicator.get(), parameters, nullptr)),
          steps(LoopClosureSteps::create(parameters, optimizer.get(), nullptr, std::move(hooks))) {}

    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer;
    std::unique_ptr<LoopClosureSteps> steps;
};

class RelocalisationSteps : public ::testing::Test, public test::RevisitScene {
protected:
    LoopClosureSteps::Hooks hooks() {
        LoopClosureSteps::Hooks h;
        h.localMapTracking = [this](slam::Map &, slam::KeyFrame &) {
            ++trackingCalls;
            return true;
        };
        return h;
    }

    bool relocalise(Steps &steps) {
        snap = false;
        return steps.steps->relocalise(*map, *map->latestKeyFrame(), map->camera(0), false, snap, state, result);
    }

    // K also observes `count` of the old points, which puts the old key
    // frames into its local map, and so did a key frame 2 s before K (the
    // place was not left): the search outside it finds nothing.
    void shareOldPoints(int count) {
        slam::KeyFrame &before = addKeyFrame(LATEST - 1, oldPose(3));
        before.time = map->latestKeyFrame()->time - 2.0;
        for (int i = 0; i < 200 && count > 0; ++i) {
            if (!map->hasObservation(LATEST, 2000 + i) || !map->hasObservation(1, 1000 + i)) continue;
            slam::MapPointObservation copy = map->observation(LATEST, 2000 + i);
            copy.mapPointId = 1000 + i;
            map->addObservation(LATEST, 1000 + i) = copy;
            map->addObservation(before.id, 1000 + i) = map->observation(1, 1000 + i);
            --count;
        }
    }

    int trackingCalls = 0;
    bool snap = false;
    slam::PlacementState state;
    slam::LoopClosureResult result;
};

TEST_F(RelocalisationSteps, RelocalisationBeforeTheFirstPlacementLocalisesAgainstTheWholeMap) {
    build();
    shareOldPoints(60);
    Steps steps(parameters, hooks());
    ASSERT_TRUE(relocalise(steps));
    EXPECT_TRUE(snap);
    EXPECT_TRUE(state.tracking);
    EXPECT_TRUE(state.localizedOnce);
    EXPECT_EQ(trackingCalls, 1);
    const slam::KeyFrame &latest = *map->latestKeyFrame();
    EXPECT_LT((latest.pose.translation() - truePose.translation()).norm(), 0.01);
    // The matched points were merged: K sees the old points now.
    EXPECT_FALSE(steps.steps->reRecognitionResult().matches.empty());
    for (const cv::DMatch &m : steps.steps->reRecognitionResult().matches) {
        if (m.queryIdx >= 2000) {
            EXPECT_EQ(int(map->hasMapPoint(m.queryIdx)) + int(map->hasMapPoint(m.trainIdx)), 1);
        }
    }
}

TEST_F(RelocalisationSteps, RelocalisationAfterAPlacementTriesTheWholeMapAfterThreeFailures) {
    build();
    shareOldPoints(60);
    Steps steps(parameters, hooks());
    state.localizedOnce = true;
    const util::SE3 before = map->latestKeyFrame()->pose;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_FALSE(relocalise(steps)) << attempt;
        EXPECT_EQ(state.relocalizationFailures, attempt);
        EXPECT_FALSE(snap);
        EXPECT_TRUE(map->latestKeyFrame()->pose.isApprox(before, 0.0));
    }
    EXPECT_TRUE(relocalise(steps));
    EXPECT_EQ(state.relocalizationFailures, 0);
    EXPECT_TRUE(snap);
}

TEST_F(RelocalisationSteps, RelocalisationByReRecognitionAfterAPlacement) {
    build();
    Steps steps(parameters, hooks());
    state.localizedOnce = true;
    state.trackingFailures = 4;
    ASSERT_TRUE(relocalise(steps));
    EXPECT_EQ(state.trackingFailures, 0);
    EXPECT_EQ(trackingCalls, 1);
}

// The revisit recognises key frames 1-3, made 0-2 s into the session. Where
// the key frames follow the odometry, that is while it was still levelling
// its tilt and finding its scale: no loop is held to them, and the map stays
// as it was. Made after the first seconds, or by map tracking, they are the
// loop's target.
using LoopClosureTargets = RelocalisationSteps;

TEST_F(LoopClosureTargets, KeyFramesOfTheOdometrysFirstSecondsAreNoLoopTargetsWhereKeyFramesFollowIt) {
    struct Case {
        const char *name;
        bool followOdometry;
        double sessionStart;  // the first key frame's time; the old ones are at 0-2 s
        bool targeted;
    };
    build();
    // The odometry's chain from the old place to the revisit.
    slam::KeyFrame &latest = *map->latestKeyFrame();
    map->setPreviousKeyFrame(LATEST, 3);
    slam::KeyFrameLink &link = map->addLink(3, LATEST);
    link.setRelativePose(latest.pose.inverse() * map->keyFrame(3, false).pose, link.weights);
    // The settled case last: it adds an earlier first key frame.
    for (const Case &c : {Case{"following the odometry, first seconds", true, 0.0, false},
                          Case{"tracked against the map", false, 0.0, true},
                          Case{"following the odometry, settled", true, -10.0, true}}) {
        SCOPED_TRACE(c.name);
        if (c.sessionStart < 0.0) addKeyFrame(0, at(5.0, 0.0, 5.0)).time = c.sessionStart;
        LoopClosureSteps::Hooks h = hooks();
        h.keyFramesFollowOdometry = [&] { return c.followOdometry; };
        Steps steps(parameters, h);
        const util::SE3 before = latest.pose;
        snap = false;
        steps.steps->closeLoop(*map, latest, map->camera(0), false, snap, result);
        // Re-recognition found the place in every case.
        ASSERT_NE(steps.steps->reRecognitionResult().keyFrame, nullptr);
        EXPECT_EQ(result.candidate != nullptr, c.targeted);
        if (!c.targeted) {
            EXPECT_FALSE(result.loopClosed);
            EXPECT_FALSE(snap);
            EXPECT_TRUE(latest.pose.isApprox(before, 0.0));
        }
    }
}

// A settled session's revisit of key frames 1-3. Tracked against the map,
// the old side is the reference and the newest key frame takes the whole
// correction. Where the key frames follow the odometry, the loop is solved
// the same way, then the newest key frame takes half and the old place the
// other half: the loop stays closed there, the move fades with time from the
// target (key frame 0, 10 s before the place, takes part of it; key frame 5,
// 40 s before, none), points go with the key frame that first saw them, and
// no key frame's tilt changes.
TEST(LoopClosureSteps, WhereKeyFramesFollowTheOdometryTheNewestKeyFrameAndTheOldPlaceShareALoopsCorrection) {
    struct Revisit : test::RevisitScene {
        explicit Revisit(bool follow) {
            build();
            addKeyFrame(0, at(5.0, 0.0, 5.0)).time = -10.0;
            addKeyFrame(5, at(-5.0, 0.0, 5.0)).time = -40.0;
            // The odometry's link and orientation are true; the map pose drifted.
            slam::KeyFrame &latest = *map->latestKeyFrame();
            latest.vioPose = truePose;
            map->setPreviousKeyFrame(LATEST, 3);
            slam::KeyFrameLink &link = map->addLink(3, LATEST);
            slam::KeyFrameLink::Weights weights{};
            for (const std::size_t i : {0, 4, 8, 9, 13, 17}) weights[i] = 1e-4f;
            link.setRelativePose(truePose.inverse() * map->keyFrame(3, false).pose, weights);
            // The chain is that one link.
            parameters.slam.loopClosureMinChainKeyFrames = 2;
            for (const auto &[id, keyFrame] : map->keyFrames()) before[id] = keyFrame.pose;
            before[LATEST] = latest.pose;
            LoopClosureSteps::Hooks hooks;
            hooks.localMapTracking = [](slam::Map &, slam::KeyFrame &) { return true; };
            hooks.keyFramesFollowOdometry = [follow] { return follow; };
            Steps steps(parameters, hooks);
            steps.steps->closeLoop(*map, latest, map->camera(0), false, snap, result);
        }
        const slam::KeyFrame &latest() { return *map->latestKeyFrame(); }
        // Key frame k, or map point k, seen from key frame `from`.
        Eigen::Vector3d seen(int k, int from, bool point = false) {
            const Eigen::Vector3d x = point ? map->mapPoint(k).position : map->keyFrame(k, false).pose.translation();
            return map->keyFrame(from, true).pose.inverse() * x;
        }
        double moved(int k) {
            return (map->keyFrame(k, false).pose.translation() - before.at(k).translation()).norm();
        }
        std::map<int, util::SE3> before;
        bool snap = false;
        slam::LoopClosureResult result;
    };
    Revisit tracked(false);
    Revisit following(true);
    ASSERT_TRUE(tracked.result.loopClosed);
    ASSERT_TRUE(following.result.loopClosed);
    ASSERT_TRUE(following.result.candidate);
    EXPECT_TRUE(following.snap);
    const int target = following.result.candidate->id;

    const Eigen::Vector3d start = tracked.before.at(Revisit::LATEST).translation();
    const Eigen::Vector3d full = tracked.latest().pose.translation();
    ASSERT_GT((full - start).norm(), 0.1);
    for (const int k : {0, 1, 2, 3, 5}) EXPECT_TRUE(tracked.map->keyFrame(k, false).pose.isApprox(tracked.before.at(k), 0.0));

    EXPECT_LT((following.latest().pose.translation() - 0.5 * (start + full)).norm(), 1e-6);
    EXPECT_LT((following.seen(target, Revisit::LATEST) - tracked.seen(target, Revisit::LATEST)).norm(), 1e-6);
    for (const int k : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(k);
        const Eigen::Vector3d down(0.0, 0.0, -1.0);
        const Eigen::Vector3d was = following.before.at(k).rotationMatrix().transpose() * down;
        EXPECT_LT((following.map->keyFrame(k, false).pose.rotationMatrix().transpose() * down - was).norm(), 1e-9);
    }
    // The old place took the other half; it fades with time from there.
    EXPECT_GT(following.moved(target), 0.25 * (full - start).norm());
    EXPECT_GT(following.moved(0), 0.1 * following.moved(target));
    EXPECT_LT(following.moved(0), 0.75 * following.moved(target));
    EXPECT_TRUE(following.map->keyFrame(5, false).pose.isApprox(following.before.at(5), 0.0));
    int points = 0;
    for (int id = 1000; id < 1200; ++id) {
        if (!tracked.map->hasMapPoint(id) || !following.map->hasMapPoint(id)) continue;
        ++points;
        EXPECT_LT((following.seen(id, 1, true) - tracked.seen(id, 1, true)).norm(), 1e-6) << id;
    }
    EXPECT_GT(points, 20);
}

// Eight key frames whose newer half drifted; ICP proximity finds key frame 2
// from key frame 7 at their true relative pose.
TEST(LoopClosureSteps, IcpProximityLoopClosureWritesARecordWithTripledWeights) {
    test::SyntheticMapOptions options;
    options.keyFrames = 8;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    for (int k = 4; k < 8; ++k) map.keyFrame(k, false).pose.translation().x() += 0.05 * (k - 3);
    odometry::Parameters parameters;
    parameters.slam.icpProximityDetection = true;
    parameters.slam.mapOptimizationIterations = 20;
    const util::SE3 relative = synthetic.truePose(2).inverse() * synthetic.truePose(7);
    LoopClosureSteps::Hooks hooks;
    hooks.proximityDetection = [&](slam::Map &m, const slam::KeyFrame &) {
        slam::KeyFrameAlignment alignment;
        alignment.success = true;
        alignment.relativePose = relative;
        alignment.keyFrame = &m.keyFrame(2, false);
        return alignment;
    };
    Steps steps(parameters, hooks);
    bool snap = false;
    slam::LoopClosureResult result;
    slam::KeyFrame &current = map.keyFrame(7, false);
    steps.steps->closeLoop(map, current, map.camera(0), true, snap, result);
    EXPECT_FALSE(result.loopClosed);
    EXPECT_TRUE(result.icpSearchTried);
    ASSERT_TRUE(result.icpLoopClosed);
    EXPECT_TRUE(snap);
    ASSERT_TRUE(map.hasLoopClosure(7, 2));
    const slam::LoopClosure &record = map.loopClosure(7, 2);
    EXPECT_TRUE(record.relativePose.isApprox(relative, 1e-12));
    const auto weights = map.link(6, 7).getInformation();
    for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_FLOAT_EQ(record.weights[i], 3.0f * weights[i]);
    EXPECT_LT((current.pose.translation() - synthetic.truePose(7).translation()).norm(), 1e-6);

    // Without ICP nothing is searched.
    slam::LoopClosureResult second;
    snap = false;
    steps.steps->closeLoop(map, current, map.camera(0), false, snap, second);
    EXPECT_FALSE(second.icpSearchTried);
    EXPECT_FALSE(snap);
}

} // namespace
