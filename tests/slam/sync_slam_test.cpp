// The classic synchronous SLAM: construction errors, the result of a step,
// prior maps, fixed-map tracking failures, the seams of the key-frame step,
// the final work at shutdown, and a loop closed by the built-in parts on
// rendered stereo images.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "slam/apriltag/april_tag_detector.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/frame_set_images.hpp"
#include "slam/map/map.hpp"
#include "slam/map_files/map_binary.hpp"
#include "slam/sync_slam.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tests/support/synthetic_map.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/timing_stats.hpp"

namespace {

using slam::Slam;

// Odometry pose (body to world) of frame n: a walk along x, turning slowly.
util::SE3 odometryPose(int n) {
    return util::SE3::fromTranslationRotation(Eigen::Vector3d(0.1 * n, 0.0, 0.0),
                                              Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * n, Eigen::Vector3d::UnitZ())));
}

struct RecordingPublisher : slam::DebugPublisher {
    void beginMap() override {
        keyFrames.clear();
        mapPoints.clear();
    }
    void publishKeyFrame(int id, double, const Eigen::Matrix4d &pose, Flags flags) override {
        if (id < 0) return;
        keyFrames.push_back({id, flags});
        poses[id] = pose;
    }
    void publishMapPoint(int id, const Eigen::Vector3d &, Flags) override { mapPoints.push_back(id); }
    void endMap() override { ++maps; }

    std::vector<std::pair<int, Flags>> keyFrames;
    // Map pose (body to map) of each key frame as last published.
    std::map<int, Eigen::Matrix4d> poses;
    std::vector<int> mapPoints;
    int maps = 0;
};

struct FakePlaceRecognition : slam::PlaceRecognition {
    Outcome relocalize(slam::Map &, slam::KeyFrame &, bool) override {
        ++relocalizations;
        Outcome o;
        o.placed = relocalizeSucceeds;
        return o;
    }
    Outcome closeLoop(slam::Map &, slam::KeyFrame &, bool) override {
        ++loopSearches;
        return loopOutcome;
    }
    Outcome loopOutcome;
    bool relocalizeSucceeds = true;
    int relocalizations = 0;
    int loopSearches = 0;
};

struct FakeRegistration : slam::PointCloudRegistration {
    Refinement refine(slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override {
        Refinement r;
        r.success = true;
        r.relativePose = relative;
        return r;
    }
    void registerMap(slam::Map &) override { ++registrations; }
    util::SE3 relative = util::SE3::fromTranslationRotation(Eigen::Vector3d(0.5, 0.0, 0.0), Eigen::Quaterniond::Identity());
    int registrations = 0;
};

class SyncSlam : public ::testing::Test {
protected:
    SyncSlam() : builder(parameters, {test::PinholeView{}}) {}

    // An input at frame n whose trail holds frames n down to n - 12, with
    // `tracks` depth tracks at distinct pixels.
    std::shared_ptr<Slam::Input> input(int n, int tracks = 3) {
        auto in = std::make_shared<Slam::Input>();
        const cv::Mat image = cv::Mat::zeros(240, 320, CV_8UC1);
        in->frameSet = stereo ? stereoBuilder.make({image, image}, 0.1 * n, n) : builder.make({image}, 0.1 * n, n);
        in->frameNumber = n;
        for (int f = n; f >= n - 12; --f) {
            slam::PoseTrailEntry entry;
            entry.pose = odometryPose(f).inverse().matrix();
            entry.stepWeights.fill(1.0);
            entry.time = 0.1 * f;
            entry.frameNumber = f;
            in->poseTrail.push_back(entry);
        }
        for (int t = 0; t < tracks; ++t) {
            slam::TrackObservation track;
            track.id = 100 + t;
            track.status = {{1, 0}};
            track.pixel[0] = Eigen::Vector2f(100.0f + 40.0f * t, 120.0f);
            track.depth = 2.0f;
            in->tracks.push_back(track);
        }
        return in;
    }

    std::unique_ptr<slam::SyncSlam> create(slam::SyncSlamComponents components = {}) {
        return slam::createSyncSlam(parameters, *input(0), nullptr, &publisher, std::move(components));
    }

    std::unique_ptr<Slam::Result> step(slam::SyncSlam &slam, int n) {
        auto result = std::make_unique<Slam::Result>();
        EXPECT_TRUE(slam.process(*input(n), *result));
        return result;
    }

