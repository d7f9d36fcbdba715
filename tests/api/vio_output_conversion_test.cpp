// The live session's output conversion: odometry outputs become public
// outputs in the output frame, with status, extras, global pose, recording
// and the pool limits.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/output.hpp"
#include "odometry/visual_update/output.hpp"
#include "tests/api/session_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/gnss_converter.hpp"

namespace {

// Drives the conversion without a real odometry core: session() builds a session around the shared
// log, emit() plays the core by calling the callback held in that log, and the public outputs
// collect in received. Holding them there keeps them alive, which the pool test depends on.
class VioOutputConversion : public ::testing::Test {
protected:
    test::TemporaryDirectory directory;
    // Must stay declared after directory, since members are initialized in declaration order and
    // this initializer reads directory.path().
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
    std::shared_ptr<test::ControlLog> log = std::make_shared<test::ControlLog>();
    std::vector<std::shared_ptr<const tervalo::VioOutput>> received;

    // Outputs delivered on the converting thread.
    std::unique_ptr<api::InternalAPI> session(const std::string &yaml,
                                              const std::string &calibrationExtra = "",
                                              const std::string &folder = "") {
        // A test's yaml text is appended after a complete line, so it must consist of whole lines
        // itself. Turning output threads off makes conversion and callback run inside emit(), so a
        // test can read received right after it without waiting.
        test::SessionOptions options;
        options.calibration = test::calibrationText(1, 32, 24, calibrationExtra);
        options.yaml = "useOutputThreads: false\n" + yaml;
        options.recordingFolder = folder;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        // The lambda captures the fixture, so a session must not outlive it; the tests keep the
        // session in a local variable for that reason.
        vio->setOutputCallback([this](auto output) { received.push_back(std::move(output)); });
        return vio;
    }

