#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "odometry/flow_predictor.hpp"
#include "odometry/sensors/optical_flow_predictor_callbacks.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/tracker_control.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;
using Point = Feature::Point;

// What the fake trackers saw and what they report next.
struct TrackerScript {
    std::vector<Feature> tracks;
    int trackerCalls = 0;
    int trackersCreated = 0;
    const std::vector<tracker::OverlapRect> *overlaps = nullptr;
    std::optional<std::array<Eigen::Matrix4d, 2>> cameraPoses;
    std::optional<std::array<Eigen::Matrix4d, 2>> imuPoses;
    std::vector<int> removed;
    // Descriptor tracker.
    int descriptorKind = -1;
    int sequenceIndex = -1;
};

class FakeTracker : public tracker::Tracker {
public:
    explicit FakeTracker(TrackerScript &script) : script(script) {}
    void process(const tracker::TrackerInput &input, std::vector<Feature> &output) override {
        ++script.trackerCalls;
        script.overlaps = input.overlaps;
        script.cameraPoses.reset();
        if (input.uprightInput) script.cameraPoses = *input.uprightInput;
        script.imuPoses.reset();
        if (input.imuPoses) script.imuPoses = *input.imuPoses;
        output = script.tracks;
    }
    void removeTrack(int id) override { script.removed.push_back(id); }
    void setDebugHook(tracker::TrackerDebugHook *) override {}
    void reset() override {}

private:
    TrackerScript &script;
};

class FakeDescriptorTracker : public tracker::DescriptorTracker {
public:
    explicit FakeDescriptorTracker(TrackerScript &script) : script(script) {}
    void process(const std::vector<const tracker::Frame *> &, const tracker::FlowPredictor &,
                 int frameNumber, Output &output, odometry::FrameVisualization *) override {
        script.sequenceIndex = frameNumber;
        output.tracks = script.tracks;
        const std::uint8_t descriptor[4] = {1, 2, 3, 4};
        for (std::size_t i = 0; i < script.tracks.size(); ++i) {
            output.descriptors.addEntry(
                {slam::DescriptorObservationStore::View{{}, descriptor}, std::nullopt}, 4);
        }
    }
    void setDebugHook(tracker::TrackerDebugHook *) override {}
    std::size_t trackCount() const override { return script.tracks.size(); }

private:
    TrackerScript &script;
};

odometry::TrackerControl::Trackers fakeTrackers(TrackerScript &script) {
    odometry::TrackerControl::Trackers trackers;
    trackers.tracker = [&script](const odometry::Parameters &) {
        ++script.trackersCreated;
        return std::make_unique<FakeTracker>(script);
    };
    trackers.descriptorTracker = [&script](int kind, bool,
                                           const std::vector<tracker::OverlapRect> &,
                                           const odometry::Parameters &) {
        script.descriptorKind = kind;
        return std::make_unique<FakeDescriptorTracker>(script);
    };
    return trackers;
}

// A state that is never ready, or ready with fixed camera poses.
class FakeCallbacks : public odometry::OpticalFlowPredictorCallbacks {
public:
    bool isReady() const override { return ready; }
    bool rotatesWithImuSince(int sequenceNumber) const override {
        return imuRotation && sequenceNumber == trailNewest;
    }
    Eigen::Matrix4d currentCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return currentImuToWorld * imuToCamera.inverse();
    }
    Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return previousImuToWorld * imuToCamera.inverse();
    }
    bool trackPoint(int trackId, bool allowTriangulation, double minimumDistance, double, double,
                    Eigen::Vector3d &worldPoint) const override {
        lastAllowTriangulation = allowTriangulation;
        lastMinimumDistance = minimumDistance;
        const auto found = points.find(trackId);
        if (found == points.end()) return false;
        worldPoint = found->second;
        return true;
    }

    bool ready = false;
    bool imuRotation = false;
    // Sequence number of the frame set of trail pose 0.
    int trailNewest = -1;
    Eigen::Matrix4d currentImuToWorld = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d previousImuToWorld = Eigen::Matrix4d::Identity();
    std::map<int, Eigen::Vector3d> points;
    mutable bool lastAllowTriangulation = true;
    mutable double lastMinimumDistance = 0.0;
};

