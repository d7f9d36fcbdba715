// Re-recognising a revisited place, and why re-recognition gives up.

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "tests/slam/loop_closure/revisit_scene.hpp"

namespace {

using slam::ReRecognition;

class ReRecognitionTest : public ::testing::Test, public test::RevisitScene {
protected:
    void SetUp() override { reRecognition = ReRecognition::create(parameters, nullptr); }

    slam::KeyFrame &latest() { return *map->latestKeyFrame(); }

    void expectTruePose(const util::SE3 &pose) const {
        EXPECT_LT((pose.translation() - truePose.translation()).norm(), 0.01);
        EXPECT_LT(pose.rotation().angularDistance(truePose.rotation()) * 180.0 / M_PI, 0.5);
    }

    std::unique_ptr<ReRecognition> reRecognition;
    ReRecognition::Result result;
};

using ReRecognitionCase = ReRecognitionTest;

TEST_F(ReRecognitionCase, ReRecognitionFindsTheRevisitedPlaceByDescriptors) {
    build();
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), false, true, result);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_LE(result.keyFrame->id, 3);
    EXPECT_FALSE(result.foundWithPrior);
    expectTruePose(result.pose);
    ASSERT_GE(result.matches.size(), 75u);
    for (const cv::DMatch &m : result.matches) EXPECT_EQ(m.queryIdx - 2000, m.trainIdx - 1000);
    EXPECT_EQ(result.status, ReRecognition::NONE);
}

TEST_F(ReRecognitionCase, ReRecognitionUnderThePriorNeedsAGoodPose) {
    build();
    // The drifted pose puts the old points far from K's key points.
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), true, false, result);
    EXPECT_EQ(result.keyFrame, nullptr);
    EXPECT_TRUE(result.matches.empty());
    EXPECT_EQ(result.status, ReRecognition::TOO_FEW_REPROJECTION_MATCHES);
    // From the true pose the search under the prior succeeds by itself.
    latest().pose = truePose;
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), true, false, result);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_TRUE(result.foundWithPrior);
    expectTruePose(result.pose);
}

TEST_F(ReRecognitionCase, ReRecognitionStatusCodes) {
    // Old key frames within 5 s of K give no candidates.
    build(200, 4.0);
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), true, true, result);
    EXPECT_EQ(result.status, ReRecognition::NO_CANDIDATES);
    EXPECT_TRUE(result.matches.empty());

    // Too few points for the 75-match thresholds.
    map = slam::Map::create();
    map->addCamera(0).model = slam::Camera::createModel(parameters.slam, trackerCamera);
    points.clear();
    descriptors.clear();
    build(60);
    // The reprojection matches repeat the descriptor inliers: 75 together,
    // but fewer than 75 one-to-one inliers after the pose RANSAC.
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), false, true, result);
    EXPECT_EQ(result.status, ReRecognition::POSE_RANSAC_FAILED);
    EXPECT_EQ(result.keyFrame, nullptr);
    EXPECT_TRUE(result.matches.empty());
    parameters.slam.reRecognitionMinMatches = 1000;
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), false, true, result);
    EXPECT_EQ(result.status, ReRecognition::TOO_FEW_REPROJECTION_MATCHES);

    // With 40 required the same scene is recognised.
    parameters.slam.reRecognitionMinMatches = 40;
    parameters.slam.reRecognitionMinInliers = 40;
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), false, true, result);
    ASSERT_NE(result.keyFrame, nullptr);
    expectTruePose(result.pose);

    // Both paths off: nothing, and no status.
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), false, false, result);
    EXPECT_EQ(result.status, ReRecognition::NONE);
    EXPECT_TRUE(result.matches.empty());
}

TEST_F(ReRecognitionCase, ReRecognitionVotesForTheKeyFrameSeeingMostMatches) {
    build();
    // Key frame 2 loses half of its observations; 1 and 3 tie, the smaller id wins.
    int removed = 0;
    for (int i = 0; i < 200 && removed < 100; ++i) {
        if (map->hasObservation(2, 1000 + i)) {
            map->removeObservation(2, 1000 + i);
            ++removed;
        }
    }
    reRecognition->matchMapPointsOutsideLocalMap(*map, latest(), map->camera(0), false, true, result);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_EQ(result.keyFrame->id, 1);
    EXPECT_GE(result.stats.bestVotes, 75u);
}

