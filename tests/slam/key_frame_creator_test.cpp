// The key-frame creator: poses, odometry links and weights from the pose
// trail, map points from depth tracks and from its map-point creator, and
// the odometry-to-map correction.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "config/parameters.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tracker/camera/camera.hpp"

namespace {

using slam::Slam;

// Odometry pose (body to world) of frame n: a walk along x turning slowly.
util::SE3 odometryPose(int n) {
    return util::SE3::fromTranslationRotation(
        Eigen::Vector3d(0.1 * n, 0.02 * n, 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * n, Eigen::Vector3d::UnitZ())));
}

class KeyFrameCreator : public ::testing::Test {
protected:
    KeyFrameCreator() : builder(parameters, {test::PinholeView{}}) {
        first = builder.make({cv::Mat::zeros(240, 320, CV_8UC1)}, 0.0, 0);
        creator = slam::KeyFrameCreator::create(&nextMapPointId, *first, parameters, nullptr);
    }

    // An input at frame n whose trail holds frames n, n - 1, ..., oldest;
    // every step weight of trail entry i is i + 1.
    std::shared_ptr<Slam::Input> input(int n, int oldest) {
        auto in = std::make_shared<Slam::Input>();
        const cv::Mat image = cv::Mat::zeros(240, 320, CV_8UC1);
        in->frameSet = stereo ? stereoBuilder.make({image, image}, 0.1 * n, n) : builder.make({image}, 0.1 * n, n);
        in->frameNumber = n;
        for (int f = n; f >= oldest; --f) {
            slam::PoseTrailEntry entry;
            entry.pose = odometryPose(f).inverse().matrix();
            entry.stepWeights.fill(double(n - f + 1));
            entry.time = 0.1 * f;
            entry.frameNumber = f;
            in->poseTrail.push_back(entry);
        }
        return in;
    }

    // A track seen at the image centre of camera 0, with a depth (or none).
    static slam::TrackObservation track(int id, float depth, float x = 159.5f, float y = 119.5f) {
        slam::TrackObservation t;
        t.id = id;
        t.status = {{1, 0}};
        t.pixel[0] = Eigen::Vector2f(x, y);
        t.depth = depth;
        return t;
    }

    slam::KeyFrame &add(const std::shared_ptr<Slam::Input> &in, bool skip = false) {
        creator->addKeyFrame(*map, *in, skip);
        return *map->latestKeyFrame();
    }

    odometry::Parameters parameters;
    test::FrameSetBuilder builder;
    // Inputs from a rig of two cameras instead of one.
    bool stereo = false;
    test::FrameSetBuilder stereoBuilder{parameters, test::pinholeRow(2, 0.1)};
    std::shared_ptr<tracker::FrameSet> first;
    unsigned nextMapPointId = 1000;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::KeyFrameCreator> creator;
};

TEST_F(KeyFrameCreator, FirstKeyFrameTakesTheOdometryPoseWithoutLink) {
    slam::KeyFrame &keyFrame = add(input(10, 5));
    EXPECT_EQ(keyFrame.id, 1);
    EXPECT_EQ(keyFrame.frameIndex, 10);
    EXPECT_DOUBLE_EQ(keyFrame.time, 1.0);
    EXPECT_EQ(keyFrame.previous, nullptr);
    EXPECT_TRUE(keyFrame.pose.isApprox(odometryPose(10), 1e-12));
    EXPECT_TRUE(keyFrame.vioPose.isApprox(odometryPose(10), 1e-12));
    EXPECT_TRUE(map->links().empty());
    EXPECT_NE(map->findVioConstraint(1, slam::VioConstraint::KIND_POSE_PRIOR), nullptr);
    EXPECT_TRUE(map->hasCamera(0));
    EXPECT_TRUE(map->hasKeyFrameMotion(1));
}

TEST_F(KeyFrameCreator, LinksFollowThePoseTrailAndSumTheStepWeights) {
    struct Case {
        int previousFrame, frame;
        float weight;
    };
    // Three trail steps: weights 1 + 2 + 3; one step: weight 1.
    for (const Case &c : {Case{10, 13, 6.0f}, Case{10, 11, 1.0f}}) {
        SCOPED_TRACE(c.frame);
        map = slam::Map::create();
        creator = slam::KeyFrameCreator::create(&nextMapPointId, *first, parameters, nullptr);
        add(input(c.previousFrame, 5));
        map->commitLatestKeyFrame();
        slam::KeyFrame &keyFrame = add(input(c.frame, 5));
        ASSERT_NE(keyFrame.previous, nullptr);
        EXPECT_EQ(keyFrame.previous->id, 1);
        const slam::KeyFrameLink *link = map->findLink(1, 2);
        ASSERT_NE(link, nullptr);
        for (float w : link->weights) EXPECT_FLOAT_EQ(w, c.weight);
        // The link's motion carries the first key frame onto the odometry pose of the second.
        EXPECT_TRUE(keyFrame.pose.isApprox(odometryPose(c.frame), 1e-9));
    }
}