// Two 320x240 cameras 10 cm apart (fx = 200) with a fake tracker behind the control.
class VisualStationarity : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<test::PinholeView> views(2);
        views[1].worldToCamera = test::translationMatrix(-0.1, 0.0, 0.0);
        builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
        control = odometry::TrackerControl::create(parameters, fakeTrackers(script));
    }

    // `count` tracked features of camera 0 (ids from 1), the first `moved`
    // of them shifted by `shift` pixels.
    static std::vector<Feature> features(int count, int moved = 0, float shift = 0.0f) {
        std::vector<Feature> out;
        for (int i = 0; i < count; ++i) {
            Feature f;
            f.id = i + 1;
            f.cameraIndex = 0;
            f.status = Feature::STATUS_TRACKED;
            f.pixel = {20.0f + 7.0f * static_cast<float>(i % 40) + (i < moved ? shift : 0.0f),
                       30.0f + 9.0f * static_cast<float>(i / 40)};
            out.push_back(f);
        }
        return out;
    }

    odometry::TrackerControl::Output apply(double time, double inputTime) {
        auto frameSet = builder->make(
            {cv::Mat::zeros(240, 320, CV_8UC1), cv::Mat::zeros(240, 320, CV_8UC1)}, inputTime);
        frameSet->time = time;
        frameSet->sequenceNumber = ++sequence;
        control->apply(callbacks, frameSet, input, output);
        return output;
    }

    odometry::TrackerControl::Output apply(double time) { return apply(time, time); }

    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    TrackerScript script;
    FakeCallbacks callbacks;
    odometry::TrackerControl::Input input;
    odometry::TrackerControl::Output output;
    std::unique_ptr<odometry::TrackerControl> control;
    int sequence = 0;
};

TEST_F(VisualStationarity, FirstCallAndSettleTime) {
    script.tracks = features(40);
    const auto first = apply(1.0, 11.0);
    EXPECT_EQ(first.visualStationarity, odometry::TrackerControl::STATIONARITY_UNDETERMINED);
    EXPECT_FALSE(first.visuallyStationary);
    EXPECT_EQ(first.frameSetInterval, 0.0);
    EXPECT_EQ(first.features.size(), 40u);

    // The same tracks: static; stationary once 0.2 s passed since the last
    // non-static result (the frame set at 1.0).
    const auto second = apply(1.1, 11.05);
    EXPECT_EQ(second.visualStationarity, odometry::TrackerControl::STATIONARITY_STATIC);
    EXPECT_FALSE(second.visuallyStationary);
    // The interval uses the second time stamp.
    EXPECT_NEAR(second.frameSetInterval, 0.05, 1e-12);
    EXPECT_TRUE(apply(1.25).visuallyStationary);
    EXPECT_TRUE(apply(1.4).visuallyStationary);

    // Motion restarts the settle time.
    script.tracks = features(40, 40, 3.0f);
    EXPECT_EQ(apply(1.5).visualStationarity, odometry::TrackerControl::STATIONARITY_MOVING);
    EXPECT_FALSE(output.visuallyStationary);
    EXPECT_EQ(apply(1.6).visualStationarity, odometry::TrackerControl::STATIONARITY_STATIC);
    EXPECT_FALSE(output.visuallyStationary);
    EXPECT_TRUE(apply(1.75).visuallyStationary);
}

TEST_F(VisualStationarity, BearingRuleCounts) {
    struct Case {
        int count;
        int moved;
        float shift;
        int expected;
    };
    // The matches must reach 200 x 0.15, which in single precision is just
    // above 30, so 31 is the fewest that decide; 90 % must stay within 0.2
    // degrees (2 px is 0.57 degrees, 0.3 px 0.09 degrees at f = 200).
    const Case cases[] = {
        {40, 4, 2.0f, odometry::TrackerControl::STATIONARITY_STATIC},
        {40, 5, 2.0f, odometry::TrackerControl::STATIONARITY_MOVING},
        {31, 31, 0.3f, odometry::TrackerControl::STATIONARITY_STATIC},
        {31, 4, 2.0f, odometry::TrackerControl::STATIONARITY_MOVING},
        {30, 0, 0.0f, odometry::TrackerControl::STATIONARITY_UNDETERMINED},
        {29, 29, 5.0f, odometry::TrackerControl::STATIONARITY_UNDETERMINED},
    };
    for (const Case &c : cases) {
        control->resetStationarityReference();
        script.tracks = features(c.count);
        apply(0.0);
        script.tracks = features(c.count, c.moved, c.shift);
        EXPECT_EQ(apply(0.1).visualStationarity, c.expected)
            << c.count << " tracks, " << c.moved << " moved by " << c.shift;
    }
}