// The key frame creator matched the latest key frame's points to the old
// place on the way back, so the old key frames share all their points with
// it (its local map). Unless a key frame of the last 5 s saw them too, the
// place was left and is seen again: re-recognised by those points.
TEST_F(ReRecognitionCase, ReRecognitionTakesARevisitInTheLocalMap) {
    for (const bool seenOnTheWay : {false, true}) {
        SCOPED_TRACE(seenOnTheWay);
        map = slam::Map::create();
        map->addCamera(0).model = slam::Camera::createModel(parameters.slam, trackerCamera);
        points.clear();
        descriptors.clear();
        addPoints(200, 11);
        for (int k = 1; k <= 3; ++k) {
            slam::KeyFrame &keyFrame = addKeyFrame(k, oldPose(k));
            keyFrame.time = k - 1.0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                observeAs(keyFrame, 1000 + int(i), points[i], points[i], keyFrame.pose);
            }
        }
        if (seenOnTheWay) {
            slam::KeyFrame &between = addKeyFrame(5, oldPose(3));
            between.time = 27.0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                observeAs(between, 1000 + int(i), points[i], points[i], between.pose);
            }
        }
        slam::KeyFrame &back = *map->createLatestKeyFrame(LATEST);
        back.pose = drift * truePose;
        back.time = 30.0;
        for (std::size_t i = 0; i < points.size(); ++i) observeAs(back, 1000 + int(i), points[i], points[i], truePose);

        reRecognition = ReRecognition::create(parameters, nullptr);
        reRecognition->matchMapPointsOutsideLocalMap(*map, back, map->camera(0), false, true, result);
        if (seenOnTheWay) {
            EXPECT_EQ(result.keyFrame, nullptr);
            EXPECT_EQ(result.status, ReRecognition::NO_CANDIDATES);
            continue;
        }
        ASSERT_NE(result.keyFrame, nullptr);
        EXPECT_LE(result.keyFrame->id, 3);
        expectTruePose(result.pose);
        ASSERT_GE(result.matches.size(), 75u);
        for (const cv::DMatch &m : result.matches) EXPECT_EQ(m.queryIdx, m.trainIdx);
        // The same place again within 5 s: walking on, not a new revisit.
        back.time = 32.0;
        reRecognition->matchMapPointsOutsideLocalMap(*map, back, map->camera(0), false, true, result);
        EXPECT_EQ(result.keyFrame, nullptr);
    }
}

class Relocalisation : public ReRecognitionTest {};

TEST_F(Relocalisation, SingleShotLocaliserPlacesTheLatestKeyFrame) {
    build();
    // One of K's points is also seen by key frame 1: it keeps its position.
    std::vector<int> own;
    for (int i = 0; i < 200; ++i) {
        if (map->hasMapPoint(2000 + i)) own.push_back(2000 + i);
    }
    ASSERT_GT(own.size(), 100u);
    const int sharedId = own[0], ownId = own[1];
    slam::MapPointObservation copy = map->observation(LATEST, sharedId);
    map->addObservation(1, sharedId) = copy;
    const Eigen::Vector3d shared = map->mapPoint(sharedId).position;
    auto localizer = slam::Localizer::create(reRecognition.get());
    ASSERT_TRUE(localizer->localize(*map, map->camera(0), result));
    expectTruePose(latest().pose);
    expectTruePose(latest().vioPose);
    EXPECT_EQ(map->mapPoint(sharedId).position, shared);
    // Points only K sees move to where their depths put them: the true points.
    EXPECT_LT((map->mapPoint(ownId).position - points[std::size_t(ownId - 2000)]).norm(), 0.01);
    // A second relocalisation keeps a single pose-prior mark.
    ASSERT_TRUE(localizer->localize(*map, map->camera(0), result));
    int marks = 0;
    for (const slam::VioConstraint &c : map->vioConstraints(LATEST)) {
        marks += c.kind == slam::VioConstraint::KIND_POSE_PRIOR;
    }
    EXPECT_EQ(marks, 1);
}

TEST_F(Relocalisation, SingleShotLocaliserWithoutMatchesChangesNothing) {
    build(60);
    const util::SE3 before = latest().pose;
    auto localizer = slam::Localizer::create(reRecognition.get());
    EXPECT_FALSE(localizer->localize(*map, map->camera(0), result));
    EXPECT_TRUE(latest().pose.isApprox(before, 0.0));
    EXPECT_TRUE(map->vioConstraints(LATEST).empty());
}

} // namespace
