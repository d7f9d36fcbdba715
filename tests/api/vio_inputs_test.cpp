// The live session's inputs: value checks before anything is recorded,
// recording before the settings are consulted, routing of sensor and pose
// inputs to the odometry core, triggers, frame inputs (stereo without
// useStereo, the initial skip, copies of the caller's pixels, the copy pools).

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/internal_api.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/visual_update/output.hpp"
#include "tests/api/session_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tracker/frame/frame.hpp"
#include "util/bitmap.hpp"

namespace {

using tervalo::ColorFormat;
using test::ControlLog;

// The three constants drive the rejected-input cases. Quiet NaN and infinity pass through function
// arguments unchanged, so the test sees the session's own check and not a trap on the way in.
constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();
constexpr double INF_D = std::numeric_limits<double>::infinity();
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
// Symmetric with determinant 1, so it passes both covariance checks. A case that uses it can only
// fail because of another argument.
constexpr tervalo::Matrix3d IDENTITY{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
// Raw video: recordings without ffmpeg.
const std::string RAW_VIDEO = "recordRawVideo: true\n";

// Member order matters. workingDirectory is initialised from directory.path(), so directory has to
// be declared first; it is then also destroyed last, after the working directory inside it has
// been released.
class VioInputs : public ::testing::Test {
protected:
    test::TemporaryDirectory directory;
    test::WorkingDirectory workingDirectory{directory.path() / "run"};

    // Builds a path and nothing more. Recordings lie beside the "run" directory and not in it, and
    // each test passes its own name, so recordings of different tests cannot be mixed up.
    std::string folder(const std::string &name) const {
        return (directory.path() / "recordings" / name).string();
    }
};

// "sensor type" for sensor lines, otherwise the line's first key that is not "time".
std::string kindOf(const nlohmann::json &line) {
    // All sensor lines share the key "sensor", so the type one level down is needed to tell a
    // gyroscope line from a barometer line.
    if (line.contains("sensor")) return line["sensor"]["type"].get<std::string>();
    for (const auto &item : line.items()) {
        // nlohmann::json keeps object keys in alphabetical order, so a line with several keys is
        // named after the alphabetically first one and not the first one written.
        // {"time":2.25,"trigger":{...}} gives "trigger"; an output line with many keys gives
        // "acceleration".
        if (item.key() != "time") return item.key();
    }
    // A line with no key but "time" gets an empty kind. It still takes a place in the list from
    // kinds(), so such a line makes a comparison fail instead of going unnoticed.
    return "";
}

// Keeps the order of the lines, so comparing the result with a list checks which lines were
// recorded, how many, and in what order.
std::vector<std::string> kinds(const std::vector<nlohmann::json> &lines) {
    std::vector<std::string> out;
    for (const nlohmann::json &line : lines) out.push_back(kindOf(line));
    return out;
}

// Each case spoils one argument and keeps the others valid, then compares the complete message,
// including the method name in brackets. The empty recording and empty call log at the end show
// that the check came before both recording and forwarding.
TEST_F(VioInputs, ChecksRejectNonFiniteValuesBeforeRecording) {
    const auto log = std::make_shared<ControlLog>();
    const std::string recording = folder("checks");
    const tervalo::Matrix3d zero{};
    // The off-diagonal values differ by 0.000002, twice the tolerance of 0.000001 quoted in the
    // message. The determinant is about 1 - 0.25 = 0.75, so the matrix passes the determinant
    // check and fails on symmetry alone. With one decimal both values print as 0.5, which is why
    // the message also quotes them with six.
    const tervalo::Matrix3d skewed{{{1, 0.5, 0}, {0.500002, 1, 0}, {0, 0, 1}}};
    // Sized for the largest use, RGB at three bytes a pixel (2304 bytes). The same buffer serves
    // as the 16-bit depth map, which needs 1536.
    std::vector<unsigned char> pixels(32 * 24 * 3, 0);
    {
        test::SessionOptions options;
        options.yaml = RAW_VIDEO;
        options.recordingFolder = recording;
        options.log = log;
        // The session lives in the inner block so that it is destroyed before the recording is
        // read back below.
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        tervalo::Pose badPose;
        badPose.orientation.w = NAN_D;
        tervalo::InputGlobalPose badVariance;
        // A valid position covariance leaves the infinite orientation variance as the one value
        // that can be refused.
        badVariance.enuPositionCovariance = IDENTITY;
        badVariance.enuOrientationVariance = INF_D;
        // The inputs are lambdas that capture the session and the bad values by reference, so the
        // table has to stay inside the block where those live.
        struct Case {
            const char *name;
            std::function<void()> input;
            std::string message;
        };
        const std::string nonFinite = "Tervalo error: Got non-finite floating point input ";
        // The name in a message is that of the method which did the check, not always the one
        // called: addGnss() reports addGlobalPose. The speed 2e20 is finite and fails on size
        // instead, and the all-zero covariance is symmetric, so it fails on its determinant.
        const Case cases[] = {
            {"altitude", [&] { vio->addAltitude(1.0, NAN_F); },
             nonFinite + "`nan` (addAltitude)."},
            {"altitude time", [&] { vio->addAltitude(INF_D, 1.0f); },
             nonFinite + "`inf` (addAltitude)."},
            {"heading", [&] { vio->addHeading(1.0, -std::numeric_limits<float>::infinity()); },
             nonFinite + "`-inf` (addHeading)."},
            {"speed", [&] { vio->addSpeed(1.0, 2e20, 1.0); },
             "Tervalo error: Got unexpectedly large floating point input "
             "`200000000000000000000.000000` (addSpeed)."},
            {"velocity", [&] { vio->addVelocity(1.0, {0.0, NAN_D, 0.0}, IDENTITY); },
             nonFinite + "`nan` (addVelocity)."},
            {"velocity covariance", [&] { vio->addVelocity(1.0, {}, zero); },
             "Tervalo error: Got invalid covariance matrix [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], "
             "[0.0, 0.0, 0.0]] (zero or negative determinant) (addVelocity)."},
            {"absolute pose", [&] { vio->addAbsolutePose(badPose, IDENTITY, 0.1); },
             nonFinite + "`nan` (addAbsolutePose)."},
            {"absolute pose covariance",
             [&] { vio->addAbsolutePose(tervalo::Pose(), skewed, 0.1); },
             "Tervalo error: Got invalid covariance matrix [[1.0, 0.5, 0.0], [0.5, 1.0, 0.0], "
             "[0.0, 0.0, 1.0]] (not symmetric: abs(0.500000 - 0.500002) > 0.000001) "
             "(addAbsolutePose)."},
            {"gnss", [&] { vio->addGnss(1.0, {NAN_D, 0.0, 0.0}, IDENTITY); },
             nonFinite + "`nan` (addGlobalPose)."},
            {"global pose variance", [&] { vio->addGlobalPose(badVariance); },
             nonFinite + "`inf` (addGlobalPose)."},
            {"rays to points",
             [&] { vio->addFrameCameraRaysTo3D(1.0, {{{0, 0, 1}, {0, NAN_D, 1}, 1.0}}, 0); },
             nonFinite + "`nan` (addFrameCameraRaysTo3D)."},
            {"rays to coordinates",
             [&] { vio->addFrameCameraRaysToWgs(1.0, {{{INF_D, 0, 1}, {}, 1.0}}, 0); },
             nonFinite + "`inf` (addFrameCameraRaysToWgs)."},
            {"trigger", [&] { vio->addTrigger(NAN_D, 3); }, nonFinite + "`nan` (addTrigger)."},
            {"RGB-D depth scale",
             [&] {
                 // Here the infinite depth scale is refused before anything is recorded. The test
                 // after this one shows addDepthFeatureFrame() refusing the same value only once
                 // its line is written.
                 vio->addFrameRGBD(1.0, 32, 24, 32, 24, pixels.data(), pixels.data(),
                                   ColorFormat::RGB, ColorFormat::GRAY16, INF_D, 1);
             },
             nonFinite + "`inf` (addFrame* depthScale)."},
        };
        // All cases run on one session, so this also shows that a refused input leaves the session
        // able to check the next one.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(test::exceptionText<std::runtime_error>(c.input), c.message);
        }
    }
    EXPECT_TRUE(test::readRecordedLines(recording).empty());
    EXPECT_TRUE(log->calls.empty());
}

// Counterpart of the test above: for these two frame inputs the line is written first and the
// exception comes afterwards. The recording therefore holds three "frames" lines, one for each
// call, while the core receives the last frame alone.
TEST_F(VioInputs, FrameTimesAndDepthScalesAreCheckedAfterRecording) {
    const auto log = std::make_shared<ControlLog>();
    const std::string recording = folder("late checks");
    // Two bytes a pixel, enough for a 16-bit depth map of 32 x 24. The grey frames read the first
    // 768 bytes of the same buffer.
    std::vector<unsigned char> pixels(32 * 24 * 2, 7);
    const tervalo::MonocularFeature feature{1, 3.0f, 4.0f};
    {
        test::SessionOptions options;
        options.yaml = RAW_VIDEO;
        options.recordingFolder = recording;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      vio->addMonoFrame(NAN_D, 32, 24, pixels.data(), ColorFormat::GRAY, 1);
                  }),
                  "Tervalo error: Got non-finite floating point input `nan` (addFrame* "
                  "timestamp).");
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      vio->addDepthFeatureFrame(1.0, 32, 24, &feature, 1, pixels.data(),
                                                ColorFormat::GRAY16, nullptr, nullptr,
                                                ColorFormat::NONE, INF_D, 2);
                  }),
                  "Tervalo error: Got non-finite floating point input `inf` (addFrame* "
                  "depthScale).");
        // The session stays usable.
        vio->addMonoFrame(2.0, 32, 24, pixels.data(), ColorFormat::GRAY, 3);
    }
    // The depth map cannot join camera 0's grey video: dropped, its line kept.
    EXPECT_EQ(kinds(test::readRecordedLines(recording)),
              (std::vector<std::string>{"frames", "droppedFrame", "frames", "frames"}));
    // Frames 1 and 2 threw after they were recorded but before they reached the core, so the one
    // frame set here has to be number 3.
    ASSERT_EQ(log->frameSets.size(), 1u);
    EXPECT_EQ(log->frameSets[0]->frameNumber, 3);
}

