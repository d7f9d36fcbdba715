/*
 * Checks the path of global pose inputs from screening to their consumers. Inputs that are not
 * finite or are too uncertain are dropped and counted, with sparse warnings; the others are
 * converted from WGS coordinates where needed and combined with a fixed transform. The converter
 * and the drop counter are passed by reference and outlive a call, so the first WGS input sets the
 * origin for later ones and the warning count keeps running. The last two tests run a whole
 * Control with fake components and look at what reaches the back end and the barometer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/control.hpp"
#include "odometry/sensors/global_pose_filter.hpp"
#include "tests/odometry/control_fakes.hpp"

using odometry::GlobalPoseDropCounter;

namespace {

// With this as the global pose transform, accepted inputs keep their position, orientation and
// covariance.
const Eigen::Matrix4d GLOBAL_POSE_FILTER_IDENTITY = Eigen::Matrix4d::Identity();

// A pose input whose horizontal covariance block holds `block` in all four entries.
slam::PoseSampleMaybeWgs poseInput(int kind, double block, double time = 1.0) {
    // With a block of 1.0 the uncertainty is sqrt(2), about 1.4, well below the limit of 6; 1000.0
    // gives about 44.7 and is dropped under that limit. No WGS position is set, so the input is
    // local unless the test adds one.
    slam::PoseSampleMaybeWgs pose;
    pose.time = time;
    pose.kind = kind;
    pose.position = Eigen::Vector3d(1.0, 2.0, 3.0);
    pose.positionCovariance = Eigen::Matrix3d::Identity();
    pose.positionCovariance.topLeftCorner<2, 2>().setConstant(block);
    pose.orientationVariance = 0.25;
    return pose;
}

struct Screened {
    std::vector<slam::PoseSample> accepted;
    std::string warnings;
};

// Starts with an empty converter on each call, so no origin is carried between calls, while the
// caller's drop counter does carry over. Warnings are read from stderr; a capture has to be closed
// before the next one starts, so this must not be called inside another capture.
Screened screen(const odometry::Parameters &parameters,
                const std::vector<slam::PoseSampleMaybeWgs> &inputs,
                GlobalPoseDropCounter &drops) {
    Optional<util::GnssConverter> converter;
    Screened result;
    testing::internal::CaptureStderr();
    odometry::filterGlobalPoseInputs(parameters, converter, inputs, result.accepted, drops,
                                     GLOBAL_POSE_FILTER_IDENTITY, nullptr);
    result.warnings = testing::internal::GetCapturedStderr();
    return result;
}

} // namespace

// The uncertainty is the square root of the Frobenius norm of the horizontal covariance block.
// Identity: the norm is sqrt(2), its root about 1.19. All four entries 1000: the norm is sqrt(4 *
// 1000^2) = 2000, its root about 44.7, which is why a limit of 45 lets that input pass and 6 does
// not. A limit of zero or below turns the check off.
TEST(GlobalPoseFilter, UncertaintyGatePerKind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        slam::PoseSampleMaybeWgs input;
        double maxGnss;
        double maxExternal;
        bool accepted;
    };
    using Input = slam::PoseSampleMaybeWgs;
    // Takes the input by value, so each case edits its own copy.
    auto with = [](Input p, auto change) {
        change(p);
        return p;
    };
    // The infinite covariance entry sits at (2, 2), outside the horizontal block, so it is the
    // finiteness check and not the limit that drops that input.
    const std::vector<Case> cases = {
        // Identity block: uncertainty 2^(1/4).
        {"gnss identity", with(poseInput(0, 0.0), [](Input &p) {
             p.positionCovariance.topLeftCorner<2, 2>().setIdentity();
         }), 6.0, 6.0, true},
        // All four entries 1000: sqrt(2000).
        {"gnss large", poseInput(0, 1000.0), 6.0, 6.0, false},
        {"gnss large, limit above", poseInput(0, 1000.0), 45.0, 6.0, true},
        {"gnss large, check off", poseInput(0, 1000.0), 0.0, 6.0, true},
        {"gnss large, negative limit", poseInput(0, 1000.0), -1.0, 6.0, true},
        {"external large, its own limit", poseInput(1, 1000.0), 6.0, 100.0, true},
        {"external large", poseInput(1, 1000.0), 100.0, 6.0, false},
        // Any kind but 0 is an external pose.
        {"kind 2 large", poseInput(2, 1000.0), 100.0, 6.0, false},
        {"kind -1 large, external limit", poseInput(-1, 1000.0), 6.0, 100.0, true},
        // Not finite: dropped whatever the limits.
        {"nan position", with(poseInput(0, 1.0), [&](Input &p) { p.position.x() = nan; }), 0.0,
         0.0, false},
        {"nan orientation", with(poseInput(1, 1.0), [&](Input &p) { p.orientation(2) = nan; }),
         0.0, 0.0, false},
        {"inf covariance",
         with(poseInput(0, 1.0), [&](Input &p) { p.positionCovariance(2, 2) = inf; }), 6.0, 6.0,
         false},
        {"nan wgs", with(poseInput(0, 1.0), [&](Input &p) {
             p.hasWgs = true;
             p.wgs = Eigen::Vector3d(60.0, nan, 0.0);
         }), 6.0, 6.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.maxGnssUncertainty = c.maxGnss;
        parameters.odometry.maxExternalPoseUncertainty = c.maxExternal;
        // A fresh counter per case makes every drop the first one, which is always reported; this
        // is why the warnings are empty exactly when the input is accepted.
        GlobalPoseDropCounter drops;
        const Screened result = screen(parameters, {c.input}, drops);
        // Has to stop the test on a mismatch, because accepted[0] is read below.
        ASSERT_EQ(result.accepted.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(drops.dropped, c.accepted ? 0u : 1u);
        EXPECT_EQ(result.warnings.empty(), c.accepted);
        if (c.accepted) {
            const slam::PoseSample &p = result.accepted[0];
            EXPECT_EQ(p.time, c.input.time);
            EXPECT_EQ(p.position, c.input.position);
            EXPECT_EQ(p.positionCovariance, c.input.positionCovariance);
            EXPECT_EQ(p.orientationVariance, 0.25);
            // The kind is normalized on the way out: -1 goes in as an external pose and comes out
            // as 1.
            EXPECT_EQ(p.kind, c.input.kind == 0 ? 0 : 1);
        }
    }
}

// Both kinds share one counter, and a warning appears when it reaches a power of ten. The text
// names the kind and limit of the input that happened to hit that count, not of the ones dropped
// before it.
TEST(GlobalPoseFilter, DropWarningsAtOneTenHundredAcrossKinds) {
    const odometry::Parameters parameters;
    GlobalPoseDropCounter drops;
    std::vector<slam::PoseSampleMaybeWgs> inputs;
    // Every fifth one is fine; the 10th and 100th drops are external poses.
    for (int i = 0; i < 125; ++i) inputs.push_back(poseInput(i % 2, i % 5 == 4 ? 1.0 : 1000.0));
    // Drops skip i = 4, 9, 14 and so on, so the 1st is i = 0, the 10th i = 11 and the 100th i =
    // 123. Even i are GNSS and odd i external, which gives the kinds in the expected text.
    const Screened result = screen(parameters, inputs, drops);
    EXPECT_EQ(result.accepted.size(), 25u);
    EXPECT_EQ(drops.dropped, 100u);
    EXPECT_EQ(result.warnings,
              "Tervalo WARN: Dropping `GNSS` global pose inputs (count 1). Consider increasing "
              "`maxGnssUncertainty` (current value 6.0).\n"
              "Tervalo WARN: Dropping `EXTERNAL` global pose inputs (count 10). Consider "
              "increasing `maxExternalPoseUncertainty` (current value 6.0).\n"
              "Tervalo WARN: Dropping `EXTERNAL` global pose inputs (count 100). Consider "
              "increasing `maxExternalPoseUncertainty` (current value 6.0).\n");

    // The counter carries over to later calls: the next warning is at 1000.
    const Screened later =
        screen(parameters, std::vector<slam::PoseSampleMaybeWgs>(899, poseInput(0, 1000.0)), drops);
    // 100 earlier drops and 899 new ones make 999, one short of the next warning.
    EXPECT_EQ(later.warnings, "");
    const Screened thousandth = screen(parameters, {poseInput(1, 1000.0)}, drops);
    EXPECT_EQ(thousandth.warnings,
              "Tervalo WARN: Dropping `EXTERNAL` global pose inputs (count 1000). Consider "
              "increasing `maxExternalPoseUncertainty` (current value 6.0).\n");
}

TEST(GlobalPoseFilter, FirstWgsInputFixesTheOriginAtAltitudeZero) {
    // Left empty, so that the first WGS input has to create the converter.
    Optional<util::GnssConverter> converter;
    slam::PoseSampleMaybeWgs first = poseInput(0, 1.0);
    first.hasWgs = true;
    first.wgs = Eigen::Vector3d(60.17, 24.94, 35.0);
    const slam::PoseSample a =
        odometry::convertGlobalPoseInput(converter, GLOBAL_POSE_FILTER_IDENTITY, first, nullptr);
    ASSERT_TRUE(converter.present);
    EXPECT_NEAR(a.position.x(), 0.0, 1e-6);
    EXPECT_NEAR(a.position.y(), 0.0, 1e-6);
    // The origin takes latitude and longitude from the input but altitude 0, so z stays the
    // altitude of 35 m instead of becoming 0.
    EXPECT_NEAR(a.position.z(), 35.0, 1e-6);

    // Later inputs are expressed against the same origin: 0.01 degrees
    // further north is about 1.11 km.
    slam::PoseSampleMaybeWgs second = first;
    second.wgs = Eigen::Vector3d(60.18, 24.94, 0.0);
    const slam::PoseSample b =
        odometry::convertGlobalPoseInput(converter, GLOBAL_POSE_FILTER_IDENTITY, second, nullptr);
    EXPECT_NEAR(b.position.x(), 0.0, 1e-3);
    EXPECT_NEAR(b.position.y(), 1113.0, 3.0);
    // The tolerance is wider here because the ground curves away from a plane touching it at the
    // origin: over 1113 m by about 1113^2 / (2 * 6.37e6) = 0.1 m.
    EXPECT_NEAR(b.position.z(), 0.0, 0.2);

    // A local input is taken as it is.
    const slam::PoseSample c = odometry::convertGlobalPoseInput(
        converter, GLOBAL_POSE_FILTER_IDENTITY, poseInput(0, 1.0), nullptr);
    // The converter is set by now, but an input without a WGS position must not go through it.
    EXPECT_EQ(c.position, Eigen::Vector3d(1.0, 2.0, 3.0));
}

// The result is pose * transform, so the transform's shift is turned by the pose's orientation
// before it is added. The other order would shift along the world axes and swing the position
// around the origin.
TEST(GlobalPoseFilter, GlobalPoseTransformAppliedOnTheRight) {
    // Cosine and sine of 45 degrees, the half angle of a quarter turn, for writing its quaternion
    // directly.
    const double h = std::sqrt(0.5);
    Eigen::Matrix4d rotateAndShift = Eigen::Matrix4d::Identity();
    rotateAndShift.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    rotateAndShift.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, 2.0, 3.0);
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, 0.0, 0.0);

    struct Case {
        const char *name;
        Eigen::Vector4d orientation;
        Eigen::Matrix4d transform;
        Eigen::Vector3d position;
        Eigen::Vector4d expectedOrientation;
        Eigen::Matrix3d covariance;
    };
    const Eigen::Matrix3d diagonal = Eigen::Vector3d(1.0, 4.0, 9.0).asDiagonal();
    // A quarter turn about z exchanges the x and y variances, 1 and 4, and leaves z alone. Only
    // the rotation of the transform does this: the turned pose with a pure shift keeps its
    // covariance.
    const Eigen::Matrix3d swapped = Eigen::Vector3d(4.0, 1.0, 9.0).asDiagonal();
    const Eigen::Vector4d identity(1.0, 0.0, 0.0, 0.0);
    const Eigen::Vector4d quarterTurn(h, 0.0, 0.0, h);
    const std::vector<Case> cases = {
        {"identity transform",
         identity,
         GLOBAL_POSE_FILTER_IDENTITY,
         {10.0, 0.0, 0.0},
         identity,
         diagonal},
        {"rotation and shift", identity, rotateAndShift, {11.0, 2.0, 3.0}, quarterTurn, swapped},
        // The shift is taken in the pose's own frame.
        {"shift of a turned pose", quarterTurn, shift, {10.0, 1.0, 0.0}, quarterTurn, diagonal},
        // Without orientation the transform is not applied.
        {"no orientation",
         Eigen::Vector4d::Zero(),
         rotateAndShift,
         {10.0, 0.0, 0.0},
         Eigen::Vector4d::Zero(),
         diagonal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        slam::PoseSampleMaybeWgs input = poseInput(1, 1.0);
        input.position = Eigen::Vector3d(10.0, 0.0, 0.0);
        input.orientation = c.orientation;
        input.positionCovariance = diagonal;
        Optional<util::GnssConverter> converter;
        const slam::PoseSample p =
            odometry::convertGlobalPoseInput(converter, c.transform, input, nullptr);
        EXPECT_TRUE(p.position.isApprox(c.position, 1e-12)) << p.position.transpose();
        // isApprox compares relative to the smaller norm, which leaves no tolerance when zero is
        // expected, so that case is checked with isZero. The quaternion's sign matters here,
        // unlike in a comparison of rotations.
        EXPECT_TRUE(p.orientation.isApprox(c.expectedOrientation, 1e-12) ||
                    (c.expectedOrientation.isZero() && p.orientation.isZero()))
            << p.orientation.transpose();
        EXPECT_TRUE(p.positionCovariance.isApprox(c.covariance, 1e-12)) << p.positionCovariance;
        EXPECT_EQ(p.kind, 1);
    }
}

// Declares the script and the log ahead of the Control, so they outlive the callbacks and fakes
// that refer to them.
TEST(GlobalPoseFilter, ControlHandsScreenedPosesAndTheOriginToTheBackEnd) {
    odometry::Parameters parameters = test::synchronousParameters();
    test::BackEndScript script;
    test::OutputLog log;
    auto control = odometry::Control::create(parameters, log.callback(), nullptr,
                                             test::fakeComponents(script));
    test::ControlDriver driver(*control);
    driver.frames(1.0, 1);

    slam::PoseSampleMaybeWgs wgs = poseInput(0, 1.0, 1.1);
    wgs.hasWgs = true;
    wgs.wgs = Eigen::Vector3d(60.17, 24.94, 35.0);
    control->addPose(wgs);
    // Too uncertain for the default limit of 6, so only the pose before it may reach the back end.
    control->addPose(poseInput(0, 1000.0, 1.12));
    control->addTrigger(1.2, 9);
    // Capturing starts after both addPose calls, so the warning is expected while the frames are
    // processed: addPose only queues the input, and the screening comes later.
    testing::internal::CaptureStderr();
    driver.frames(1.25, 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Dropping `GNSS`"), std::string::npos);

    // The script holds one list of poses per back end call, many of which can be empty; joining
    // them makes the check independent of the call that carried the pose.
    std::vector<slam::PoseSample> given;
    for (const auto &poses : script.poses) given.insert(given.end(), poses.begin(), poses.end());
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].time, 1.1);
    EXPECT_NEAR(given[0].position.z(), 35.0, 1e-6);
    // The origin reaches the back end from then on, and the trigger answers.
    EXPECT_TRUE(script.converters.back().present);
    // Searched by the tag given to addTrigger, since the log also holds outputs of other origin.
    const auto answerIt = std::find_if(log.outputs.begin(), log.outputs.end(),
                                       [](const odometry::Output &o) { return o.tag == 9; });
    ASSERT_NE(answerIt, log.outputs.end());
    const odometry::Output &answer = *answerIt;
    EXPECT_EQ(answer.time, 1.2);
    ASSERT_TRUE(answer.gnssConverter.present);
    // The output and the back end must agree on the origin, or positions converted back by a user
    // would be shifted.
    EXPECT_EQ(answer.gnssConverter->originEcef(), script.converters.back()->originEcef());

    // A back end that ignores pose inputs receives none.
    script.ignoresPoseInputs = true;
    // The fake reads the script while running, so the flag takes effect on the existing Control.
    // Lists recorded from this index on belong to calls made after the change.
    const std::size_t before = script.poses.size();
    control->addPose(poseInput(0, 1.0, 1.6));
    driver.frames(1.75, 1);
    for (std::size_t i = before; i < script.poses.size(); ++i) {
        EXPECT_TRUE(script.poses[i].empty());
    }
}

// An accepted pose's height serves as altitude reference unless positions are horizontal only.
// With useTakeOffInit on, it is used only once the barometer already has a reference from
// elsewhere, as the last two cases show.
TEST(GlobalPoseFilter, AcceptedPosesGiveTheBarometerAltitudeReferences) {
    struct Case {
        bool horizontalOnly;
        bool waitForReference;
        bool hasReference;
        bool expectReference;
    };
    const std::vector<Case> cases = {
        {false, false, false, true},
        {true, false, false, false},
        {false, true, false, false},
        {false, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
        odometry::Parameters parameters = test::synchronousParameters();
        parameters.odometry.globalPositionHorizontalOnly = c.horizontalOnly;
        parameters.odometry.useTakeOffInit = c.waitForReference;
        test::BackEndScript script;
        test::BarometerLog barometer;
        // Set before the Control is created, so the fake reports it from the first sample on.
        barometer.hasReference = c.hasReference;
        odometry::ControlComponents components = test::fakeComponents(script);
        // Replaces only the barometer factory and keeps the other fakes. The log is captured by
        // reference and is declared before the Control, so it stays valid for the fake's lifetime.
        components.barometer = [&barometer](const odometry::Parameters &, bool) {
            return std::make_unique<test::FakeBarometer>(barometer);
        };
        test::OutputLog log;
        auto control = odometry::Control::create(parameters, log.callback(), nullptr, components);
        test::ControlDriver driver(*control);
        slam::PoseSampleMaybeWgs wgs = poseInput(0, 1.0, 0.95);
        // A vertical variance unlike the other entries, to recognize it in the recorded reference.
        wgs.positionCovariance(2, 2) = 0.5;
        wgs.hasWgs = true;
        wgs.wgs = Eigen::Vector3d(60.17, 24.94, 35.0);
        control->addPose(wgs);
        driver.frames(1.0, 1);

        // The barometer sees each sample that the back end processes, once.
        EXPECT_EQ(barometer.processed, static_cast<int>(script.processInstances.size()));
        ASSERT_EQ(barometer.references.size(), c.expectReference ? 1u : 0u);
        if (c.expectReference) {
            // The entries follow the arguments of addAltitudeReference: altitude, time, variance
            // and a last index, 0 for the reference that may calibrate the pressure. The altitude
            // is the converted z, 35 m above the origin at altitude 0, and the time is the pose's
            // 0.95 s, not the frame's.
            EXPECT_NEAR(barometer.references[0](0), 35.0, 1e-6);
            EXPECT_EQ(barometer.references[0](1), 0.95);
            EXPECT_EQ(barometer.references[0](2), 0.5);
            EXPECT_EQ(barometer.references[0](3), 0.0);
        }
    }
}