TEST_F(VisualStationarity, OnlyTrackedFeaturesOfPresentCamerasCount) {
    script.tracks = features(32);
    apply(0.0);
    // One track lost and one in a camera the frame set does not have: 30 matches.
    std::vector<Feature> tracks = features(32);
    tracks[0].status = Feature::STATUS_LOST;
    tracks[1].cameraIndex = 5;
    script.tracks = tracks;
    EXPECT_EQ(apply(0.1).visualStationarity, odometry::TrackerControl::STATIONARITY_UNDETERMINED);
    // Second-view acceptance still counts as tracked.
    control->resetStationarityReference();
    script.tracks = features(31);
    apply(0.2);
    tracks = features(31);
    tracks[0].status = Feature::STATUS_STEREO_ACCEPTED;
    script.tracks = tracks;
    EXPECT_EQ(apply(0.3).visualStationarity, odometry::TrackerControl::STATIONARITY_STATIC);
}

TEST_F(VisualStationarity, ResetMakesTheNextResultUndetermined) {
    script.tracks = features(40);
    apply(0.0);
    EXPECT_EQ(apply(0.1).visualStationarity, odometry::TrackerControl::STATIONARITY_STATIC);
    control->resetStationarityReference();
    EXPECT_EQ(apply(0.2).visualStationarity, odometry::TrackerControl::STATIONARITY_UNDETERMINED);
    EXPECT_EQ(apply(0.3).visualStationarity, odometry::TrackerControl::STATIONARITY_STATIC);
}

TEST_F(VisualStationarity, DrivesTheTracker) {
    script.tracks = features(3);
    apply(0.0);
    apply(0.1);
    EXPECT_EQ(script.trackersCreated, 1);
    EXPECT_EQ(script.trackerCalls, 2);
    // The stereo pair's overlaps are handed on, computed once.
    ASSERT_NE(script.overlaps, nullptr);
    EXPECT_FALSE(script.overlaps->empty());
    for (const tracker::OverlapRect &o : *script.overlaps) EXPECT_NE(o.i, o.j);
    EXPECT_FALSE(script.cameraPoses.has_value());
    control->removeTrack(7);
    EXPECT_EQ(script.removed, std::vector<int>{7});

    // Camera poses for the tracker's upright check: previous, then current.
    parameters.tracker.uprightRansac = true;
    callbacks.previousImuToWorld = test::translationMatrix(1.0, 0.0, 0.0);
    callbacks.currentImuToWorld = test::translationMatrix(2.0, 0.0, 0.0);
    apply(0.2);
    ASSERT_TRUE(script.cameraPoses.has_value());
    EXPECT_DOUBLE_EQ((*script.cameraPoses)[0](0, 3), 1.0);
    EXPECT_DOUBLE_EQ((*script.cameraPoses)[1](0, 3), 2.0);

    // IMU poses only from a ready state whose current pose the IMU turned
    // from the frame set the tracker saw last: a rotation that is merely the
    // last estimate's, or one from an older frame set (the trail keeps none
    // at rest), verifies nothing.
    struct Case {
        bool ready;
        bool imuRotation;
        bool fromLastTracked;
    };
    for (const Case c : {Case{false, true, true}, Case{true, false, true},
                         Case{true, true, false}, Case{true, true, true}}) {
        callbacks.ready = c.ready;
        callbacks.imuRotation = c.imuRotation;
        callbacks.trailNewest = c.fromLastTracked ? sequence : sequence - 1;
        apply(0.3);
        ASSERT_EQ(script.imuPoses.has_value(), c.ready && c.imuRotation && c.fromLastTracked);
        if (!script.imuPoses) continue;
        EXPECT_TRUE((*script.imuPoses)[0] == callbacks.previousImuToWorld);
        EXPECT_TRUE((*script.imuPoses)[1] == callbacks.currentImuToWorld);
    }
}

TEST_F(VisualStationarity, DescriptorTracking) {
    parameters.tracker.orbFrameDescriptors = true;
    builder =
        std::make_unique<test::FrameSetBuilder>(parameters, std::vector<test::PinholeView>(2));
    script.tracks = features(5);
    auto frameSet = builder->make(
        {cv::Mat::zeros(240, 320, CV_8UC1), cv::Mat::zeros(240, 320, CV_8UC1)}, 0.0, 77);
    frameSet->sequenceNumber = 12;
    ASSERT_EQ(frameSet->getCameraListMode(), 1);
    control->apply(callbacks, frameSet, input, output);
    EXPECT_EQ(script.descriptorKind, 1);
    // The track store and the trail know frames by the sequence index.
    EXPECT_EQ(script.sequenceIndex, 12);
    EXPECT_EQ(script.trackerCalls, 0);
    EXPECT_EQ(output.features.size(), 5u);
    EXPECT_EQ(output.descriptors.entryCount(), 5u);
    EXPECT_EQ(output.descriptors.descriptorLength(), 4u);

    // The build's descriptor tracker knows ORB and FREAK only.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] {
                  odometry::TrackerControl::defaultTrackers().descriptorTracker(
                      3, true, {}, odometry::Parameters());
              }),
              "Tervalo error: Unknown FrameDescriptorKind.");
}