// Each optional input is switched off, then each is sent once. The recording has to hold all
// thirteen lines in call order, while the core sees the two IMU samples. This fixes the rule that
// settings decide about forwarding and not about recording.
TEST_F(VioInputs, DisabledInputsAreRecordedButNotForwarded) {
    const auto log = std::make_shared<ControlLog>();
    const std::string recording = folder("disabled");
    {
        test::SessionOptions options;
        // There is no switch here for the accelerometer and gyroscope, which is why these two
        // still show up in the core's call log.
        options.yaml = RAW_VIDEO +
                       "useMagnetometer: false\nuseBarometer: false\nuseAltitude: false\n"
                       "useHeading: false\nuseSpeed: false\nuseVelocity: false\n"
                       "useExternalPose: false\nuseGnss: false\nuseVps: false\n";
        options.recordingFolder = recording;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        vio->addAcc(0.1, {NAN_D, 0, 9.8});  // no checks for IMU samples
        vio->addGyro(0.1, {0, 0, 0});
        vio->addMagnetometer(0.1, {1, 2, 3});
        vio->addWorldMagneticField(0.1, {1, 2, 3});
        vio->addBarometer(0.1, 1000.0, 0.0);
        vio->addAltitude(0.1, 12.0f);
        vio->addHeading(0.1, 90.0f);
        vio->addSpeed(0.1, 1.0, 0.1);
        vio->addVelocity(0.1, {1, 0, 0}, IDENTITY);
        vio->addAbsolutePose(tervalo::Pose(), IDENTITY, 0.1);
        // A GNSS position has no kind of its own in the expected list: its line is recognised by
        // the key "pose", between "externalPose" and "vps".
        vio->addGnss(0.1, {60.0, 24.0, 10.0}, IDENTITY);
        // The negative last value of the ray is finite and passes the checks; the input is
        // recorded as "vps" like any other.
        vio->addFrameCameraRaysTo3D(0.1, {{{0, 0, 1}, {0, 0, 5}, -1.0}}, 0);
        // Goes into the recording as given, with no "time" key, so kindOf() finds "custom" as its
        // first key.
        vio->recordJsonString("{\"custom\":1}");
    }
    EXPECT_EQ(kinds(test::readRecordedLines(recording)),
              (std::vector<std::string>{"accelerometer", "gyroscope", "magnetometer",
                                        "worldMagneticField", "barometer", "altitude", "heading",
                                        "speed", "externalVelocity", "externalPose", "pose",
                                        "vps", "custom"}));
    // The accelerometer sample with a NaN component is among the forwarded calls, so a missing
    // check on IMU samples also means that the core has to cope with such values.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"acc", "gyro"}));
    // Every IMU sample drains the core's ready outputs.
    EXPECT_EQ(log->deliveries, 2);
}