    // A prior map of key frames 1 to 40; `lastMapPoint` is its largest map-point id.
    std::string writePriorMap(int *lastMapPoint = nullptr) {
        test::SyntheticMapOptions options;
        options.keyFrames = 41;
        test::SyntheticMap synthetic(options);
        // Id 0 cannot be stored.
        synthetic.map().removeKeyFrame(0, false);
        if (lastMapPoint) *lastMapPoint = (--synthetic.map().mapPoints().end())->first;
        const std::string path = (directory.path() / "prior.bin").string();
        std::ofstream out(path, std::ios::binary);
        EXPECT_TRUE(slam::writeMapBinary(synthetic.map(), out, true));
        return path;
    }

    static std::unique_ptr<slam::Map> load(const std::string &path) {
        auto map = slam::Map::create();
        slam::loadMap(*map, path, false);
        return map;
    }

    odometry::Parameters parameters;
    test::FrameSetBuilder builder;
    // Inputs from a rig of two cameras instead of one.
    bool stereo = false;
    test::FrameSetBuilder stereoBuilder{parameters, test::pinholeRow(2, 0.1)};
    test::TemporaryDirectory directory;
    RecordingPublisher publisher;
};

TEST_F(SyncSlam, ConstructionRefusesBadOptions) {
    const std::string missing = (directory.path() / "missing.bin").string();
    struct Case {
        std::string loadPath;
        bool fixedMap, icp;
        std::string message;
    };
    for (const Case &c : {Case{missing, false, false, "Tervalo error: mapLoadPath requires: -fixedMap"},
                          Case{missing, true, false, "Tervalo error: failed to open " + missing + " for reading"},
                          Case{"", false, true, "Tervalo error: icpEnabled=true but SDK built without ICP support!"}}) {
        SCOPED_TRACE(c.message);
        parameters.slam.mapLoadPath = c.loadPath;
        parameters.slam.fixedMap = c.fixedMap;
        parameters.slam.icpEnabled = c.icp;
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { create(); }), c.message);
    }
    // With a registration component ICP is accepted.
    slam::SyncSlamComponents components;
    components.registration = std::make_unique<FakeRegistration>();
    EXPECT_NO_THROW(create(std::move(components)));
}

TEST_F(SyncSlam, EmptyPoseTrailFailsACheck) {
    auto slam = create();
    auto in = input(1);
    in->poseTrail.clear();
    Slam::Result result;
    EXPECT_THROW(slam->process(*in, result), std::runtime_error);
}

TEST_F(SyncSlam, StepResultHoldsKeyFramesAndMapPoints) {
    parameters.slam.outputAllMapPoints = true;
    struct Case {
        bool stereo, trackingEnabled, tracked;
    };
    for (const Case &c : {Case{true, false, false}, Case{true, true, true}, Case{false, true, false}}) {
        SCOPED_TRACE(testing::Message() << "stereo " << c.stereo << ", tracking " << c.trackingEnabled);
        // Untracked (tracking off, or one camera without depth), every key
        // frame counts as placed; tracked, nothing supports the poses (no
        // descriptors), so each result holds only its own key frame.
        stereo = c.stereo;
        parameters.slam.localMapTrackingEnabled = c.trackingEnabled;
        auto slam = create();
        auto first = step(*slam, 10);
        ASSERT_TRUE(first->valid);
        ASSERT_EQ(first->keyFrames.size(), 1u);
        EXPECT_EQ(first->keyFrames[0].frameNumber, 10);
        EXPECT_TRUE(first->keyFrames[0].pose.isApprox(odometryPose(10).inverse().matrix(), 1e-9));
        ASSERT_EQ(first->mapPoints.size(), 3u);
        EXPECT_EQ(first->mapPoints[0].trackId, 100);

        std::unique_ptr<Slam::Result> last;
        for (int n = 20; n <= 80; n += 10) last = step(*slam, n);
        EXPECT_EQ(last->keyFrames[0].frameNumber, 80);
        // Tracked key frames are placed by the map or not at all.
        EXPECT_EQ(last->placedByOdometry, !c.tracked);
        if (c.tracked) {
            EXPECT_EQ(last->keyFrames.size(), 1u);
            EXPECT_FALSE(last->localized);
        } else {
            // Placed by trust in the odometry, so the session is localised.
            EXPECT_TRUE(last->localized);
            // The newest key frame and four predecessors, newest first.
            ASSERT_EQ(last->keyFrames.size(), 5u);
            EXPECT_EQ(last->keyFrames[1].frameNumber, 70);
            EXPECT_EQ(last->keyFrames[4].frameNumber, 40);
            // Each map point listed with the key frames that observe it.
            ASSERT_FALSE(last->keyFrames[0].observations.empty());
            const Slam::KeyFrameObservation &o = last->keyFrames[0].observations[0];
            const Slam::MapPointOutput &point = last->mapPoints.at(o.mapPointIndex);
            ASSERT_FALSE(point.keyFrameObservations.empty());
            EXPECT_EQ(point.keyFrameObservations.front().first, 0u);
        }
    }
}