// Flow prediction between two 640x480 cameras (f = 400) of a rig.
class FlowPredictor : public ::testing::Test {
protected:
    FlowPredictor()
        : rig({Eigen::Matrix4d::Identity(), test::translationMatrix(-0.2, 0.0, 0.0)}),
          frames(rig.frames()) {}

    std::vector<Point> predict(const std::vector<Point> &points, const std::vector<int> &ids,
                               int fromCamera, int toCamera, int fromPrevious, int toPrevious,
                               Optional<double> distance = {}) {
        std::vector<Point> out;
        odometry::predictFlow(callbacks, parameters, distance, points, ids, frames[fromCamera],
                              frames[toCamera], fromPrevious, toPrevious, out);
        return out;
    }

    Point pixelOf(const Eigen::Vector3d &cameraPoint) const {
        const Eigen::Vector2d p = rig.pixelOf(cameraPoint);
        return {static_cast<float>(p.x()), static_cast<float>(p.y())};
    }

    odometry::Parameters parameters;
    test::CameraRig rig;
    std::vector<const tracker::Frame *> frames;
    FakeCallbacks callbacks;
};

TEST_F(FlowPredictor, NotReady) {
    const std::vector<Point> points = {{320.0f, 240.0f}, {100.0f, 50.0f}};
    // Stereo: the extrinsics at the assumed depth of 3 m move a centre point
    // by f * 0.2 / 3 pixels.
    const std::vector<Point> stereo = predict(points, {}, 0, 1, 0, 0);
    ASSERT_EQ(stereo.size(), 2u);
    EXPECT_NEAR(stereo[0].x, 320.0f - 400.0f * 0.2f / 3.0f, 1e-3f);
    EXPECT_NEAR(stereo[0].y, 240.0f, 1e-3f);
    parameters.tracker.assumedFeatureDepth = 2.0;
    EXPECT_NEAR(predict(points, {}, 0, 1, 0, 0)[0].x, 320.0f - 40.0f, 1e-3f);
    // Temporal: unchanged.
    const std::vector<Point> temporal = predict(points, {}, 0, 0, 1, 0);
    ASSERT_EQ(temporal.size(), 2u);
    EXPECT_EQ(temporal[1].x, 100.0f);
    EXPECT_EQ(temporal[1].y, 50.0f);
}

TEST_F(FlowPredictor, ReadyTemporalFromTrackPointsOrAssumedDepth) {
    callbacks.ready = true;
    callbacks.previousImuToWorld = Eigen::Matrix4d::Identity();
    // The rig moved 0.5 m forward (camera z).
    callbacks.currentImuToWorld = test::translationMatrix(0.0, 0.0, 0.5);
    callbacks.points[1] = Eigen::Vector3d(0.4, -0.2, 4.0);
    const std::vector<Point> points = {pixelOf(Eigen::Vector3d(0.4, -0.2, 4.0)),
                                       pixelOf(Eigen::Vector3d(-0.3, 0.6, 3.0))};
    const std::vector<Point> out = predict(points, {1, 2}, 0, 0, 1, 0);
    ASSERT_EQ(out.size(), 2u);
    // Track 1 from its point, track 2 (no point) 3 m (the assumed depth) along its ray.
    const Eigen::Vector3d assumed = 3.0 * Eigen::Vector3d(-0.3, 0.6, 3.0).normalized();
    const Point expected1 = pixelOf(Eigen::Vector3d(0.4, -0.2, 3.5));
    const Point expected2 = pixelOf(assumed - Eigen::Vector3d(0.0, 0.0, 0.5));
    EXPECT_NEAR(out[0].x, expected1.x, 1e-3f);
    EXPECT_NEAR(out[0].y, expected1.y, 1e-3f);
    EXPECT_NEAR(out[1].x, expected2.x, 1e-3f);
    EXPECT_NEAR(out[1].y, expected2.y, 1e-3f);
    EXPECT_FALSE(callbacks.lastAllowTriangulation);
    EXPECT_DOUBLE_EQ(callbacks.lastMinimumDistance, parameters.odometry.minTriangulationDistance);

    // Stereo with a ready state goes through the current poses of both cameras.
    const std::vector<Point> stereo = predict({points[1]}, {2}, 0, 1, 0, 0);
    const Point expected = pixelOf(assumed - Eigen::Vector3d(0.2, 0.0, 0.0));
    EXPECT_NEAR(stereo[0].x, expected.x, 1e-3f);
    EXPECT_NEAR(stereo[0].y, expected.y, 1e-3f);

    // Every point needs its track id.
    EXPECT_THROW(predict(points, {1}, 0, 0, 1, 0), std::out_of_range);
}