// The opposite of the disabled case: with the needed settings in place, each input produces one
// call in the core, in the order sent. Payloads are compared for the barometer temperature and the
// lidar sample.
TEST_F(VioInputs, SensorInputsReachTheCore) {
    const auto log = std::make_shared<ControlLog>();
    test::SessionOptions options;
    // Without 'imuForward' the heading input would be dropped with a warning, as the next test
    // shows, and "heading" would be missing from the calls.
    options.calibration = test::calibrationText(1, 32, 24, ", \"imuForward\": [1, 0, 0]");
    // Both are needed for this list of calls: lidar is off by default, and with VPS on the rays go
    // as far as the core, which then refuses them.
    options.yaml = "useVps: true\nuseLidar: true\n";
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    vio->addMagnetometer(0.1, {1, 2, 3});
    vio->addWorldMagneticField(0.1, {1, 2, 3});
    vio->addBarometer(0.1, 1000.0, 0.0);
    // Pairs with the call before it. A temperature of 0.0 reaches the core as no value at all,
    // while 293.15 arrives unchanged.
    vio->addBarometer(0.2, 1000.0, 293.15);
    vio->addAltitude(0.1, 12.0f);
    vio->addHeading(0.1, 90.0f);
    vio->addSpeed(0.1, 1.0, 0.1);
    vio->addVelocity(0.1, {1, 0, 0}, IDENTITY);
    util::LidarSample lidar;
    lidar.time = 0.3;
    lidar.points.resize(2);
    vio->addLidar(lidar);
    // With useVps the core refuses camera rays.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { vio->addFrameCameraRaysToWgs(0.1, {}, 0); }),
              "Tervalo error: VPS integration is not supported in this build");
    // "vps" is in the list although that call threw, so the exception came from the core after it
    // had noted the call and not from a check in the session.
    EXPECT_EQ(log->calls,
              (std::vector<std::string>{"magnetometer", "worldMagneticField", "barometer",
                                        "barometer", "altitude", "heading", "speed", "velocity",
                                        "lidar", "vps"}));
    // One entry for each barometer call. The size is asserted first because the lines below index
    // into the list.
    ASSERT_EQ(log->temperatures.size(), 2u);
    EXPECT_FALSE(log->temperatures[0].has_value());
    EXPECT_DOUBLE_EQ(*log->temperatures[1], 293.15);
    ASSERT_EQ(log->lidars.size(), 1u);
    EXPECT_EQ(log->lidars[0]->time, 0.3);
    EXPECT_EQ(log->lidars[0]->points.size(), 2u);
}

// Sends two headings with a calibration that lacks the direction. Both are ignored, but the
// warning appears once, so a high-rate heading source does not flood the log.
TEST_F(VioInputs, HeadingWithoutForwardDirectionWarnsOnce) {
    const auto log = std::make_shared<ControlLog>();
    test::SessionOptions options;
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    // Capture starts after the session is made, so nothing printed during start-up enters the
    // comparison. The whole captured text is compared, so a second warning would fail the test.
    testing::internal::CaptureStderr();
    vio->addHeading(0.1, 10.0f);
    vio->addHeading(0.2, 20.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: addHeading() requires 'imuForward' in calibration. Heading inputs "
              "are ignored!\n");
    EXPECT_TRUE(log->calls.empty());
}