// The filter keeps refining its trail after a key frame was added: the link
// measures the refined motion. Where local-map tracking places key frames
// (a rig with depth: two cameras here, or a loaded map) that motion places
// the key frame for the tracking to refine; without the tracking, and on one
// camera without depth building its own map, the key frame lands on the
// odometry's own pose, carried along by whatever moved its predecessor.
TEST_F(KeyFrameCreator, KeyFramesFollowTheOdometryPosesWhereLocalMapTrackingDoesNotPlaceThem) {
    // A refinement of 3 cm and half a degree of tilt.
    const util::SE3 refinement = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(0.03, -0.01, 0.02),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.0087, Eigen::Vector3d(1.0, 0.5, 0.0).normalized())));
    const auto refined = [&](int n, int previous) {
        auto in = input(n, 5);
        for (slam::PoseTrailEntry &entry : in->poseTrail) {
            if (entry.frameNumber == previous) entry.pose = (odometryPose(previous) * refinement).inverse().matrix();
        }
        return in;
    };
    const util::SE3 measured = odometryPose(13).inverse() * odometryPose(10) * refinement;
    // A loop moves the second key frame.
    const util::SE3 loop = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(-0.2, 0.1, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ())));
    // A fixed map is a loaded one: its points are no chain of this session's.
    struct Case {
        bool stereo, tracking, fixedMap, tracked;
    };
    for (const Case &c : {Case{true, true, false, true}, Case{true, false, false, false},
                          Case{false, true, false, false}, Case{false, false, false, false},
                          Case{false, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << "stereo " << c.stereo << ", tracking " << c.tracking << ", fixed map "
                                        << c.fixedMap);
        stereo = c.stereo;
        parameters.slam.localMapTrackingEnabled = c.tracking;
        parameters.slam.fixedMap = c.fixedMap;
        map = slam::Map::create();
        creator = slam::KeyFrameCreator::create(&nextMapPointId, *first, parameters, nullptr);
        add(input(10, 5));
        map->commitLatestKeyFrame();
        add(refined(13, 10));
        EXPECT_EQ(creator->placesByOdometry(), !c.tracked);
        slam::KeyFrame &second = map->commitLatestKeyFrame();
        const slam::KeyFrameLink *link = map->findLink(1, 2);
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(link->relativePose.isApprox(measured, 1e-9));
        const util::SE3 expected = c.tracked ? odometryPose(10) * measured.inverse() : odometryPose(13);
        EXPECT_TRUE(second.pose.isApprox(expected, 1e-9));
        if (c.tracked) continue;
        second.pose = loop * second.pose;
        EXPECT_TRUE(add(refined(16, 13)).pose.isApprox(loop * odometryPose(16), 1e-9));
    }
}

TEST_F(KeyFrameCreator, NoLinkWhenSkippedOrThePreviousFrameLeftTheTrail) {
    add(input(10, 5));
    map->commitLatestKeyFrame();
    // Not tracking: no predecessor.
    EXPECT_EQ(add(input(12, 5), true).previous, nullptr);
    map->commitLatestKeyFrame();
    // The previous key frame (frame 12) is older than the trail.
    testing::internal::CaptureStderr();
    slam::KeyFrame &keyFrame = add(input(20, 15));
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("Tervalo WARN: missing key frame in pose trail, skipping VIO constraint"),
              std::string::npos);
    ASSERT_NE(keyFrame.previous, nullptr);
    EXPECT_EQ(keyFrame.previous->id, 2);
    EXPECT_EQ(map->findLink(2, 3), nullptr);
    EXPECT_TRUE(keyFrame.pose.isApprox(odometryPose(20), 1e-12));
}