    // Needs a session created first with this log. An exception from the conversion passes
    // straight through to the caller.
    void emit(const odometry::Output &output) { log->outputCallback(output); }
};

// Gives a valid tracking output that tests then alter. The orientation is in w, x, y, z order, so
// (1, 0, 0, 0) is the identity and leaves positions and velocities unrotated.
odometry::Output coreOutput(double time, int status = odometry::Output::STATUS_TRACKING) {
    odometry::Output output;
    output.time = time;
    output.tag = 7;
    output.status = status;
    output.pose.position = Eigen::Vector3d(1, 2, 3);
    output.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    output.velocity = Eigen::Vector3d(0.5, 0, 0);
    output.positionCovariance = Eigen::Matrix3d::Identity() * 0.25;
    return output;
}

TEST_F(VioOutputConversion, PoseStatusAndContent) {
    std::unique_ptr<api::InternalAPI> vio = session("");
    odometry::Output c = coreOutput(1.5);
    // A unit quaternion, 0.36 + 0.64 = 1, turning about x. A value other than the identity is
    // needed to show the conjugation checked below.
    c.pose.orientation = Eigen::Vector4d(0.6, 0.8, 0, 0);
    c.angularVelocity = Eigen::Vector3f(0, 0, 1);
    c.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(1);
    (*c.pointCloud)[0].id = 11;
    (*c.pointCloud)[0].status = 3;
    (*c.pointCloud)[0].pixel = Eigen::Vector2f(4, 5);
    (*c.pointCloud)[0].position = Eigen::Vector3d(6, 7, 8);
    c.poseTrail = std::make_shared<odometry::Output::PoseTrail>();
    c.setPoseTrailPose(0, 1.5, 1, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
    c.setPoseTrailPose(1, 1.4, 0, Eigen::Vector3d(0, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
    c.timeShift = 0.0065;
    c.visualUpdateTried = 7;
    c.visualUpdateUsed = 5;
    c.visualUpdateGateRejected = 2;
    emit(c);
    ASSERT_EQ(received.size(), 1u);
    const tervalo::VioOutput &o = *received[0];
    // Casting a reference throws std::bad_cast if the delivered object is of another type, so the
    // test fails here instead of reading wrong fields.
    const auto &internal = dynamic_cast<const api::InternalAPI::Output &>(o);
    EXPECT_EQ(internal.timeShift, 0.0065);
    EXPECT_EQ(internal.visualUpdateTried, 7);
    EXPECT_EQ(internal.visualUpdateUsed, 5);
    EXPECT_EQ(internal.visualUpdateGateRejected, 2);
    EXPECT_EQ(o.status, tervalo::TrackingStatus::TRACKING);
    EXPECT_EQ(o.tag, 7);
    EXPECT_EQ(o.pose.time, 1.5);
    EXPECT_EQ(o.pose.position.z, 3.0);
    // The conjugate of the core's world-to-IMU quaternion.
    EXPECT_EQ(o.pose.orientation.x, -0.8);
    // Conjugation flips the vector part only: (w 0.6, x 0.8) becomes (w 0.6, x -0.8). No
    // arithmetic rounds the values, hence the exact comparisons.
    EXPECT_EQ(o.pose.orientation.w, 0.6);
    EXPECT_EQ(o.velocity.x, 0.5);
    EXPECT_EQ(o.angularVelocity.z, 1.0);
    EXPECT_EQ(o.positionCovariance[1][1], 0.25);
    ASSERT_EQ(o.pointCloud.size(), 1u);
    EXPECT_EQ(o.pointCloud[0].id, 11);
    // The core feature's status number is passed on as the public code, unchanged.
    EXPECT_EQ(o.pointCloud[0].code, 3);
    EXPECT_EQ(o.pointCloud[0].pixelCoordinates.y, 5.0f);
    EXPECT_EQ(o.pointCloud[0].position.x, 6.0);
    ASSERT_EQ(o.poseTrail.size(), 2u);
    EXPECT_EQ(o.poseTrail[1].time, 1.4);
    EXPECT_EQ(o.poseTrail[1].position.x, 0.0);
    EXPECT_FALSE(o.globalPose);
    // No camera has seen a frame yet.
    EXPECT_THROW(o.getCameraPose(0), std::out_of_range);

    // The core has two states before tracking, 0 and 1, and both appear publicly as INIT.
    const std::pair<int, tervalo::TrackingStatus> statuses[] = {
        {0, tervalo::TrackingStatus::INIT},
        {1, tervalo::TrackingStatus::INIT},
        {2, tervalo::TrackingStatus::TRACKING},
        {3, tervalo::TrackingStatus::LOST_TRACKING},
    };
    for (const auto &[status, expected] : statuses) {
        // Each emit appends one output, so back() is the one just converted.
        emit(coreOutput(2.0, status));
        EXPECT_EQ(received.back()->status, expected);
    }
    // 4 lies just past the last known status. The conversion throws rather than deliver an output
    // with a made-up status.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { emit(coreOutput(3.0, 4)); }),
              "Tervalo error: invalid label");
}

TEST_F(VioOutputConversion, OutputFrameOnALeverArm) {
    // The output frame 1 m along the IMU's z axis.
    std::unique_ptr<api::InternalAPI> vio = session(
        "", ", \"imuToOutput\": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 1], [0, 0, 0, 1]]");
    // Zero position and velocity leave only the effect of the lever arm in the results.
    odometry::Output c = coreOutput(1.0);
    c.pose.position = Eigen::Vector3d::Zero();
    c.velocity = Eigen::Vector3d::Zero();
    c.angularVelocity = Eigen::Vector3f(1, 0, 0);
    emit(c);
    ASSERT_EQ(received.size(), 1u);
    const tervalo::VioOutput &o = *received[0];
    // The matrix maps output coordinates to IMU coordinates in reverse: IMU point p becomes p +
    // (0, 0, 1), so the output origin lies at (0, 0, -1) in the IMU frame.
    EXPECT_NEAR(o.pose.position.z, -1.0, 1e-12);
    // With w = (1, 0, 0) and r = (0, 0, -1), the added velocity w x r is (0, 1, 0).
    EXPECT_NEAR(o.velocity.y, 1.0, 1e-12);
    // The centripetal term w x (w x r) = (1, 0, 0) x (0, 1, 0) = (0, 0, 1) points back towards the
    // rotation axis.
    EXPECT_NEAR(o.acceleration.z, 1.0, 1e-12);
    // The angular velocity is not rotated.
    EXPECT_EQ(o.angularVelocity.x, 1.0);
}

TEST_F(VioOutputConversion, JsonExtrasAndTravelledDistance) {
    std::unique_ptr<api::InternalAPI> vio = session("outputJsonExtras: true\n");
    odometry::Output c = coreOutput(1.0);
    // Chosen for whole distances from the origin: sqrt(9 + 16 + 144) = 13 in space and sqrt(9 +
    // 16) = 5 in the plane.
    c.pose.position = Eigen::Vector3d(3, 4, 12);
    c.stationaryImu = true;
    c.poseTrail = std::make_shared<odometry::Output::PoseTrail>();
    c.setPoseTrailPose(0, 1.0, 1, Eigen::Vector3d(3, 4, 12), Eigen::Vector4d(1, 0, 0, 0));
    emit(c);
    c.time = 1.25;  // within 0.5 s: not counted
    c.pose.position = Eigen::Vector3d(30, 40, 12);
    c.aboveGroundLevelMeters = 2.5;
    emit(c);
    c.time = 2.0;
    // With the value gone from the core output, the extras must go on reporting the last one, 2.5,
    // as checked for the third output.
    c.aboveGroundLevelMeters.reset();
    emit(c);
    ASSERT_EQ(received.size(), 3u);
    const auto json = [&](int i) { return nlohmann::json::parse(received[i]->asJson()); };
    EXPECT_FALSE(json(0).contains("aboveGroundLevelMeters"));
    EXPECT_EQ(json(1)["aboveGroundLevelMeters"], 2.5);
    EXPECT_EQ(json(2)["aboveGroundLevelMeters"], 2.5);
    EXPECT_TRUE(json(0)["stationaryImu"].get<bool>());
    EXPECT_FALSE(json(0).contains("stationary"));
    // The trail field is filled, the trail extra is off.
    EXPECT_EQ(received[0]->poseTrail.size(), 1u);
    EXPECT_EQ(json(0)["poseTrail"], nlohmann::json::array());
    // The first pose counts from the origin (13 m); the text counts the
    // current output, the output's own fields lag by one.
    EXPECT_EQ(json(0)["travelledDistance"], 13.0);
    // The planar distance leaves out z, so the height of 12 does not count.
    EXPECT_EQ(json(0)["travelledDistanceXY"], 5.0);
    const auto *first = dynamic_cast<const api::InternalAPI::Output *>(received[0].get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->travelledDistance, 0.0);
    EXPECT_EQ(json(1)["travelledDistance"], 13.0);
    // The output at 2.0 s is 1 s after the last counted one, so its step is measured from (3, 4,
    // 12) to (30, 40, 12): hypot(27, 36) = 45, in total 58. The skipped pose at 1.25 s changes
    // neither the sum nor the starting point.
    EXPECT_EQ(json(2)["travelledDistance"], 13.0 + std::hypot(27.0, 36.0));
}

TEST_F(VioOutputConversion, PoseTrailExtra) {
    // The trail needs both options: the first turns the extras on, the second adds the trail to
    // them.
    std::unique_ptr<api::InternalAPI> vio =
        session("outputJsonExtras: true\noutputJsonPoseTrail: true\n");
    odometry::Output c = coreOutput(1.0);
    c.poseTrail = std::make_shared<odometry::Output::PoseTrail>();
    c.setPoseTrailPose(0, 0.75, 1, Eigen::Vector3d(1, 0, 0), Eigen::Vector4d(1, 0, 0, 0));
    emit(c);
    ASSERT_EQ(received.size(), 1u);
    // Comparing the dumped text also fixes the signs: conjugating the identity turns its zero
    // vector part into -0.0, which the JSON text keeps.
    EXPECT_EQ(nlohmann::json::parse(received[0]->asJson())["poseTrail"].dump(),
              "[{\"orientation\":{\"w\":1.0,\"x\":-0.0,\"y\":-0.0,\"z\":-0.0},\"position\":"
              "{\"x\":1.0,\"y\":0.0,\"z\":0.0},\"time\":0.75}]");
}

TEST_F(VioOutputConversion, GlobalPoseFromTheCoreReference) {
    std::unique_ptr<api::InternalAPI> vio = session("");
    odometry::Output c = coreOutput(1.0);
    c.pose.position = Eigen::Vector3d::Zero();
    // The core position is zero, so the global coordinates must equal this reference point:
    // latitude 60, longitude 25, altitude 10.
    c.gnssConverter = util::GnssConverter(Eigen::Vector3d(60.0, 25.0, 10.0));
    c.globalPoseReady = true;
    c.globalStatus = odometry::Output::GLOBAL_STATUS_GNSS;
    emit(c);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0]->globalPose);
    EXPECT_NEAR(received[0]->globalPose->coordinates.latitude, 60.0, 1e-9);
    EXPECT_NEAR(received[0]->globalPose->coordinates.altitude, 10.0, 1e-6);
    EXPECT_EQ(received[0]->globalPose->status, tervalo::GnssVioOutputStatus::GNSS);
    // Not aligned yet: no global pose, also in a reused pool object.
    received.clear();
    // The converter stays set, so the ready flag alone decides whether a global pose is given.
    // Clearing received first released the earlier output for reuse.
    c.globalPoseReady = false;
    emit(c);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0]->globalPose);
}