// Runs one pose input per case through a fresh session and checks three things: the warning,
// whether the pose reached the core, and what the core received. The cases cover the settings, the
// pose types and the state of the quaternion.
TEST_F(VioInputs, PoseRouting) {
    // All zeros means different things by route. In a global pose it says that there is no
    // orientation, and the position is still used; in an absolute pose it is an invalid quaternion
    // and the pose is discarded.
    const tervalo::Quaternion none{0, 0, 0, 0};
    // The norm is sqrt(0.25 + 0.25) = 0.707, far enough from 1 to be refused, and it is the value
    // printed in the warnings.
    const tervalo::Quaternion invalid{0, 0, 0.5, 0.5};
    // A unit quaternion, as 0.36 + 0.64 = 1. Its z and w differ on purpose: if they were swapped
    // on the way to the core, the comparison at the end would fail.
    const tervalo::Quaternion valid{0, 0, 0.6, 0.8};
    const tervalo::WgsCoordinates place{60.1, 24.9, 12.5};
    const std::string globalWarning =
        "Tervalo WARN: Discarding global pose with invalid quaternion [0.000, 0.000 0.500 0.500], "
        "norm 0.707 (should be 1)\n";
    // When forwarded is false the loop stops before it looks at kind and hasOrientation, so their
    // values in those rows have no effect.
    struct Case {
        const char *name;
        std::string yaml;
        std::function<void(api::InternalAPI &)> input;
        bool forwarded;
        int kind;
        bool hasOrientation;
        std::string warning;
    };
    // Returns a ready input for the table. The inner lambda has to capture by value, because type
    // and q are parameters that are gone once the outer call returns.
    const auto global = [&](int type, tervalo::Quaternion q) {
        return [=](api::InternalAPI &vio) {
            tervalo::InputGlobalPose pose;
            pose.time = 1.5;
            pose.coordinates = place;
            pose.enuPositionCovariance = IDENTITY;
            pose.enuOrientation = q;
            pose.type = type;
            vio.addGlobalPose(pose);
        };
    };
    // Same scheme as above for local poses: q is captured by value because it ends with the outer
    // call.
    const auto absolute = [&](tervalo::Quaternion q) {
        return [=](api::InternalAPI &vio) {
            tervalo::Pose pose;
            pose.time = 1.5;
            pose.position = {1, 2, 3};
            pose.orientation = q;
            vio.addAbsolutePose(pose, IDENTITY, 0.01);
        };
    };
    const auto gnssWithOrientation = [&](api::InternalAPI &vio) {
        vio.addGnssWithOrientation(1.5, place, valid, IDENTITY, 0.01);
    };
    // The order of checks shows in the warnings. A global pose is dropped for its type or its
    // switch before its quaternion is looked at, so types that are off stay silent; an absolute
    // pose has its quaternion checked first and warns even while switched off. For GNSS with
    // orientation, either useExternalPose or useGlobalPoseOrientation being false removes the
    // orientation and keeps the position.
    const Case cases[] = {
        {"gnss", "", [&](api::InternalAPI &v) { v.addGnss(1.5, place, IDENTITY); }, true, 0,
         false, ""},
        {"gnss switched off", "useGnss: false",
         [&](api::InternalAPI &v) { v.addGnss(1.5, place, IDENTITY); }, false, 0, false, ""},
        {"gnss with orientation", "", gnssWithOrientation, true, 0, true, ""},
        {"gnss orientation without external poses", "useExternalPose: false",
         gnssWithOrientation, true, 0, false, ""},
        {"gnss orientation switched off", "useGlobalPoseOrientation: false", gnssWithOrientation,
         true, 0, false, ""},
        {"ground truth is never forwarded", "", global(2, invalid), false, 0, false, ""},
        {"external without orientation", "", global(1, none), true, 1, false, ""},
        {"external with invalid quaternion", "", global(1, invalid), false, 0, false,
         globalWarning},
        {"external switched off", "useExternalPose: false", global(1, invalid), false, 0, false,
         ""},
        {"absolute pose", "", absolute(valid), true, 1, true, ""},
        {"absolute pose orientation switched off", "useGlobalPoseOrientation: false",
         absolute(valid), true, 1, false, ""},
        {"absolute pose with zero quaternion", "", absolute(none), false, 0, false,
         "Tervalo WARN: Discarding absolute pose with invalid quaternion [0.000, 0.000 0.000 "
         "0.000], norm 0.000 (should be 1)\n"},
        {"invalid absolute pose warns while switched off", "useExternalPose: false",
         absolute(invalid), false, 0, false,
         "Tervalo WARN: Discarding absolute pose with invalid quaternion [0.000, 0.000 0.500 "
         "0.500], norm 0.707 (should be 1)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new log and session for each case, so that poses[0] and the captured warning can only
        // come from that case's single input.
        const auto log = std::make_shared<ControlLog>();
        test::SessionOptions options;
        options.yaml = c.yaml;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        testing::internal::CaptureStderr();
        c.input(*vio);
        // Cases with an empty warning are compared too, so a pose that is dropped silently must
        // really print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        ASSERT_EQ(log->poses.size(), c.forwarded ? 1u : 0u);
        if (!c.forwarded) continue;
        const slam::PoseSampleMaybeWgs &pose = log->poses[0];
        EXPECT_EQ(pose.time, 1.5);
        EXPECT_EQ(pose.kind, c.kind);
        EXPECT_EQ(pose.positionCovariance, Eigen::Matrix3d::Identity());
        // The expectation depends on the case's name: kind 1 covers both global and absolute
        // poses, and the prefix "external" tells them apart. A new or renamed global case of kind
        // 1 has to keep that prefix, or it is checked as a local pose.
        const bool isGlobal = c.kind == 0 || std::string(c.name).rfind("external", 0) == 0;
        EXPECT_EQ(pose.hasWgs, isGlobal);
        if (isGlobal) {
            EXPECT_EQ(pose.wgs, Eigen::Vector3d(60.1, 24.9, 12.5));
            // A pose with WGS coordinates leaves the local position at zero; the core gets one of
            // the two, and hasWgs says which.
            EXPECT_EQ(pose.position, Eigen::Vector3d::Zero());
        } else {
            EXPECT_EQ(pose.position, Eigen::Vector3d(1, 2, 3));
        }
        // (w, x, y, z) in the core.
        EXPECT_EQ(pose.orientation, c.hasOrientation ? Eigen::Vector4d(0.8, 0, 0, 0.6)
                                                     : Eigen::Vector4d::Zero());
    }
}

// Two halves: a recording-only session writes the trigger to file, and a live session passes it to
// the core.
TEST_F(VioInputs, Triggers) {
    const std::string recording = folder("triggers");
    {
        test::SessionOptions options;
        options.recordingFolder = recording;
        // No core is needed here, hence the null log. The trigger and the IMU sample must both be
        // accepted and recorded without one.
        options.recordingOnly = true;
        options.log = nullptr;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        vio->addTrigger(2.25, -7);
        // Nothing needs a core in a recording-only session.
        vio->addAcc(2.5, {0, 0, 9.8});
    }
    const std::vector<nlohmann::json> lines = test::readRecordedLines(recording);
    ASSERT_EQ(lines.size(), 2u);
    // Comparing the dumped text works because nlohmann::json writes keys in alphabetical order. It
    // also shows that a negative tag is stored as it is.
    EXPECT_EQ(lines[0].dump(), "{\"time\":2.25,\"trigger\":{\"tag\":-7}}");

    const auto log = std::make_shared<ControlLog>();
    test::SessionOptions options;
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    vio->addTrigger(3.5, 42);
    ASSERT_EQ(log->triggers.size(), 1u);
    // Time and tag arrive unchanged. The delivery count below shows that a trigger also drains the
    // core's ready outputs, as an IMU sample does.
    EXPECT_EQ(log->triggers[0], std::make_pair(3.5, 42));
    EXPECT_EQ(log->deliveries, 1);
}

TEST_F(VioInputs, StereoInputNeedsUseStereo) {
    const auto log = std::make_shared<ControlLog>();
    const std::string recording = folder("stereo");
    std::vector<unsigned char> pixels(32 * 24, 1);
    const tervalo::StereoFeature feature{1, 1, 1, 2, 2};
    {
        test::SessionOptions options;
        // The calibration has two cameras, so the missing setting is the one reason left to refuse
        // stereo input.
        options.calibration = test::calibrationText(2);
        options.yaml = RAW_VIDEO + "useStereo: false\n";
        options.recordingFolder = recording;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        const std::string message =
            "Tervalo error: Must set parameter `useStereo: True` if using stereo input.";
        // Both kinds of stereo input, images and features, have to give the same message. The
        // check comes before recording, unlike the one for frame times, so the recording stays
        // empty.
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      vio->addStereoFrame(1.0, 32, 24, pixels.data(), pixels.data(),
                                          ColorFormat::GRAY, 1);
                  }),
                  message);
        EXPECT_EQ(test::exceptionText<std::runtime_error>(
                      [&] { vio->addStereoFeatures(1.0, 32, 24, &feature, 1, 1); }),
                  message);
    }
    EXPECT_TRUE(test::readRecordedLines(recording).empty());
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(VioInputs, FrameArgumentChecks) {
    const auto log = std::make_shared<ControlLog>();
    test::SessionOptions options;
    options.calibration = test::calibrationText(2);
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    std::vector<unsigned char> pixels(32 * 24, 1);
    // Tests for a prefix: rfind() with start position 0 can match at the beginning of the text
    // alone. The rest of the message is not compared, so its wording may change freely.
    const auto internalCheck = [](const std::function<void()> &input) {
        return test::exceptionText<std::runtime_error>(input).rfind("Tervalo error: x:", 0) == 0;
    };
    EXPECT_TRUE(internalCheck(
        [&] { vio->addMonoFrame(1.0, 32, 24, pixels.data(), ColorFormat::GRAY, -1); }));
    // Null is refused here because three features are announced. The same null with a count of
    // zero is accepted at the end of the test.
    EXPECT_TRUE(internalCheck([&] { vio->addMonoFeatures(1.0, 32, 24, nullptr, 3, 1); }));
    EXPECT_TRUE(internalCheck([&] { vio->addFrameSet(nullptr); }));
    // None of the three refused calls got a frame to the core, so the sizes checked below count
    // the accepted calls alone.
    EXPECT_TRUE(log->frameSets.empty());
    // Stereo frames take any frame number.
    vio->addStereoFrame(2.0, 32, 24, pixels.data(), pixels.data(), ColorFormat::GRAY, -3);
    ASSERT_EQ(log->frameSets.size(), 1u);
    EXPECT_EQ(log->frameSets[0]->frameNumber, -3);
    EXPECT_EQ(log->frameSets[0]->frames.size(), 2u);
    // A null feature array of no features is accepted.
    vio->addMonoFeatures(1.0, 32, 24, nullptr, 0, 1);
    // The time 1.0 is earlier than the 2.0 of the stereo frame before it, and the set still
    // arrives: the session does not enforce rising times on this route.
    EXPECT_EQ(log->frameSets.size(), 2u);
}