TEST_F(FlowPredictor, FailedProjectionKeepsThePoint) {
    callbacks.ready = true;
    // The current camera looks the other way: the point is behind it.
    callbacks.currentImuToWorld.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const std::vector<Point> points = {{200.0f, 100.0f}, {330.0f, 250.0f}, {10.0f, 470.0f}};
    const std::vector<Point> out = predict(points, {1, 2, 3}, 0, 0, 1, 0);
    ASSERT_EQ(out.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(out[i].x, points[i].x);
        EXPECT_EQ(out[i].y, points[i].y);
    }
}

TEST_F(FlowPredictor, PredictionDistancePlacesRaysOnTheGround) {
    callbacks.ready = true;
    // The camera looks north along the horizon (camera x east, y down, z north)
    // and moves 1 m north between the frame sets.
    Eigen::Matrix4d level = Eigen::Matrix4d::Identity();
    level.topLeftCorner<3, 3>() << 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, -1.0, 0.0;
    callbacks.previousImuToWorld = level;
    callbacks.currentImuToWorld = level;
    callbacks.currentImuToWorld(1, 3) = 1.0;
    const double distance = 2.0;

    // A ray 45 degrees below the horizon ends on the ground 2 m below: 2 m
    // ahead, so 1 m ahead of the moved camera.
    const Point down = pixelOf(Eigen::Vector3d(0.0, 1.0, 1.0));
    const Point predictedDown = predict({down}, {}, 0, 0, 1, 0, distance)[0];
    const Point expectedDown = pixelOf(Eigen::Vector3d(0.0, 2.0, 1.0));
    EXPECT_NEAR(predictedDown.x, expectedDown.x, 1e-3f);
    EXPECT_NEAR(predictedDown.y, expectedDown.y, 1e-3f);

    // A ray above the horizon is placed at the distance along the ray.
    const Eigen::Vector3d upRay = Eigen::Vector3d(0.0, -1.0, 2.0).normalized();
    const Point up = pixelOf(upRay);
    const Point predictedUp = predict({up}, {}, 0, 0, 1, 0, distance)[0];
    const Point expectedUp = pixelOf(distance * upRay - Eigen::Vector3d(0.0, 0.0, 1.0));
    EXPECT_NEAR(predictedUp.x, expectedUp.x, 1e-3f);
    EXPECT_NEAR(predictedUp.y, expectedUp.y, 1e-3f);
}

TEST_F(FlowPredictor, TrackerControlHandsThePredictionDistanceOn) {
    // The control's predictor is the one above with the input's distance.
    struct CallingTracker : public tracker::Tracker {
        void process(const tracker::TrackerInput &input, std::vector<Feature> &) override {
            std::vector<Point> out;
            (*input.flowPredictor)({{159.5f, 119.5f}}, {}, frames[0], frames[1], 0, 0, out);
            predicted = out.at(0);
        }
        void removeTrack(int) override {}
        void setDebugHook(tracker::TrackerDebugHook *) override {}
        void reset() override {}
        std::vector<const tracker::Frame *> frames;
        Point predicted;
    };
    std::vector<test::PinholeView> views(2);
    views[1].worldToCamera = test::translationMatrix(-0.2, 0.0, 0.0);
    test::FrameSetBuilder builder(parameters, views);
    auto frameSet =
        builder.make({cv::Mat::zeros(240, 320, CV_8UC1), cv::Mat::zeros(240, 320, CV_8UC1)});
    CallingTracker *calling = nullptr;
    odometry::TrackerControl::Trackers trackers;
    trackers.tracker = [&](const odometry::Parameters &) {
        auto t = std::make_unique<CallingTracker>();
        frameSet->getVioFrames(t->frames);
        calling = t.get();
        return t;
    };
    trackers.descriptorTracker = odometry::TrackerControl::defaultTrackers().descriptorTracker;
    auto control = odometry::TrackerControl::create(parameters, trackers);
    odometry::TrackerControl::Input input;
    input.predictionDistance = 4.0;
    odometry::TrackerControl::Output output;
    control->apply(callbacks, frameSet, input, output);
    ASSERT_NE(calling, nullptr);
    // The centre pixel of the 320-pixel cameras, f = 200, 4 m.
    EXPECT_NEAR(calling->predicted.x, 159.5f - 200.0f * 0.2f / 4.0f, 1e-3f);
}

} // namespace