TEST_F(SyncSlam, PriorMapContinuesTheIdsAndShutdownSavesWithoutTheNewestKeyFrames) {
    int lastMapPoint = 0;
    parameters.slam.mapLoadPath = writePriorMap(&lastMapPoint);
    parameters.slam.fixedMap = true;
    parameters.slam.mapSavePath = (directory.path() / "saved.bin").string();
    parameters.slam.poseTrailPath = (directory.path() / "trail.jsonl").string();
    {
        auto slam = create();
        auto result = step(*slam, 5);
        // Not placed (nothing relocalises): only the key frame's own pose.
        EXPECT_EQ(result->keyFrames.size(), 1u);
        ASSERT_FALSE(publisher.keyFrames.empty());
        EXPECT_EQ(publisher.keyFrames.back().first, 41);
        EXPECT_TRUE(publisher.keyFrames.back().second.test(slam::DebugPublisher::KEY_FRAME_LATEST));
        ASSERT_FALSE(publisher.mapPoints.empty());
        EXPECT_EQ(publisher.mapPoints.back(), lastMapPoint + 3);
    }
    auto saved = load(parameters.slam.mapSavePath);
    EXPECT_EQ(saved->keyFrameCount(), 37u);
    EXPECT_EQ((--saved->keyFrames().end())->first, 37);
    EXPECT_TRUE(std::filesystem::exists(parameters.slam.poseTrailPath));
}

TEST_F(SyncSlam, ShutdownDropsEveryKeyFrameWhenThereAreFewerThanTheDropCount) {
    parameters.slam.mapSavePath = (directory.path() / "saved.bin").string();
    {
        auto slam = create();
        step(*slam, 10);
        step(*slam, 20);
    }
    EXPECT_EQ(load(parameters.slam.mapSavePath)->keyFrameCount(), 0u);
}

TEST_F(SyncSlam, FixedMapLosesTrackingAfterThreeFailuresAndRelocalizesAgain) {
    parameters.slam.mapLoadPath = writePriorMap();
    parameters.slam.fixedMap = true;
    auto *recognition = new FakePlaceRecognition();
    slam::SyncSlamComponents components;
    components.placeRecognition.reset(recognition);
    auto slam = create(std::move(components));
    auto placed = step(*slam, 10);
    EXPECT_EQ(recognition->relocalizations, 1);
    EXPECT_TRUE(placed->localized);
    // Local-map tracking fails (nothing is described): three failures end tracking.
    for (int n = 20; n <= 40; n += 10) step(*slam, n);
    EXPECT_EQ(recognition->relocalizations, 1);
    EXPECT_EQ(recognition->loopSearches, 0);
    step(*slam, 50);
    EXPECT_EQ(recognition->relocalizations, 2);
}

TEST_F(SyncSlam, RegistrationRefinesTheKeyFrameEvenWithoutAnOdometryLink) {
    parameters.slam.icpEnabled = true;
    parameters.slam.useInputPointCloud = true;
    parameters.slam.localMapTrackingEnabled = false;
    parameters.slam.multiwayRegistrationAfterLoop = true;
    auto *registration = new FakeRegistration();
    slam::SyncSlamComponents components;
    components.registration.reset(registration);
    auto slam = create(std::move(components));
    for (int n : {10, 20, 40}) {
        auto in = input(n);
        in->pointCloud.points.assign(10, Eigen::Vector3f(0.0f, 0.0f, 1.0f));
        if (n == 40) in->poseTrail.resize(3);  // frame 20 left the trail: no link
        Slam::Result result;
        slam->process(*in, result);
        if (n == 10) {
            EXPECT_FALSE(result.icpApplied);
            continue;
        }
        EXPECT_TRUE(result.icpApplied) << n;
        ASSERT_GE(result.keyFrames.size(), 2u);
        const Eigen::Matrix4d previous = result.keyFrames[1].pose.inverse();
        const Eigen::Matrix4d expected = previous * registration->relative.matrix();
        EXPECT_TRUE(result.keyFrames[0].pose.inverse().isApprox(expected, 1e-9)) << n;
    }
    EXPECT_EQ(registration->registrations, 0);
}