// With firstProcessedFrame at 5, the first four frames are recorded but kept from the core, and
// the fifth is the first to be processed. Images and features alternate on both sides of the
// limit, so a separate count for each kind would be noticed: neither kind reaches five on its own.
TEST_F(VioInputs, InitialFrameSkip) {
    const auto log = std::make_shared<ControlLog>();
    const std::string recording = folder("skip");
    std::vector<unsigned char> pixels(32 * 24, 9);
    const tervalo::MonocularFeature feature{4, 5.0f, 6.0f};
    {
        test::SessionOptions options;
        options.yaml = RAW_VIDEO + "firstProcessedFrame: 5\n";
        options.recordingFolder = recording;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        // Frames of several kinds count alike.
        vio->addMonoFrame(0.1, 32, 24, pixels.data(), ColorFormat::GRAY, 1);
        vio->addMonoFeatures(0.2, 32, 24, &feature, 1, 2);
        vio->addMonoFrame(0.3, 32, 24, pixels.data(), ColorFormat::GRAY, 3);
        vio->addMonoFeatures(0.4, 32, 24, &feature, 1, 4);
        EXPECT_TRUE(log->frameSets.empty());
        vio->addMonoFrame(0.5, 32, 24, pixels.data(), ColorFormat::GRAY, 5);
        vio->addMonoFeatures(0.6, 32, 24, &feature, 1, 6);
    }
    // All six frames are in the recording, the four skipped ones included, so a replay has the
    // full input.
    EXPECT_EQ(test::readRecordedLines(recording).size(), 6u);
    ASSERT_EQ(log->frameSets.size(), 2u);
    EXPECT_EQ(log->frameSets[0]->frameNumber, 5);
    EXPECT_EQ(log->frameSets[1]->frameNumber, 6);
    // Outputs are drained after every processed frame set.
    EXPECT_EQ(log->deliveries, 2);
}

TEST_F(VioInputs, AutoExposureGateDropsFramesUntilReady) {
    const auto log = std::make_shared<ControlLog>();
    test::SessionOptions options;
    options.yaml = "aeEnabled: true\naeWaitForInit: true\n";
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    // Far too dark: the controller is not settled.
    std::vector<unsigned char> dark(32 * 24, 2);
    // The frame is dropped without an exception, so the caller gets no sign of it; the empty list
    // of frame sets is the evidence.
    vio->addMonoFrame(0.1, 32, 24, dark.data(), ColorFormat::GRAY, 1);
    EXPECT_TRUE(log->frameSets.empty());
    // Frame sets are not gated.
    tervalo::InputFrameSetEntry entry;
    entry.data = dark.data();
    entry.width = 32;
    entry.height = 24;
    entry.colorFormat = ColorFormat::GRAY;
    // Uses the same dark pixels as the mono frame, so the route is what differs and not the image.
    // The set points to the entry and its pixels, and both have to stay alive through the call.
    const tervalo::InputFrameSet frameSet{&entry, 1, 0.2, 2};
    vio->addFrameSet(&frameSet);
    EXPECT_EQ(log->frameSets.size(), 1u);
}

// The value of pixel (x, y), channel 0, of a frame's bitmap.
int pixelAt(const tracker::Frame &frame, int x, int y) {
    const cv::Mat &mat = frame.bitmap->asMat();
    // Depth maps hold 16-bit values (1000 does not fit in a byte) and grey frames hold bytes, so
    // the element type follows the matrix. OpenCV takes the row first, hence y before x.
    return mat.depth() == CV_16U ? mat.at<std::uint16_t>(y, x) : mat.ptr<std::uint8_t>(y)[x];
}

