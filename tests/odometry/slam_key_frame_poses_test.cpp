// The SLAM hand-off's remembered key-frame poses completing a submitted pose
// trail: the key frame first, with the uncertainty of the step that spans
// it; its predecessor inside the trail with the uncertainty of the step over
// the gap shared by time, nothing past the trail's end.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "odometry/slam_key_frame_poses.hpp"

namespace {

slam::PoseTrailEntry trailEntry(int frameNumber, double weight) {
    slam::PoseTrailEntry entry;
    entry.frameNumber = frameNumber;
    entry.time = 0.1 * frameNumber;
    entry.pose(0, 3) = frameNumber;
    entry.stepWeights.fill(weight);
    return entry;
}

odometry::SlamKeyFramePoses::Pose remembered(int frameNumber) {
    odometry::SlamKeyFramePoses::Pose pose;
    pose.time = 0.1 * frameNumber;
    pose.worldToCamera(0, 3) = 100.0 + frameNumber;
    return pose;
}

std::vector<int> frameNumbers(const std::vector<slam::PoseTrailEntry> &trail) {
    std::vector<int> numbers;
    for (const slam::PoseTrailEntry &entry : trail) numbers.push_back(entry.frameNumber);
    return numbers;
}

TEST(SlamKeyFramePoses, CompleteTheTrailFromTheKeyFrameToItsPredecessor) {
    struct Case {
        const char *name;
        std::vector<int> trail;
        std::vector<int> expected;
    };
    // Key frame 20, predecessor 12; frames 20 and 12 are remembered.
    for (const Case &c : {Case{"both in the trail", {20, 16, 12, 8}, {20, 16, 12, 8}},
                          Case{"newer frames are left out", {22, 21, 20, 12}, {20, 12}},
                          Case{"key frame left the trail", {19, 12, 8}, {20, 19, 12, 8}},
                          Case{"predecessor left inside the trail", {20, 14, 8}, {20, 14, 12, 8}},
                          Case{"predecessor past the trail's end", {20, 16, 14}, {20, 16, 14}}}) {
        SCOPED_TRACE(c.name);
        odometry::SlamKeyFramePoses poses;
        poses.remember(20, remembered(20));
        poses.remember(12, remembered(12));
        std::vector<slam::PoseTrailEntry> trail;
        for (int f : c.trail) trail.push_back(trailEntry(f, 1.0));
        poses.completeTrail(trail, 20, 12);
        EXPECT_EQ(frameNumbers(trail), c.expected);
        // A frame taken from the trail keeps its trail pose.
        for (const slam::PoseTrailEntry &entry : trail) {
            const bool fromTrail = std::find(c.trail.begin(), c.trail.end(), entry.frameNumber) != c.trail.end();
            EXPECT_EQ(entry.pose(0, 3), fromTrail ? entry.frameNumber : 100.0 + entry.frameNumber);
        }
    }
}

// The step from 14 to 8 (0.6 s) is split at the predecessor 12: 14 keeps a
// third of it, 12 takes the rest; the sum over the steps stays the same.
TEST(SlamKeyFramePoses, AnInsertedPredecessorSharesTheStepOverTheGap) {
    odometry::SlamKeyFramePoses poses;
    poses.remember(12, remembered(12));
    std::vector<slam::PoseTrailEntry> trail = {trailEntry(20, 1.0), trailEntry(14, 3.0), trailEntry(8, 0.0)};
    poses.completeTrail(trail, 20, 12);
    ASSERT_EQ(frameNumbers(trail), (std::vector<int>{20, 14, 12, 8}));
    EXPECT_NEAR(trail[1].stepWeights[0], 1.0, 1e-9);
    EXPECT_NEAR(trail[2].stepWeights[0], 2.0, 1e-9);
    EXPECT_NEAR(trail[2].stepWeights[17], 2.0, 1e-9);
    EXPECT_EQ(trail[0].stepWeights[0], 1.0);
}

// The key frame is gone from the trail; 22 (which replaced 21 and 20, still
// frames) is the oldest newer frame, and its step to 19 spans the key frame.
TEST(SlamKeyFramePoses, AnInsertedKeyFrameTakesTheUncertaintyOfTheStepThatSpansIt) {
    odometry::SlamKeyFramePoses poses;
    poses.remember(20, remembered(20));
    std::vector<slam::PoseTrailEntry> trail = {trailEntry(24, 1.0), trailEntry(22, 5.0), trailEntry(19, 2.0)};
    poses.completeTrail(trail, 20, -1);
    ASSERT_EQ(frameNumbers(trail), (std::vector<int>{20, 19}));
    EXPECT_EQ(trail[0].stepWeights[0], 5.0);
    EXPECT_EQ(trail[0].stepWeights[17], 5.0);
    EXPECT_EQ(trail[1].stepWeights[0], 2.0);
}

} // namespace