// With timing statistics (a replay asked for them) each step counts a frame.
TEST_F(SyncSlam, EachStepCountsAFrameOfTheTimingStatistics) {
    const std::shared_ptr<util::TimingStats> before = util::TimingStats::get(util::TimingStats::Slot::Slam);
    const auto stats = std::make_shared<util::TimingStats>("SLAM", false);
    util::TimingStats::set(util::TimingStats::Slot::Slam, stats);
    {
        auto slam = create();
        for (int n : {10, 20, 30}) step(*slam, n);
    }
    util::TimingStats::set(util::TimingStats::Slot::Slam, before);
    EXPECT_EQ(stats->frameCount(), 3.0);
}

// Every new key frame carries the mark that pulls it towards its odometry
// pose in the map optimisation; with vioAbsolutePriorLatestOnly the newest
// one's mark replaces its predecessor's.
TEST_F(SyncSlam, PosePriorsOnEveryKeyFrameOrOnTheNewestOnly) {
    parameters.slam.localMapTrackingEnabled = false;
    parameters.slam.finalRemovedKeyFrames = 0;
    parameters.slam.mapSavePath = (directory.path() / "map.bin").string();
    for (bool newestOnly : {false, true}) {
        SCOPED_TRACE(newestOnly);
        parameters.slam.vioAbsolutePriorLatestOnly = newestOnly;
        {
            auto slam = create();
            for (int n = 10; n <= 60; n += 10) {
                // Tracks of their own per step, so that no key frame is redundant.
                auto in = input(n);
                for (slam::TrackObservation &track : in->tracks) track.id += 100 * n;
                Slam::Result result;
                slam->process(*in, result);
            }
        }
        const auto map = load(parameters.slam.mapSavePath);
        ASSERT_EQ(map->keyFrameCount(), 6u);
        std::vector<int> marked;
        for (const auto &[id, keyFrame] : map->keyFrames()) {
            if (map->findVioConstraint(id, slam::VioConstraint::KIND_POSE_PRIOR)) marked.push_back(id);
        }
        if (newestOnly) {
            EXPECT_EQ(marked, std::vector<int>{(--map->keyFrames().end())->first});
        } else {
            EXPECT_EQ(marked.size(), map->keyFrameCount());
        }
    }
}

// An ICP refinement that tilts each key frame by a degree against its
// predecessor (the odometry's poses stay level): during the first
// headingAlignmentUpdates + 1 accepted key frames each step turns the map
// so that its key frames are level on average, afterwards the tilt adds up.
TEST_F(SyncSlam, GravityAlignmentLevelsTheMapOverTheFirstKeyFrames) {
    parameters.slam.icpEnabled = true;
    parameters.slam.useInputPointCloud = true;
    parameters.slam.localMapTrackingEnabled = false;
    parameters.slam.headingAlignmentUpdates = 3;
    auto *registration = new FakeRegistration();
    registration->relative = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(1.0, 0.0, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 180.0, Eigen::Vector3d::UnitX())));
    slam::SyncSlamComponents components;
    components.registration.reset(registration);
    auto slam = create(std::move(components));
    // The tilt of the key frames' mean up axis after each step.
    std::vector<double> tilts;
    for (int n = 10; n <= 90; n += 10) {
        auto in = input(n);
        for (slam::TrackObservation &track : in->tracks) track.id += 100 * n;
        in->pointCloud.points.assign(10, Eigen::Vector3f(0.0f, 0.0f, 1.0f));
        Slam::Result result;
        slam->process(*in, result);
        Eigen::Vector3d up = Eigen::Vector3d::Zero();
        for (const auto &[id, flags] : publisher.keyFrames) up += publisher.poses.at(id).block<3, 1>(0, 2);
        tilts.push_back(std::acos(std::clamp(up.normalized().z(), -1.0, 1.0)) * 180.0 / M_PI);
    }
    for (std::size_t i = 0; i < tilts.size(); ++i) {
        SCOPED_TRACE(i);
        if (i <= 3) {
            EXPECT_LT(tilts[i], 0.02);
        } else {
            EXPECT_GT(tilts[i], tilts[i - 1] + 0.1);
        }
    }
}