// Each case sends frames, wipes the caller's buffers at once, and then reads the frames the core
// was given. A frame that still pointed to the caller's memory would read 0 in place of the
// expected value.
TEST_F(VioInputs, CallerBuffersMayBeOverwrittenAfterTheCall) {
    const auto log = std::make_shared<ControlLog>();
    test::SessionOptions options;
    options.calibration = test::calibrationText(2);
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    constexpr int W = 32, H = 24;
    // Each buffer has its own value (50, 60, 90, 1000), so a frame filled from the wrong buffer or
    // a swapped stereo pair shows up in the expected list.
    std::vector<unsigned char> grey(W * H, 50);
    std::vector<unsigned char> second(W * H, 60);
    // Equal red, green and blue make the grey value independent of the channel order: the weights
    // add up to 1, so 90 stays 90 after conversion.
    std::vector<unsigned char> rgb(W * H * 3, 90);
    std::vector<std::uint16_t> depth(W * H, 1000);
    struct Case {
        const char *name;
        std::function<void()> input;
        std::vector<int> expected;  // pixel (3, 2) of each frame
    };
    tervalo::InputFrameSetEntry entries[2];
    // The entries store raw pointers into the vectors. Refilling with std::fill keeps the storage
    // in place; resizing a vector here would leave the pointers dangling.
    entries[0].data = grey.data();
    entries[1].data = second.data();
    for (auto &entry : entries) {
        entry.width = W;
        entry.height = H;
        entry.colorFormat = ColorFormat::GRAY;
    }
    const tervalo::InputFrameSet frameSet{entries, 2, 4.0, 4};
    const Case cases[] = {
        {"mono grey",
         [&] { vio->addMonoFrame(1.0, W, H, grey.data(), ColorFormat::GRAY, 1); }, {50}},
        {"mono colour",
         [&] { vio->addMonoFrame(2.0, W, H, rgb.data(), ColorFormat::RGB, 2); }, {90}},
        {"stereo",
         [&] {
             vio->addStereoFrame(3.0, W, H, grey.data(), second.data(), ColorFormat::GRAY, 3);
         },
         {50, 60}},
        {"frame set", [&] { vio->addFrameSet(&frameSet); }, {50, 60}},
        {"RGB-D",
         [&] {
             vio->addFrameRGBDEqualSize(5.0, W, H, rgb.data(),
                                        reinterpret_cast<const unsigned char *>(depth.data()),
                                        ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 5);
         },
         {90, 1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.input();
        // This has to come after the input and before the pixels are read, or the test would prove
        // nothing about copies.
        std::fill(grey.begin(), grey.end(), 0);
        std::fill(second.begin(), second.end(), 0);
        std::fill(rgb.begin(), rgb.end(), 0);
        std::fill(depth.begin(), depth.end(), 0);
        ASSERT_FALSE(log->frameSets.empty());
        // Each case adds one frame set, so the newest one belongs to the current case.
        const tracker::FrameSet &set = *log->frameSets.back();
        ASSERT_EQ(set.frames.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            ASSERT_TRUE(set.frames[i]->bitmap);
            EXPECT_EQ(pixelAt(*set.frames[i], 3, 2), c.expected[i]);
        }
        // The next case reads the same buffers, so the original values have to be back before the
        // loop goes on.
        std::fill(grey.begin(), grey.end(), 50);
        std::fill(second.begin(), second.end(), 60);
        std::fill(rgb.begin(), rgb.end(), 90);
        std::fill(depth.begin(), depth.end(), 1000);
    }
    // The colour frame became grey for tracking; the depth map kept its scale.
    const tracker::FrameSet &rgbd = *log->frameSets.back();
    EXPECT_EQ(rgbd.frames[0]->bitmap->getChannels(), 1);
    EXPECT_TRUE(rgbd.frames[1]->isDepth());
    EXPECT_DOUBLE_EQ(rgbd.frames[1]->getDepthScale(), 0.001);
    ASSERT_TRUE(rgbd.frames[1]->depthFrame);
}

// Sends each colour layout through both conversion paths and compares the grey frame and the
// colour copy with what OpenCV makes of the same image. A mix-up of RGB and BGR would change both
// results.
TEST_F(VioInputs, ColourFormatDecidesGreyWeightsAndColourCopies) {
    constexpr int W = 32, H = 24;
    struct Case {
        ColorFormat format;
        int channels;
        int toGrey;
        int toRgb;
    };
    // RGB input already has the layout of the colour copies, so its toRgb is -1 and the image
    // itself is the expected result. The four-channel formats lose their alpha channel in the
    // conversion.
    for (const Case &c : {Case{ColorFormat::RGB, 3, cv::COLOR_RGB2GRAY, -1},
                          Case{ColorFormat::BGR, 3, cv::COLOR_BGR2GRAY, cv::COLOR_BGR2RGB},
                          Case{ColorFormat::RGBA, 4, cv::COLOR_RGBA2GRAY, cv::COLOR_RGBA2RGB},
                          Case{ColorFormat::BGRA, 4, cv::COLOR_BGRA2GRAY, cv::COLOR_BGRA2RGB}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // Strong red-blue differences: swapped weights change the grey values.
        cv::Mat image(H, W, CV_8UC(c.channels), cv::Scalar(200, 100, 10, 255));
        // The left half has the first and third channel exchanged. Read as RGB, the right half
        // gives about 0.299*200 + 0.587*100 + 0.114*10 = 120 and the left about 84; read as BGR
        // the two values trade places.
        image(cv::Rect(0, 0, W / 2, H)).setTo(cv::Scalar(10, 100, 200, 255));
        cv::Mat grey, rgb;
        cv::cvtColor(image, grey, c.toGrey);
        if (c.toRgb < 0) {
            // Shares the pixels with image instead of copying them, which is enough because
            // neither is changed afterwards.
            rgb = image;
        } else {
            cv::cvtColor(image, rgb, c.toRgb);
        }
        const auto log = std::make_shared<ControlLog>();
        test::SessionOptions options;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        // The frame-set callback keeps colour copies beside the grey frames.
        vio->setFrameSetCallback([](auto) {});
        // Mono frames and frame sets take different conversion paths.
        tervalo::InputFrameSetEntry entry;
        entry.data = image.data;
        entry.width = W;
        entry.height = H;
        entry.colorFormat = c.format;
        // Odd numbers go in as mono frames, even ones as frame sets. Each path runs twice, so the
        // second round meets pools that the first has already made.
        for (int n = 1; n <= 4; ++n) {
            if (n % 2 == 1) {
                vio->addMonoFrame(0.1 * n, W, H, image.data, c.format, n);
            } else {
                const tervalo::InputFrameSet frameSet{&entry, 1, 0.1 * n, n};
                vio->addFrameSet(&frameSet);
            }
        }
        ASSERT_EQ(log->frameSets.size(), 4u);
        for (const auto &set : log->frameSets) {
            const tracker::Frame &frame = *set->frames[0];
            ASSERT_EQ(frame.bitmap->getChannels(), 1);
            // The infinity norm is the largest difference of any pixel, so 0.0 demands an exact
            // match with OpenCV's result.
            EXPECT_EQ(cv::norm(frame.bitmap->asMat(), grey, cv::NORM_INF), 0.0);
            // Colour copies are three RGB channels whatever came in, so the
            // pooled bitmaps keep their layout.
            ASSERT_TRUE(frame.colorBitmap);
            ASSERT_EQ(frame.colorBitmap->getChannels(), 3);
            EXPECT_EQ(cv::norm(frame.colorBitmap->asMat(), rgb, cv::NORM_INF), 0.0);
        }
    }
}

// Finds out which pool an input draws from by using it up. The log holds on to what it is given,
// nothing returns to the pool, and the error raised at the capacity of 100 names the pool that ran
// dry.
TEST_F(VioInputs, CopyPoolsAreNamedAfterTheirInputs) {
    // Small frames, because each case holds a hundred or more copies in memory before the error
    // comes.
    constexpr int W = 8, H = 6;
    std::vector<unsigned char> grey(W * H, 10);
    std::vector<unsigned char> rgb(W * H * 3, 10);
    std::vector<std::uint16_t> depth(W * H, 100);
    const auto *depthBytes = reinterpret_cast<const unsigned char *>(depth.data());
    tervalo::InputFrameSetEntry entry;
    entry.data = grey.data();
    entry.width = W;
    entry.height = H;
    entry.colorFormat = ColorFormat::GRAY;
    using Keep = ControlLog::Keep;
    struct Case {
        const char *name;
        // Selects what the log keeps alive. An input can draw from several pools, and the part
        // that is kept decides which of them runs out.
        Keep keep;
        bool frameSetCallback;
        std::function<void(api::InternalAPI &, int)> input;
        std::string pool;
    };
    // The callback flag matters for the colour pools, as colour copies are kept for the callback.
    // The two RGB-D rows send the same input and differ in this flag alone: without it the depth
    // pool is the one reported, with it the colour pool.
    const Case cases[] = {
        {"mono", Keep::FRAME_SETS, false,
         [&](api::InternalAPI &v, int n) {
             v.addMonoFrame(n, W, H, grey.data(), ColorFormat::GRAY, n);
         },
         "API copy addFrame()"},
        {"stereo", Keep::FRAME_SETS, false,
         [&](api::InternalAPI &v, int n) {
             v.addStereoFrame(n, W, H, grey.data(), grey.data(), ColorFormat::GRAY, n);
         },
         "API copy addStereoFrames()"},
        {"grey copies", Keep::BITMAPS, false,
         [&](api::InternalAPI &v, int n) {
             v.addMonoFrame(n, W, H, rgb.data(), ColorFormat::RGB, n);
         },
         "API copy as gray frame"},
        {"colour copies", Keep::COLOR_BITMAPS, true,
         [&](api::InternalAPI &v, int n) {
             v.addMonoFrame(n, W, H, rgb.data(), ColorFormat::RGB, n);
         },
         "API copy as color frame"},
        {"RGB-D depth", Keep::FRAME_SETS, false,
         [&](api::InternalAPI &v, int n) {
             v.addFrameRGBDEqualSize(n, W, H, rgb.data(), depthBytes, ColorFormat::RGB,
                                     ColorFormat::GRAY16, 0.001, n);
         },
         "API copy depth addFrameRGBDMaybeAligned()"},
        {"RGB-D colour", Keep::FRAME_SETS, true,
         [&](api::InternalAPI &v, int n) {
             v.addFrameRGBDEqualSize(n, W, H, rgb.data(), depthBytes, ColorFormat::RGB,
                                     ColorFormat::GRAY16, 0.001, n);
         },
         "API copy color addFrameRGBDMaybeAligned()"},
        {"frame sets", Keep::FRAME_SETS, false,
         [&](api::InternalAPI &v, int n) {
             const tervalo::InputFrameSet frameSet{&entry, 1, static_cast<double>(n), n};
             v.addFrameSet(&frameSet);
         },
         "FrameSet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = std::make_shared<ControlLog>();
        // Has to be set before the first frame, or the early frames would be kept under a
        // different rule.
        log->keep = c.keep;
        test::SessionOptions options;
        options.calibration = test::calibrationText(2, W, H);
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        if (c.frameSetCallback) vio->setFrameSetCallback([](auto) {});
        std::string message;
        // 150 is safely above the capacity of 100, and a non-empty message ends the loop at the
        // first failure. If no pool ran out, the message would stay empty and the comparison below
        // would fail.
        for (int n = 1; n <= 150 && message.empty(); ++n) {
            try {
                c.input(*vio, n);
            } catch (const std::runtime_error &e) {
                message = e.what();
            }
        }
        EXPECT_EQ(message, "Tervalo error: Allocator `" + c.pool + "` reached max capacity: 100.");
    }
}

} // namespace

namespace {

// Stores the shared pointers themselves and not copies of the outputs, so the test can check that
// the publisher and the polling caller were handed the same object.
class CountingPublisher : public odometry::DebugPublisher {
public:
    void publishVioOutput(const std::shared_ptr<const tervalo::VioOutput> &output) override {
        outputs.push_back(output);
    }
    std::vector<std::shared_ptr<const tervalo::VioOutput>> outputs;
};

// Walks one session through the operations beyond the plain inputs: direct recording, the
// frame-set callback, the debug connection and polled outputs. The order of calls fixes the order
// of the recorded lines, and the checks at the end index into that order.
TEST_F(VioInputs, SessionExtensionOperations) {
    const auto log = std::make_shared<ControlLog>();
    const std::string recording = folder("extensions");
    std::vector<unsigned char> pixels(32 * 24, 33);
    const std::unique_ptr<util::Bitmap> image = util::Bitmap::createReference(
        32, 24, ColorFormat::GRAY, pixels.data(), 0);
    // The publisher, the debug API and the list of seen frame sets are declared outside the
    // session's block, so they outlive the session that refers to them.
    CountingPublisher publisher;
    odometry::DebugAPI debugApi;
    debugApi.publisher = &publisher;
    std::vector<std::shared_ptr<const tracker::FrameSet>> seen;
    {
        test::SessionOptions options;
        options.yaml = RAW_VIDEO + "pollVioOutputs: true\n";
        options.recordingFolder = recording;
        options.log = log;
        std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
        // Recorded only, whatever the session does with frames.
        vio->recordFramesWithFocalLength(0.1, 0.0, 300.0, 310.0,
                                         static_cast<int>(ColorFormat::GRAY), nullptr,
                                         image.get(), nullptr);
        const auto internalCheck = [](const std::function<void()> &input) {
            return test::exceptionText<std::runtime_error>(input).rfind("Tervalo error: x:", 0) ==
                   0;
        };
        // A second image without a first one is refused.
        EXPECT_TRUE(internalCheck([&] {
            vio->recordFramesWithFocalLength(0.2, 0.0, 300.0, 310.0, 1, nullptr, nullptr,
                                             image.get());
        }));
        // Here nulls stand where the focal lengths were in the accepted call. Neither refused call
        // leaves a line behind: "note" directly follows the first "frames" line in the recording.
        EXPECT_TRUE(internalCheck([&] {
            vio->recordFrames(0.2, 0.0, nullptr, nullptr, 1, nullptr, image.get(), nullptr);
        }));
        EXPECT_TRUE(log->frameSets.empty());
        vio->recordJson(nlohmann::json{{"note", "kept"}});
        // Lidar is switched off by default.
        vio->addLidar(util::LidarSample());
        // It leaves no line in the recording either, which differs from the inputs in the disabled
        // test: those are recorded even when switched off.
        EXPECT_TRUE(log->lidars.empty());

        vio->setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet> frameSet) {
            seen.push_back(std::move(frameSet));
        });
        // The first two values are the focal lengths; 41.0 is found again in the recorded line
        // below. The -1.0 values take the place of a principal point, the same value that is
        // recorded when none is passed.
        const api::CameraParameters intrinsics{40.0, 41.0, -1.0, -1.0};
        std::vector<unsigned char> rgb(32 * 24 * 3, 20);
        vio->addFrameFromBuffer(0.3, &intrinsics, 32, 24, rgb.data(), ColorFormat::RGB, 4);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]->frameNumber, 4);
        // The callback also makes colour frames keep a colour copy.
        ASSERT_TRUE(seen[0]->frames[0]->colorBitmap);
        EXPECT_EQ(seen[0]->frames[0]->colorBitmap->getChannels(), 3);

        vio->connectDebugAPI(debugApi);
        // The session passes the connection on to the core as well as using it for its own
        // outputs.
        EXPECT_EQ(log->count("connect"), 1u);
        EXPECT_FALSE(vio->hasOutput());
        odometry::Output output;
        output.time = 0.4;
        output.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
        // Queues an output in the fake core. It is not visible to the caller yet: the gyroscope
        // sample that follows makes the session drain the core, and then hasOutput() turns true.
        log->ready.push_back(output);
        vio->addGyro(0.4, {0, 0, 0});
        EXPECT_TRUE(vio->hasOutput());
        const std::shared_ptr<const tervalo::VioOutput> polled = vio->getOutput();
        ASSERT_TRUE(polled);
        EXPECT_EQ(polled->pose.time, 0.4);
        // One output was queued and the first call took it, so the second gets a null pointer and
        // not the old output again.
        EXPECT_FALSE(vio->getOutput());
        ASSERT_EQ(publisher.outputs.size(), 1u);
        // Compares pointers, not contents: polling and publishing share one output object.
        EXPECT_EQ(publisher.outputs[0], polled);
    }
    const std::vector<nlohmann::json> lines = test::readRecordedLines(recording);
    // The last line is the output's JSON form.
    // Camera 0's video is grey: the colour frame's image is refused (dropped),
    // its line is kept.
    EXPECT_EQ(kinds(lines), (std::vector<std::string>{"frames", "note", "droppedFrame", "frames",
                                                      "gyroscope", "acceleration"}));
    const nlohmann::json &recorded = lines[0]["frames"][0]["cameraParameters"];
    EXPECT_EQ(recorded["focalLengthX"], 300.0);
    EXPECT_EQ(recorded["focalLengthY"], 300.0);
    EXPECT_EQ(recorded["principalPointX"], -1.0);
    // Index 3 is the frame from addFrameFromBuffer(): "note" and "droppedFrame" lie between it and
    // the first "frames" line.
    EXPECT_EQ(lines[3]["frames"][0]["cameraParameters"]["focalLengthY"], 41.0);
}

} // namespace

