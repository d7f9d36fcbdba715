// The AFT session driven sample by sample over a scripted AFT VIO and a
// scripted tracker control, and its VIO adapter on its own.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/aft_session.hpp"
#include "odometry/aft_vio_adapter.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "tests/odometry/session_fixtures.hpp"

namespace {

// What the scripted AFT VIO saw, and the pose it reports for accepted frames.
struct VioScript {
    // Counts runs of the factory. It sits in the harness rather than in the VIO, so it keeps
    // counting across rebuilds and shows whether a session made a new AFT VIO.
    int created = 0;
    std::vector<odometry::AftImuSample> samples;
    // One entry per accepted frame, not per IMU sample, so its indices differ from those of
    // `samples` as soon as a step has no frame set.
    std::vector<Optional<slam::PoseSample>> externalPoses;
    int status = odometry::Output::STATUS_TRACKING;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // The identity in (w, x, y, z) order. The samples the session sends carry their orientation as
    // (x, y, z, w), so the two cannot be compared element by element.
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    int points = 40;
    double timeShift = 0.0;
};

// Stands in for the AFT VIO: it logs what the session sends and answers from the script. It holds
// the script by reference, so a value a test changes between steps takes effect on the next step,
// and the log outlives a VIO dropped in a rebuild. The script must outlive the object.
class ScriptedVio : public slam::SlamAft {
public:
    explicit ScriptedVio(VioScript &script) : script(script) {}

    bool addVioSample(const odometry::AftImuSample &sample, Eigen::Vector3d &position,
                      Eigen::Vector4d &orientation) override {
        script.samples.push_back(sample);
        frameFollows = sample.hasFrame;
        position = script.position;
        orientation = script.orientation;
        return sample.hasFrame;
    }

    bool processFrame(odometry::AftFrameInput &input, odometry::Output &output) override {
        // Refuses a frame unless the latest sample announced one, and does so before logging, so a
        // call out of order leaves no external pose behind.
        if (!frameFollows) return false;
        script.externalPoses.push_back(input.externalPose);
        output.status = script.status;
        output.pose.position = script.position;
        output.pose.orientation = script.orientation;
        // The points and trail entries carry no scripted contents; their numbers, 40 and 3, are
        // what the status text test reads back.
        output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(script.points);
        output.poseTrail = std::make_shared<odometry::Output::PoseTrail>(3);
        return true;
    }

    double timeShift() const override { return script.timeShift; }

private:
    VioScript &script;
    // Carries `hasFrame` from addVioSample to processFrame. The next sample overwrites it.
    bool frameFollows = false;
};

// Drives one session over the two scripts. The factories capture `this`, so a harness must not be
// copied or moved. The scripts are declared before `session` and are therefore destroyed after it,
// which keeps the references held by the fakes valid during teardown.
class AftHarness {
public:
    static constexpr double IMU_STEP = 0.01;

    explicit AftHarness(bool withVio = true)
        : parameters(test::sessionParameters()), builder(parameters, test::smallStereoViews()) {
        // Sixty tracked features of the first camera, with ids 1 to 60. The status text reports
        // them as "KPs 60".
        tracker.features.resize(60);
        for (int i = 0; i < 60; ++i) {
            tracker.features[std::size_t(i)].id = i + 1;
            tracker.features[std::size_t(i)].cameraIndex = 0;
            tracker.features[std::size_t(i)].status = tracker::Feature::STATUS_TRACKED;
        }
        // Without this the factory stays empty. The session can still be built, and the error
        // comes with the first sample.
        if (withVio) {
            components.slamAft = [this](const odometry::Parameters &, api::OutputProcessor *,
                                        odometry::DebugPublisher *) {
                ++vio.created;
                return std::make_unique<ScriptedVio>(vio);
            };
        }
        components.trackerControl = [this](const odometry::Parameters &) {
            return std::make_unique<test::FakeTrackerControl>(tracker);
        };
        session = odometry::AftSession::create(parameters, nullptr, components);
    }