// A local adjustment that cannot be solved (an absolute pose whose position
// is not a number) is reported once by its warning and by the step's
// result; the steps before it are not.
TEST_F(SyncSlam, FailedMapOptimisationIsReportedByItsWarningAndTheResult) {
    parameters.slam.localBaEnabled = true;
    parameters.slam.useAbsolutePosePrior = true;
    parameters.slam.localMapTrackingEnabled = false;
    auto slam = create();
    constexpr int FAILING = 50;
    for (int n = 10; n <= FAILING; n += 10) {
        SCOPED_TRACE(n);
        // Enough points for the adjustment to run, at pixels of their own.
        auto in = input(n, 12);
        for (std::size_t t = 0; t < in->tracks.size(); ++t) {
            in->tracks[t].pixel[0] = Eigen::Vector2f(30.0f + 22.0f * float(t), 60.0f + 10.0f * float(t));
        }
        if (n == FAILING) {
            in->hasAbsolutePose = true;
            in->absolutePose.time = in->poseTrail.front().time;
            in->absolutePose.position = Eigen::Vector3d(std::nan(""), 0.0, 0.0);
            in->absolutePose.positionCovariance = 1e-6 * Eigen::Matrix3d::Identity();
            in->absolutePose.hasOrientation = true;
            in->absolutePose.orientationCovariance = 1e-6 * Eigen::Matrix3d::Identity();
        }
        Slam::Result result;
        testing::internal::CaptureStderr();
        slam->process(*in, result);
        const std::string printed = testing::internal::GetCapturedStderr();
        const bool warned = printed.find("Tervalo WARN: SLAM back-end: numerical error\n") != std::string::npos;
        EXPECT_EQ(result.numericalError, n == FAILING);
        EXPECT_EQ(warned, n == FAILING) << printed;
        if (n == FAILING) {
            EXPECT_EQ(printed.find("numerical error"), printed.rfind("numerical error")) << printed;
        }
    }
}

// Multi-way registration after a loop closure, whether map-point matches
// or ICP closed the loop.
TEST_F(SyncSlam, MultiwayRegistrationFollowsEveryKindOfLoopClosure) {
    parameters.slam.multiwayRegistrationAfterLoop = true;
    parameters.slam.localMapTrackingEnabled = false;
    struct Case {
        const char *name;
        bool placed;
        bool icpLoopClosed;
        int registrations;
    };
    for (const Case &c : {Case{"no loop", false, false, 0}, Case{"map-point loop", true, false, 3},
                          Case{"ICP loop", false, true, 3}}) {
        SCOPED_TRACE(c.name);
        auto *recognition = new FakePlaceRecognition();
        recognition->loopOutcome.placed = c.placed;
        recognition->loopOutcome.icpLoopClosed = c.icpLoopClosed;
        auto *registration = new FakeRegistration();
        slam::SyncSlamComponents components;
        components.placeRecognition.reset(recognition);
        components.registration.reset(registration);
        auto slam = create(std::move(components));
        std::unique_ptr<Slam::Result> last;
        for (int n : {10, 20, 30}) last = step(*slam, n);
        // A closed loop places the key frame by the map, not the odometry.
        EXPECT_EQ(last->placedByOdometry, !c.placed && !c.icpLoopClosed);
        EXPECT_EQ(recognition->loopSearches, 3);
        EXPECT_EQ(registration->registrations, c.registrations);
    }
}

// Detects one AprilTag (id 5, 0.4 m, known) 3 m ahead in the world of the
// tags, where the rig of frame n is at truth(n): the consistent pose and
// corners a real detector would report.
struct TagDetection : slam::LandmarkDetection {
    void process(const tracker::FrameSet &, slam::Map &map) override {
        if (!map.hasLandmark(ID)) {
            slam::Landmark &landmark = map.addLandmark(ID);
            landmark.pose = tag;
            for (int i = 0; i < 4; ++i) landmark.corners.push_back(tag * slam::aprilTagCorner(i, SIZE));
        }
        const slam::KeyFrame &keyFrame = *map.latestKeyFrame();
        const slam::Camera &camera = map.camera(0);
        const int n = int(std::lround(keyFrame.time * 10.0));
        const util::SE3 body = truth(n);
        slam::LandmarkObservation &o = map.addLandmarkObservation(keyFrame.id, ID, 0);
        o.tagId = ID;
        o.pose = tag.inverse() * body * camera.pose.inverse();
        o.corners.clear();
        for (int i = 0; i < 4; ++i) {
            Eigen::Vector2f model;
            EXPECT_TRUE(camera.model->rayToModel(camera.pose * body.inverse() * (tag * slam::aprilTagCorner(i, SIZE)),
                                                 model));
            // From frame brokenFrom on the corners are unusable: every optimisation fails.
            o.corners.push_back(n >= brokenFrom ? Eigen::Vector2f::Constant(NAN) : model);
        }
        o.size = SIZE;
        o.hasPose = o.poseConsistent = true;
    }