namespace {

// The colour and depth copies of RGB-D input come from different pools. An earlier frame set has
// already made one of them, and the RGB-D call must still make the one it lacks and not take the
// first as a sign that both exist.
TEST_F(VioInputs, RgbdInputAfterAnotherInputMadeTheColourPool) {
    const auto log = std::make_shared<ControlLog>();
    test::SessionOptions options;
    options.calibration = test::calibrationText(2);
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    // Without a callback no colour copies would be kept, and the first call would not create the
    // pool this test depends on.
    vio->setFrameSetCallback([](auto) {});
    std::vector<unsigned char> rgb(32 * 24 * 3, 90);
    // 1500 needs more than one byte, so a depth map copied through an 8-bit bitmap could not give
    // the right value back.
    std::vector<std::uint16_t> depth(32 * 24, 1500);
    tervalo::InputFrameSetEntry entry;
    entry.data = rgb.data();
    entry.width = 32;
    entry.height = 24;
    entry.colorFormat = ColorFormat::RGB;
    const tervalo::InputFrameSet frameSet{&entry, 1, 1.0, 1};
    vio->addFrameSet(&frameSet);  // makes the colour-copy pool only
    vio->addFrameRGBDEqualSize(2.0, 32, 24, rgb.data(),
                               reinterpret_cast<const unsigned char *>(depth.data()),
                               ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 2);
    // The later lines index the second set and its second frame, so both sizes are asserted first.
    ASSERT_EQ(log->frameSets.size(), 2u);
    const tracker::FrameSet &rgbd = *log->frameSets[1];
    ASSERT_EQ(rgbd.frames.size(), 2u);
    // The depth value arrives as the raw 1500; the scale of 0.001 is not multiplied into the
    // pixels.
    EXPECT_EQ(pixelAt(*rgbd.frames[1], 0, 0), 1500);
    EXPECT_TRUE(rgbd.frames[1]->depthFrame);
}

} // namespace