    // Sends one IMU sample, with a stereo frame set of the same time if asked, and then advances
    // the clock. After the call `time` is already that of the next sample, so the step just taken
    // was at `time - IMU_STEP`.
    odometry::BackEnd::ProcessResult step(bool withFrame, const std::vector<slam::PoseSample> &poses = {}) {
        odometry::SyncedSample sample;
        sample.imu.time = time;
        // What a resting device with its z axis up measures: the reaction to gravity, not zero.
        sample.imu.accelerometer = Eigen::Vector3d(0.0, 0.0, 9.81);
        if (withFrame) {
            const int sequence = frameSets++;
            // The numbers differ between the two cameras and between frame sets: 100 and 101 for
            // the first set, 102 and 103 for the second.
            std::vector<cv::Mat> images = {test::texturedImage(32, 24, 100u + 2u * sequence),
                                           test::texturedImage(32, 24, 101u + 2u * sequence)};
            // The tag starts at 1000 while the sequence number starts at 0, so a test can tell
            // which of the two reached the output.
            sample.frameSet = builder.make(images, time, 1000 + sequence);
            sample.frameSet->sequenceNumber = sequence;
        }
        time += IMU_STEP;
        // Clears what the previous step left, so that a step without output cannot pass on old
        // values.
        output = odometry::Output();
        return session->process(sample, poses, nullptr, {}, nullptr, output);
    }