TEST_F(VioOutputConversion, HeldOutputsExhaustThePool) {
    std::unique_ptr<api::InternalAPI> vio = session("");
    // The outputs stay in received, so 100 emits take the whole pool.
    for (int i = 0; i < 100; ++i) emit(coreOutput(i));
    ASSERT_EQ(received.size(), 100u);
    // Capturing starts only now so that the text compared holds just the message of the one output
    // that finds no free object. That output is dropped with an error message and no exception.
    testing::internal::CaptureStderr();
    emit(coreOutput(100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo ERROR: Out of output objects. Do not store VioOutput!\n");
    EXPECT_EQ(received.size(), 100u);
    // Dropping the last reference returns one object to the pool, which is enough for the next
    // output to be delivered again.
    received.erase(received.begin());
    emit(coreOutput(101));
    ASSERT_EQ(received.size(), 100u);
    EXPECT_EQ(received.back()->pose.time, 101.0);
}

TEST_F(VioOutputConversion, RecordedAndSuppressedOutputs) {
    const std::string folder = (directory.path() / "recording").string();
    {
        // The inner scope ends the session before the recording is read. Suppression stops the
        // callback but not the recording, so one line is still expected.
        std::unique_ptr<api::InternalAPI> vio = session("suppressVioOutputs: true\n", "", folder);
        emit(coreOutput(1.0));
        EXPECT_TRUE(received.empty());
    }
    const std::vector<nlohmann::json> lines = test::readRecordedLines(folder);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["time"], 1.0);
    EXPECT_EQ(lines[0]["status"], "TRACKING");
}

TEST_F(VioOutputConversion, CameraPosesOfSeenCameras) {
    std::unique_ptr<api::InternalAPI> vio = session("");
    // One gray byte per pixel, 32 x 24 in all.
    std::vector<unsigned char> pixels(32 * 24, 100);
    vio->addMonoFrame(0.5, 32, 24, pixels.data(), tervalo::ColorFormat::GRAY, 1);
    // The frame must come before the output, as an output offers poses only for cameras that have
    // already delivered one.
    emit(coreOutput(1.0));
    ASSERT_EQ(received.size(), 1u);
    const tervalo::CameraPose pose = received[0]->getCameraPose(0);
    EXPECT_EQ(pose.pose.position.x, 1.0);
    ASSERT_TRUE(pose.camera);
    EXPECT_EQ(pose.camera->getIntrinsicMatrix()[0][0], 30.0);
    // The calibration has a single camera, so index 1 is out of range even after a frame.
    EXPECT_THROW(received[0]->getCameraPose(1), std::out_of_range);
}

} // namespace