    // The odometry's world is the tags' world turned about the vertical and shifted.
    static util::SE3 odometryToTags() {
        return util::SE3::fromTranslationRotation(Eigen::Vector3d(0.6, -0.3, 0.2),
                                                  Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ())));
    }
    static util::SE3 truth(int n) { return odometryToTags() * odometryPose(n); }

    int brokenFrom = 1000;
    static constexpr int ID = 5;
    static constexpr float SIZE = 0.4f;
    const util::SE3 tag = util::SE3::fromTranslationRotation(Eigen::Vector3d(0.8, 0.0, 3.0) + odometryToTags().translation(),
                                                             odometryToTags().rotation());
};

// Landmark mode: the map is built from the odometry until the stored key
// frames hold three tag detections; the fourth key frame then moves the map
// (key frames and map points) onto the tags, and every later one is
// optimised against them.
TEST_F(SyncSlam, LandmarkModeMovesTheMapOntoTheTags) {
    parameters.slam.useLandmarks = true;
    parameters.slam.aprilTagsEnabled = true;
    parameters.slam.finalRemovedKeyFrames = 0;
    parameters.slam.mapSavePath = (directory.path() / "map.bin").string();
    const std::vector<int> frames = {0, 2, 4, 6, 8, 10, 12};
    {
        slam::SyncSlamComponents components;
        components.landmarkDetection = std::make_unique<TagDetection>();
        auto slam = create(std::move(components));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Tracks of their own per key frame: each map point has one observation.
            auto in = input(frames[i]);
            for (slam::TrackObservation &track : in->tracks) track.id += 100 * frames[i];
            Slam::Result result;
            slam->process(*in, result);
            EXPECT_EQ(result.localized, i >= 3) << frames[i];
        }
    }
    const auto map = load(parameters.slam.mapSavePath);
    ASSERT_EQ(map->keyFrameCount(), frames.size());
    // Loaded cameras get ids of their own; the rig has one.
    ASSERT_EQ(map->cameraCount(), 1u);
    const slam::Camera &camera = map->cameras().begin()->second;
    std::size_t mapPoints = 0;
    for (const auto &[id, keyFrame] : map->keyFrames()) {
        const int n = int(std::lround(keyFrame.time * 10.0));
        EXPECT_LT((keyFrame.pose.translation() - TagDetection::truth(n).translation()).norm(), 1e-3) << n;
        EXPECT_LT(keyFrame.pose.rotation().angularDistance(TagDetection::truth(n).rotation()), 1e-3) << n;
        // Map points moved with their key frames: each still projects onto its observation.
        for (const slam::MapPointObservation &o : map->keyFrameObservations(id)) {
            Eigen::Vector2f model;
            const Eigen::Vector3d point = map->mapPoint(o.mapPointId).position;
            ASSERT_TRUE(camera.model->rayToModel(camera.pose * keyFrame.pose.inverse() * point, model));
            EXPECT_LT((model - Eigen::Vector2f(o.measurements.at(0).x, o.measurements.at(0).y)).norm(), 1e-4) << n;
            ++mapPoints;
        }
    }
    EXPECT_GT(mapPoints, 0u);
}

// Landmark mode after too many failed optimisations in a row: the map is
// emptied and the same input processed again, starting the new map.
TEST_F(SyncSlam, LandmarkModeStartsANewMapAfterRepeatedFailures) {
    parameters.slam.useLandmarks = true;
    parameters.slam.aprilTagsEnabled = true;
    parameters.slam.landmarkLocalizationInterval = 2;
    parameters.slam.finalRemovedKeyFrames = 0;
    parameters.slam.mapSavePath = (directory.path() / "map.bin").string();
    {
        slam::SyncSlamComponents components;
        auto detection = std::make_unique<TagDetection>();
        detection->brokenFrom = 10;
        components.landmarkDetection = std::move(detection);
        auto slam = create(std::move(components));
        // Localised at frame 6; frames 10 and 12 fail, so frame 12 starts a new map.
        for (int n : {0, 2, 4, 6, 8, 10, 12}) {
            const auto result = step(*slam, n);
            EXPECT_TRUE(result->valid) << n;
            EXPECT_EQ(result->localized, n >= 6) << n;
        }
    }
    const auto map = load(parameters.slam.mapSavePath);
    ASSERT_EQ(map->keyFrameCount(), 1u);
    EXPECT_NEAR(map->keyFrames().begin()->second.time, 1.2, 1e-9);
}