    odometry::Parameters parameters;
    // Built from `parameters`, so it has to be declared after it: members are initialised in
    // declaration order.
    test::FrameSetBuilder builder;
    test::TrackerScript tracker;
    VioScript vio;
    odometry::AftSession::Components components;
    std::unique_ptr<odometry::AftSession> session;
    odometry::Output output;
    double time = 1.0;
    int frameSets = 0;
};

TEST(AftSession, SampleWithoutFrameSetReachesTheVioButNotTheTracker) {
    AftHarness h;
    EXPECT_EQ(h.step(false), odometry::BackEnd::NO_OUTPUT);
    ASSERT_EQ(h.vio.samples.size(), 1u);
    EXPECT_FALSE(h.vio.samples[0].hasFrame);
    // Compared in single precision, since the double 9.81 and the float 9.81f are different
    // numbers.
    EXPECT_FLOAT_EQ(h.vio.samples[0].accelerometer.z(), 9.81f);
    EXPECT_EQ(h.tracker.applies, 0);
    EXPECT_TRUE(h.vio.externalPoses.empty());

    EXPECT_EQ(h.step(true), odometry::BackEnd::OUTPUT);
    EXPECT_EQ(h.tracker.applies, 1);
    // Flow is predicted along the rays, never at a fixed distance.
    EXPECT_FALSE(h.session->context().frameInput.trackerInput.predictionDistance.present);
    EXPECT_EQ(h.output.tag, 1000);
    EXPECT_DOUBLE_EQ(h.output.time, h.time - AftHarness::IMU_STEP);
    // One AFT VIO for the whole session.
    EXPECT_EQ(h.vio.created, 1);
}

// The learnt camera time shift is the AFT VIO's, 0 before there is one.
TEST(AftSession, TimeShiftIsTheAftVios) {
    AftHarness h;
    h.vio.timeShift = 0.004;
    // The script already holds 0.004, so the zero shows that building the session does not create
    // the AFT VIO; the first step does.
    EXPECT_EQ(h.session->timeShift(), 0.0);
    h.step(true);
    EXPECT_EQ(h.session->timeShift(), 0.004);
}

TEST(AftSession, WithoutAnAftVioTheFirstSampleFails) {
    AftHarness h(false);
    try {
        h.step(true);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Tervalo error: unsupported in the build");
    }
}

// Refused while the session is built, not on the first sample on the "vio"
// thread, each naming its setting (the first three with the AFT VIO's codes).
TEST(AftSession, SettingsTheAftVioCannotHonourAreRefusedWhenTheSessionIsBuilt) {
    struct Case {
        std::function<void(odometry::Parameters &)> set;
        const char *message;
    };
    const Case cases[] = {
        {[](odometry::Parameters &p) { p.slam.useLandmarks = true; },
         "Tervalo error: x:83: useAft does not support useLandmarks"},
        {[](odometry::Parameters &p) { p.slam.mapLoadPath = "map.bin"; },
         "Tervalo error: x:84: useAft does not support mapLoadPath"},
        {[](odometry::Parameters &p) { p.slam.icpEnabled = true; },
         "Tervalo error: x:85: useAft does not support icpEnabled"},
        {[](odometry::Parameters &p) { p.slam.keyframeCandidateInterval = 0; },
         "Tervalo error: useAft needs a keyframeCandidateInterval of at least 1"},
        {[](odometry::Parameters &p) { p.odometry.cameraTrailLength = 9; },
         "Tervalo error: useAft needs a cameraTrailLength of at least keyframeCandidateInterval + 2 (10), not 9"},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters = test::sessionParameters();
        // Set before the case's own change, so that the case with interval 0 can override it. For
        // the trail case it gives a minimum of 8 + 2 = 10, which 9 misses by one.
        parameters.slam.keyframeCandidateInterval = 8;
        c.set(parameters);
        try {
            // The components are empty: the settings are checked without an AFT VIO factory. An
            // exception of another type than invalid_argument would not be caught below and would
            // fail the test.
            odometry::AftSession::create(parameters, nullptr, {});
            ADD_FAILURE() << "built with " << c.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The shortest trail the interval allows is accepted.
    odometry::Parameters parameters = test::sessionParameters();
    parameters.slam.keyframeCandidateInterval = 8;
    parameters.odometry.cameraTrailLength = 10;
    EXPECT_NE(odometry::AftSession::create(parameters, nullptr, {}), nullptr);
}

TEST(AftSession, TriggersAreIgnoredWithAWarning) {
    AftHarness h;
    odometry::Output output;
    output.time = 3.0;
    output.status = odometry::Output::STATUS_TRACKING;
    // Starts after the session is built, so only what buildOutput prints is compared, and the
    // comparison covers the whole text.
    testing::internal::CaptureStderr();
    h.session->buildOutput(12.5, output, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tervalo WARN: ignoring trigger 12.5\n");
    EXPECT_EQ(output.time, 3.0);
    EXPECT_EQ(output.status, odometry::Output::STATUS_TRACKING);
}

TEST(AftSession, StatusText) {
    AftHarness h;
    EXPECT_EQ(h.session->statusString(), "UNINITIALIZED, frame 0, KPs 0");
    // This step takes time 1.00, so the two frames fall at 1.01 and 1.02. The text therefore shows
    // t 1.02 and frame 1, the second frame set counted from 0.
    h.step(false);
    h.step(true);
    h.step(true);
    // Checked in two pieces because the quality value between them is left open. rfind with
    // position 0 matches only at the start of the text.
    const std::string text = h.session->statusString();
    // Trail of 3 plus the current pose; the scripted 40 points.
    EXPECT_EQ(text.rfind("KFs 4, MPs 40, t 1.02, quality ", 0), 0u) << text;
    EXPECT_NE(text.find(", frame 1, KPs 60"), std::string::npos) << text;
}

TEST(AftSession, PoseInputsOnlyQueueAndTheNewestUpToTheFrameTravels) {
    AftHarness h;
    std::vector<slam::PoseSample> poses(2);
    // The first frame is at 1.0, so this pose and the one at 0.999 are both due by then. The x of
    // 5.0 marks the newer one.
    poses[0].time = 0.995;
    poses[0].position = Eigen::Vector3d(1.0, 2.0, 3.0);
    poses[0].orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    poses[1] = poses[0];
    poses[1].time = 0.999;
    poses[1].position.x() = 5.0;
    // A later pose stays queued for a later frame.
    slam::PoseSample later = poses[0];
    later.time = 1.5;
    poses.push_back(later);
    // Pose inputs with orientation would move an EKF; here they never throw.
    EXPECT_NO_THROW(h.step(true, poses));
    ASSERT_EQ(h.vio.externalPoses.size(), 1u);
    ASSERT_TRUE(h.vio.externalPoses[0].present);
    EXPECT_EQ(h.vio.externalPoses[0].value.position.x(), 5.0);
    // The frame at 1.01 carries no pose: the one at 1.5 is still ahead, and those up to the first
    // frame are used up, including the one that was passed over.
    h.step(true);
    ASSERT_EQ(h.vio.externalPoses.size(), 2u);
    EXPECT_FALSE(h.vio.externalPoses[1].present);
}

TEST(AftSession, ReferencePoseSurvivesRebuilds) {
    AftHarness h;
    // A fresh context sends the identity.
    h.step(false);
    EXPECT_EQ(h.vio.samples.back().orientation, Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f));

    // A restart pose with an all-zero orientation changes nothing.
    h.session->restartFromPose(Eigen::Vector3d(7.0, 7.0, 7.0), Eigen::Vector4d::Zero(), false);
    h.step(false);
    // The zero quaternion is no rotation, so the position that came with it is dropped too.
    EXPECT_EQ(h.vio.samples.back().position, Eigen::Vector3d::Zero());

    // While tracking is good, the output pose becomes the reference.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
    h.vio.position = Eigen::Vector3d(1.0, 2.0, 3.0);
    h.vio.orientation = Eigen::Vector4d(turn.w(), turn.x(), turn.y(), turn.z());
    for (int i = 0; i < 20; ++i) h.step(true);
    ASSERT_EQ(h.output.status, odometry::Output::STATUS_TRACKING);
    // Once lost, later poses are not taken.
    h.vio.position = Eigen::Vector3d(9.0, 9.0, 9.0);
    // Set together with the new position, so the lost output carries (9, 9, 9). If the session
    // took it, the check after the rebuild would find it instead of (1, 2, 3).
    h.vio.status = odometry::Output::STATUS_LOST;
    h.step(true);

    h.session = odometry::AftSession::rebuild(std::move(h.session));
    // Rebuilding alone makes no AFT VIO; the next sample does, and it is the one that carries the
    // reference pose.
    EXPECT_EQ(h.vio.created, 1);
    h.step(false);
    EXPECT_EQ(h.vio.created, 2);
    // Refers into a vector that grows with each step, so it must not be used after the next call
    // of `step`.
    const odometry::AftImuSample &first = h.vio.samples.back();
    EXPECT_EQ(first.position, Eigen::Vector3d(1.0, 2.0, 3.0));
    // The conjugate, stored (x, y, z, w).
    EXPECT_TRUE(first.orientation.isApprox(
        Eigen::Vector4f(float(-turn.x()), float(-turn.y()), float(-turn.z()), float(turn.w()))));

    // A restart pose replaces it, and survives the next rebuild.
    h.session->restartFromPose(Eigen::Vector3d(4.0, 5.0, 6.0), Eigen::Vector4d(0.0, 0.0, 0.0, 1.0), false);
    // No sample is sent between the restart and the rebuild, so the pose has to be carried over by
    // the session itself and not by an AFT VIO.
    h.session = odometry::AftSession::rebuild(std::move(h.session));
    h.step(false);
    EXPECT_EQ(h.vio.samples.back().position, Eigen::Vector3d(4.0, 5.0, 6.0));
    // The restart orientation (w, x, y, z) = (0, 0, 0, 1) is a half turn about z. Its conjugate
    // has z = -1, which lands third in (x, y, z, w) order.
    EXPECT_EQ(h.vio.samples.back().orientation, Eigen::Vector4f(0.0f, 0.0f, -1.0f, 0.0f));
}

odometry::Output outputAt(double time, const Eigen::Vector3d &position, int status) {
    odometry::Output output;
    output.time = time;
    output.status = status;
    output.pose.position = position;
    output.pose.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    output.pose.frameNumber = 12;
    // Two points share id 5 with different positions and one has a negative id, to exercise the
    // adapter's lookup by id.
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(3);
    (*output.pointCloud)[0].id = 5;
    (*output.pointCloud)[0].position = Eigen::Vector3d(1.0, 1.0, 1.0);
    (*output.pointCloud)[1].id = -1;
    (*output.pointCloud)[2].id = 5;
    (*output.pointCloud)[2].position = Eigen::Vector3d(2.0, 2.0, 2.0);
    return output;
}

TEST(AftVioAdapter, BeforeAnyOutputAndAfterOne) {
    std::unique_ptr<odometry::AftVioAdapter> adapter = odometry::AftVioAdapter::create();
    EXPECT_FALSE(adapter->isReady());
    EXPECT_EQ(adapter->poseCount(), 0);
    // With no poses stored the index is 0 either way; the second argument decides whether it
    // counts as found.
    EXPECT_EQ(adapter->findNearestPose(3.0, 0.0), std::make_pair(true, 0));
    EXPECT_EQ(adapter->findNearestPose(3.0, 0.5), std::make_pair(false, 0));
    Eigen::Vector3d point;
    EXPECT_FALSE(adapter->trackPoint(5, true, 0.0, 0.0, 0.0, point));

    adapter->setOutput(outputAt(3.0, Eigen::Vector3d(1.0, 0.0, 0.0), odometry::Output::STATUS_TRACKING));
    EXPECT_TRUE(adapter->isReady());
    // A repeated id overwrites; negative ids are left out.
    ASSERT_TRUE(adapter->trackPoint(5, false, 10.0, 10.0, 10.0, point));
    // The position comes from the last entry with id 5, neither from the first one at (1, 1, 1)
    // nor from the 10.0 arguments of the call.
    EXPECT_EQ(point, Eigen::Vector3d(2.0, 2.0, 2.0));
    EXPECT_FALSE(adapter->trackPoint(-1, true, 0.0, 0.0, 0.0, point));
    // Index -1 is the current pose; the trail counts from 0.
    EXPECT_EQ(adapter->frameNumber(-1), 12);
    EXPECT_THROW(adapter->poseSecondTime(0), std::runtime_error);

    // Not tracking: no trail poses.
    adapter->setOutput(outputAt(3.0, Eigen::Vector3d::Zero(), odometry::Output::STATUS_LOST));
    EXPECT_FALSE(adapter->isReady());
    EXPECT_FALSE(adapter->trackPoint(-1, true, 0.0, 0.0, 0.0, point));
}

TEST(AftVioAdapter, PredictionMakesTheLastOptimisedPoseThePrevious) {
    std::unique_ptr<odometry::AftVioAdapter> adapter = odometry::AftVioAdapter::create();
    adapter->setOutput(outputAt(3.0, Eigen::Vector3d(1.0, 0.0, 0.0), odometry::Output::STATUS_TRACKING));
    // Moves the pose of 3.0 from index -1 to trail index 0, along with its frame number, and makes
    // the predicted one current. The count of 1 below covers the trail alone.
    adapter->predictPose(3.1, Eigen::Vector3d(2.0, 0.0, 0.0), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0));
    EXPECT_EQ(adapter->poseCount(), 1);
    EXPECT_DOUBLE_EQ(adapter->poseTime(0), 3.0);
    EXPECT_DOUBLE_EQ(adapter->poseTime(-1), 3.1);
    EXPECT_EQ(adapter->frameNumber(0), 12);
    // With an identity argument and unrotated poses, the translation column of the result is the
    // pose's position itself.
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    EXPECT_EQ(Eigen::Vector3d(adapter->previousCameraToWorld(identity).topRightCorner<3, 1>()),
              Eigen::Vector3d(1.0, 0.0, 0.0));
    EXPECT_EQ(Eigen::Vector3d(adapter->currentCameraToWorld(identity).topRightCorner<3, 1>()),
              Eigen::Vector3d(2.0, 0.0, 0.0));
    // The trail holds one pose, so 0 is its last valid index.
    EXPECT_THROW(adapter->position(1), std::out_of_range);
    // A time before the only trail pose is not found.
    EXPECT_FALSE(adapter->findNearestPose(2.0, 0.0).first);
}

} // namespace