TEST_F(KeyFrameCreator, DepthTracksMakeMapPointsThatFollowTheirTrack) {
    auto in = input(10, 5);
    in->tracks = {track(1, 2.0f), track(2, -1.0f, 100.0f, 100.0f), track(1, 3.0f, 50.0f, 50.0f)};
    slam::KeyFrame &keyFrame = add(in);
    // One map point: track 2 has no depth, the second record of track 1 is skipped.
    ASSERT_EQ(map->mapPointCount(), 1u);
    ASSERT_EQ(map->keyFrameMapPointIds(1).size(), 1u);
    const int point = map->keyFrameMapPointIds(1)[0];
    EXPECT_EQ(point, 1000);
    EXPECT_EQ(creator->trackIdOfMapPoint(point), 1);
    // The principal point looks along the camera's z axis: the body's z at the first camera.
    const Eigen::Vector3d expected = keyFrame.pose * Eigen::Vector3d(0.0, 0.0, 2.0);
    EXPECT_LT((map->mapPoint(point).position - expected).norm(), 1e-9);
    EXPECT_FLOAT_EQ(map->observation(1, point).depth, 2.0f);
    map->commitLatestKeyFrame();

    // Seen again: same map point.
    in = input(12, 5);
    in->tracks = {track(1, 2.0f)};
    add(in);
    EXPECT_EQ(map->keyFrameMapPointIds(2), std::vector<int>{point});
    map->commitLatestKeyFrame();

    // Missing from one key frame, the track loses its map point.
    add(input(14, 5));
    map->commitLatestKeyFrame();
    in = input(16, 5);
    in->tracks = {track(1, 2.0f)};
    add(in);
    ASSERT_EQ(map->keyFrameMapPointIds(4).size(), 1u);
    EXPECT_NE(map->keyFrameMapPointIds(4)[0], point);
    EXPECT_EQ(creator->trackIdOfMapPoint(point), -1);
}

// Records what the key-frame creator asks of its map-point creator.
struct RecordingMapPointCreator : slam::MapPointCreator {
    void createMapPoints(slam::Map &, slam::KeyFrame &keyFrame, const Request &request, TrackMap &,
                         TrackMap &) override {
        calls.push_back({keyFrame.id, request.previous ? request.previous->id : -1});
        EXPECT_NE(request.frameSet, nullptr);
    }
    // (key frame, predecessor or -1) per call.
    std::vector<std::pair<int, int>> calls;
};

TEST_F(KeyFrameCreator, CameraListModeKeepsTheMapPointCreator) {
    // Frames with descriptors of their own: the creator runs the descriptor tracker.
    parameters.tracker.orbFrameDescriptors = true;
    test::FrameSetBuilder listed(parameters, {test::PinholeView{}});
    auto listedInput = [&](int n) {
        auto in = input(n, n - 3);
        in->frameSet = listed.make({cv::Mat::zeros(240, 320, CV_8UC1)}, 0.1 * n, n);
        return in;
    };
    const auto firstListed = listedInput(10);
    ASSERT_TRUE(firstListed->frameSet->hasCameraListMode());
    auto *recording = new RecordingMapPointCreator();
    creator = slam::KeyFrameCreator::create(&nextMapPointId, *firstListed->frameSet, parameters,
                                            std::unique_ptr<slam::MapPointCreator>(recording));
    add(firstListed);
    map->commitLatestKeyFrame();
    add(listedInput(12));
    EXPECT_EQ(recording->calls, (std::vector<std::pair<int, int>>{{1, -1}, {2, 1}}));
}

TEST_F(KeyFrameCreator, CorrectionBlendsOnePercentPerUpdateAndKeepsRollAndPitch) {
    add(input(10, 5));
    const util::SE3 target = util::SE3::fromTranslationRotation(
        odometryPose(10).translation() + Eigen::Vector3d(1.0, 0.0, 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())) * odometryPose(10).rotation());
    creator->updateCorrection(target, false);
    EXPECT_NEAR(creator->correction().translation().x(), 0.01, 1e-9);
    creator->updateCorrection(target, false);
    EXPECT_NEAR(creator->correction().translation().x(), 0.01 + 0.99 * 0.01, 1e-9);
    creator->updateCorrection(target, true);
    EXPECT_NEAR(creator->correction().translation().x(), 1.0, 1e-9);
    // The roll of the target is not taken over.
    EXPECT_TRUE(creator->correction().rotation().isApprox(Eigen::Quaterniond::Identity(), 1e-9));
}

TEST_F(KeyFrameCreator, KeyFrameIdsOnlyGrow) {
    creator->setNextKeyFrameId(5);
    EXPECT_EQ(add(input(10, 5)).id, 5);
    EXPECT_ANY_THROW(creator->setNextKeyFrameId(3));
    EXPECT_ANY_THROW(creator->setNextKeyFrameId(0));
}

} // namespace