// Landmark mode in a loaded fixed map: a key frame the tags do not place is
// neither kept nor tracked, so it goes with its observations and map
// points instead of being left for the next step to overwrite.
TEST_F(SyncSlam, LandmarkModeInAFixedMapDropsKeyFramesItCannotPlace) {
    parameters.slam.useLandmarks = true;
    parameters.slam.aprilTagsEnabled = true;
    parameters.slam.fixedMap = true;
    parameters.slam.mapLoadPath = writePriorMap();
    parameters.slam.finalRemovedKeyFrames = 0;
    parameters.slam.mapSavePath = (directory.path() / "map.bin").string();
    const auto prior = load(parameters.slam.mapLoadPath);
    {
        slam::SyncSlamComponents components;
        auto detection = std::make_unique<TagDetection>();
        detection->brokenFrom = 0;
        components.landmarkDetection = std::move(detection);
        auto slam = create(std::move(components));
        for (int n : {50, 52, 54, 56}) {
            // Tracks of their own per step: each would make map points of its own.
            auto in = input(n);
            for (slam::TrackObservation &track : in->tracks) track.id += 100 * n;
            Slam::Result result;
            slam->process(*in, result);
            EXPECT_FALSE(result.localized) << n;
        }
    }
    const auto map = load(parameters.slam.mapSavePath);
    EXPECT_EQ(map->keyFrameCount(), prior->keyFrameCount());
    EXPECT_EQ(map->mapPointCount(), prior->mapPointCount());
    for (const auto &[id, point] : map->mapPoints()) {
        for (int keyFrameId : map->observingKeyFrames(id)) {
            EXPECT_NE(map->findKeyFrame(keyFrameId, false), nullptr) << id;
        }
    }
}

// A stereo rig walks 1.2 m along a textured wall, turns away (blank images)
// on the way back and sees the start again. The odometry drifts while the
// rig sees nothing (0.4 m in all); the built-in parts (descriptor map points, place recognition) must
// recognise the start and pull the latest key frame back.
class SyncSlamLoop : public ::testing::Test {
protected:
    static constexpr int KEY_FRAMES = 10;

    SyncSlamLoop() : wall(test::makePlaneScene(7, 3.0)), builder(parameters, {view(0), view(1)}) {
        parameters.slam.finalRemovedKeyFrames = 0;
        parameters.slam.mapSavePath = (directory.path() / "map.bin").string();
    }

    static double truthX(int k) { return k <= 4 ? 0.3 * k : k <= 7 ? 1.2 - 0.4 * (k - 4) : 0.3 * (k - 8); }
    static bool facesWall(int k) { return k <= 4 || k >= 8; }
    static util::SE3 truth(int k) {
        return util::SE3::fromTranslationRotation(Eigen::Vector3d(truthX(k), 0.0, 0.0), Eigen::Quaterniond::Identity());
    }
    static util::SE3 odometry(int k) {
        const double blind = std::clamp(k - 4, 0, 3);
        return util::SE3::fromTranslationRotation(Eigen::Vector3d(truthX(k) + 0.12 * blind, 0.06 * blind, 0.0),
                                                  Eigen::Quaterniond::Identity());
    }
    // Camera c of the rig at the origin (c = 1 sits 10 cm to the right).
    static test::PinholeView view(int c, const util::SE3 &body = util::SE3()) {
        test::PinholeView v;
        v.worldToCamera = test::translationMatrix(-0.1 * c, 0.0, 0.0) * body.inverse().matrix();
        return v;
    }

    Slam::Input input(int k) {
        Slam::Input in;
        std::vector<cv::Mat> images;
        for (int c = 0; c < 2; ++c) {
            images.push_back(facesWall(k) ? test::renderPlaneScene(wall, view(c, truth(k)))
                                          : cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)));
        }
        in.frameSet = builder.make(images, 1.5 * k, k);
        in.frameNumber = k;
        for (int f = k; f >= 0 && f >= k - 12; --f) {
            slam::PoseTrailEntry entry;
            entry.pose = odometry(f).inverse().matrix();
            entry.stepWeights.fill(1.0);
            entry.time = 1.5 * f;
            entry.frameNumber = f;
            in.poseTrail.push_back(entry);
        }
        return in;
    }

    // Runs the walk and returns the saved map.
    std::unique_ptr<slam::Map> run(slam::SyncSlamComponents components, slam::DebugPublisher *publisher = nullptr) {
        {
            auto slam = slam::createSyncSlam(parameters, input(0), nullptr, publisher, std::move(components));
            for (int k = 0; k < KEY_FRAMES; ++k) {
                Slam::Result result;
                EXPECT_TRUE(slam->process(input(k), result)) << k;
            }
        }
        auto map = slam::Map::create();
        slam::loadMap(*map, parameters.slam.mapSavePath, false);
        return map;
    }

    odometry::Parameters parameters;
    test::TexturedPlane wall;
    test::FrameSetBuilder builder;
    test::TemporaryDirectory directory;
    slam::TrackingFrames frames;
};

TEST_F(SyncSlamLoop, RevisitClosesALoopAndPullsTheKeyFrameBack) {
    std::unique_ptr<slam::Map> map = run(slam::defaultSyncSlamComponents(parameters));
    std::vector<std::pair<int, int>> loops;
    for (const auto &[id, keyFrame] : map->keyFrames()) {
        for (const auto &[key, loop] : map->loopClosures(id)) loops.push_back({id, loop.otherKeyFrameId});
    }
    // Key-frame ids start at 1: walk step k is key frame k + 1. The loop
    // joins the return (steps 8, 9) to the outward walk (steps 0 to 4).
    ASSERT_FALSE(loops.empty());
    EXPECT_GE(loops.front().first, 9);
    EXPECT_LE(loops.front().second, 5);

    const int last = KEY_FRAMES - 1;
    const slam::KeyFrame *latest = map->findKeyFrame(last + 1, false);
    ASSERT_TRUE(latest);
    const double odometryError = (odometry(last).translation() - truth(last).translation()).norm();
    const double slamError = (latest->pose.translation() - truth(last).translation()).norm();
    std::printf("odometry error %.3f m, SLAM error %.3f m\n", odometryError, slamError);
    EXPECT_LT(slamError, 0.5 * odometryError);

    // Without place recognition the same walk keeps the drift.
    std::unique_ptr<slam::Map> open = run(slam::SyncSlamComponents());
    const slam::KeyFrame *openLatest = open->findKeyFrame(last + 1, false);
    ASSERT_TRUE(openLatest);
    EXPECT_GT((openLatest->pose.translation() - truth(last).translation()).norm(), 0.5 * odometryError);
}

// A debug sink that wants the image channels gets the new key frame's first
// image after each placement: after local-map tracking (5), with the motion
// record every key frame has (8), after the re-recognition that closes the
// loop (4), and in a second walk on the saved map, fixed, after the
// single-shot localisation that places its first key frame (6).
TEST_F(SyncSlamLoop, DebugChannelsShowTheKeyFrameImageAfterEachPlacement) {
    struct ChannelPublisher : slam::DebugPublisher {
        bool wants(int channel) override { return channel != 7; }
        void publish(int channel, const cv::Mat &image) override { images[channel].push_back(image.clone()); }
        std::map<int, std::vector<cv::Mat>> images;
    };
    ChannelPublisher publisher;
    run(slam::defaultSyncSlamComponents(parameters), &publisher);
    std::vector<cv::Mat> inputs;
    for (int k = 0; k < KEY_FRAMES; ++k) inputs.push_back(*slam::trackingImageOf(*input(k).frameSet, 0, frames));
    const auto isAnInput = [&](const cv::Mat &image) {
        return std::any_of(inputs.begin(), inputs.end(), [&](const cv::Mat &in) {
            return in.size() == image.size() && cv::norm(in, image, cv::NORM_INF) == 0.0;
        });
    };
    EXPECT_EQ(publisher.images[8].size(), std::size_t(KEY_FRAMES));
    EXPECT_FALSE(publisher.images[4].empty());
    EXPECT_FALSE(publisher.images[5].empty());
    EXPECT_TRUE(publisher.images[6].empty());

    parameters.slam.mapLoadPath = parameters.slam.mapSavePath;
    parameters.slam.fixedMap = true;
    parameters.slam.mapSavePath.clear();
    ChannelPublisher second;
    {
        auto slam = slam::createSyncSlam(parameters, input(0), nullptr, &second, slam::defaultSyncSlamComponents(parameters));
        Slam::Result result;
        slam->process(input(0), result);
        EXPECT_TRUE(result.localized);
    }
    ASSERT_EQ(second.images[6].size(), 1u);
    for (const ChannelPublisher *p : {&publisher, &second}) {
        for (const auto &[channel, images] : p->images) {
            for (const cv::Mat &image : images) EXPECT_TRUE(isAnInput(image)) << channel;
        }
    }
}

} // namespace
