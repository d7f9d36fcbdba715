/*
 * Checks the JSON text and the camera poses that a public output produces, on outputs filled by
 * hand without a running session. The tests start from one common output, change its fields and
 * ask again, so they rely on the result being computed from the current fields at each call. The
 * text joins fixed members with an optional global pose and an optional extras object, and the
 * fixed members win over extras of the same name. Camera poses combine the output's pose and
 * velocities with two parallel lists, the cameras and their transforms to the output frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "api/gnss_vio_output_impl.hpp"
#include "api/output.hpp"
#include "tervalo/camera.hpp"
#include "tervalo/vio_output.hpp"
#include "tests/support/exception_text.hpp"

namespace {

// JSON has no number for NaN or infinity, so both must be written as null.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// One output with values that exercise the number forms.
std::shared_ptr<api::InternalAPI::Output> makeOutput() {
    // Whole numbers must come out with a decimal part, such as 1.0, and very small ones in
    // exponent form.
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->status = tervalo::TrackingStatus::TRACKING;
    output->pose.time = 1.5;
    output->pose.position = {1, 2, 3};
    output->pose.orientation = {0, 0, 0, 1};
    output->velocity = {0.5, -0.25, 0};
    output->angularVelocity = {0, 0, 1e-05};
    output->acceleration = {0, 0, 9.81};
    output->positionCovariance = {{{0.01, 0, 0}, {0, 0.01, 0}, {0, 0, 0.04}}};
    // Puts NaN at [0][0] and infinity at [2][1], which become null, next to a large but finite
    // 1e+20, which must stay a number.
    output->velocityCovariance = {{{NaN, 0.001, 0}, {0.001, 0.002, 0}, {0, INF, 1e+20}}};
    output->tag = 7;
    // Filled on purpose although PUBLIC_MEMBERS has no trail: the field alone must not add a
    // poseTrail member. The same holds for the tag of 7.
    output->poseTrail.push_back(output->pose);
    return output;
}

// The nine members every output has, in their sorted order.
const std::string PUBLIC_MEMBERS =
    R"("acceleration":{"x":0.0,"y":0.0,"z":9.81},)"
    R"("angularVelocity":{"x":0.0,"y":0.0,"z":1e-05},)"
    R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
    R"("position":{"x":1.0,"y":2.0,"z":3.0},)"
    R"("positionCovariance":[[0.01,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,0.04]],)"
    R"("status":"TRACKING","time":1.5,)"
    R"("velocity":{"x":0.5,"y":-0.25,"z":0.0},)"
    R"("velocityCovariance":[[null,0.001,0.0],[0.001,0.002,0.0],[0.0,null,1e+20]])";

TEST(VioOutputJson, OutputWithoutExtrasIsOneLineOfTheNinePublicMembers) {
    // The exact comparison fixes member order, number form and the absence of spaces and line
    // breaks all at once.
    EXPECT_EQ(makeOutput()->asJson(), "{" + PUBLIC_MEMBERS + "}");
}

TEST(VioOutputJson, StatusNames) {
    const std::pair<tervalo::TrackingStatus, std::string> cases[] = {
        {tervalo::TrackingStatus::INIT, R"("status":"INIT")"},
        {tervalo::TrackingStatus::TRACKING, R"("status":"TRACKING")"},
        {tervalo::TrackingStatus::LOST_TRACKING, R"("status":"LOST_TRACKING")"},
    };
    auto output = makeOutput();
    for (const auto &[status, member] : cases) {
        output->status = status;
        EXPECT_NE(output->asJson().find(member), std::string::npos) << member;
    }
    // A value outside the named states must throw, so that no text with an unknown status gets
    // out.
    output->status = static_cast<tervalo::TrackingStatus>(3);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { output->asJson(); }), "Tervalo error: invalid tracking status");
}

TEST(VioOutputJson, GlobalPoseObject) {
    auto output = makeOutput();
    std::shared_ptr<tervalo::GnssVioOutput> global = api::createGnssVioOutput();
    // Filled in the order latitude, longitude, altitude, while the text sorts the names and so
    // starts with altitude.
    global->coordinates = {60.1, 24.9, 15.5};
    // Public quaternions are filled as x, y, z, w, so this is z = 0.6 and w = 0.8, unlike the
    // core's order with w first.
    global->orientation = {0, 0, 0.6, 0.8};
    global->velocity = {1, -2, 0.125};
    global->angularVelocity = {9, 9, 9};  // not part of the JSON form
    global->enuPositionCovariance = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    // The null rule for NaN has to hold inside the nested object too.
    global->velocityCovariance = {{{0.5, 0, 0}, {0, 0.5, 0}, {0, 0, NaN}}};
    global->status = tervalo::GnssVioOutputStatus::GNSS;
    output->globalPose = global;
    EXPECT_EQ(output->asJson(),
              R"({"acceleration":{"x":0.0,"y":0.0,"z":9.81},)"
              R"("angularVelocity":{"x":0.0,"y":0.0,"z":1e-05},)"
              R"("globalPose":{"coordinates":{"altitude":15.5,"latitude":60.1,"longitude":24.9},)"
              R"("enuPositionCovariance":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,9.0]],)"
              R"("orientation":{"w":0.8,"x":0.0,"y":0.0,"z":0.6},)"
              R"("status":"GNSS",)"
              R"("velocity":{"x":1.0,"y":-2.0,"z":0.125},)"
              R"("velocityCovariance":[[0.5,0.0,0.0],[0.0,0.5,0.0],[0.0,0.0,null]]},)"
              R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
              R"("position":{"x":1.0,"y":2.0,"z":3.0},)"
              R"("positionCovariance":[[0.01,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,0.04]],)"
              R"("status":"TRACKING","time":1.5,)"
              R"("velocity":{"x":0.5,"y":-0.25,"z":0.0},)"
              R"("velocityCovariance":[[null,0.001,0.0],[0.001,0.002,0.0],[0.0,null,1e+20]]})");

    const std::pair<tervalo::GnssVioOutputStatus, std::string> cases[] = {
        {tervalo::GnssVioOutputStatus::VIO, R"("status":"VIO")"},
        {tervalo::GnssVioOutputStatus::VPS, R"("status":"VPS")"},
    };
    for (const auto &[status, member] : cases) {
        // global and output->globalPose refer to the same object, so the change shows in the next
        // text without assigning it again.
        global->status = status;
        EXPECT_NE(output->asJson().find(member), std::string::npos) << member;
    }
    // The nested status is checked like the outer one but has its own message, which tells the two
    // failures apart.
    global->status = static_cast<tervalo::GnssVioOutputStatus>(-1);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { output->asJson(); }),
              "Tervalo error: invalid GnssVioOutputStatus status");
}

TEST(VioOutputJson, ExtrasAreMergedAndPublicMembersWin) {
    auto output = makeOutput();
    // time and positionCovariance clash with fixed members and carry wrong values, so the result
    // shows which side wins: 1.5 and the matrix remain. The other names are new and must be sorted
    // in among the fixed ones, for example poseTrail before position. The accented letter must
    // pass through unescaped.
    output->extrasJson =
        R"({"time":"stale","positionCovariance":null,"stationaryImu":true,)"
        R"("stationaryVisual":false,"focalLength":400.5,"poseTrail":[],"note":"Café"})";
    const std::string json = output->asJson();
    EXPECT_EQ(json,
              R"({"acceleration":{"x":0.0,"y":0.0,"z":9.81},)"
              R"("angularVelocity":{"x":0.0,"y":0.0,"z":1e-05},)"
              R"("focalLength":400.5,"note":"Café",)"
              R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
              R"("poseTrail":[],)"
              R"("position":{"x":1.0,"y":2.0,"z":3.0},)"
              R"("positionCovariance":[[0.01,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,0.04]],)"
              R"("stationaryImu":true,"stationaryVisual":false,)"
              R"("status":"TRACKING","time":1.5,)"
              R"("velocity":{"x":0.5,"y":-0.25,"z":0.0},)"
              R"("velocityCovariance":[[null,0.001,0.0],[0.001,0.002,0.0],[0.0,null,1e+20]]})");
    // The closing quote is part of the search, so stationaryImu and stationaryVisual do not match.
    EXPECT_EQ(json.find(R"("stationary")"), std::string::npos);
    EXPECT_EQ(json.find('\n'), std::string::npos);

    // Valid JSON but not an object, so there is nothing to merge by name. This gives a type error,
    // while the texts below fail in parsing.
    output->extrasJson = "[1]";
    EXPECT_THROW(output->asJson(), nlohmann::json::type_error);
    // The closing brace is missing.
    output->extrasJson = "{\"a\":1";
    EXPECT_THROW(output->asJson(), nlohmann::json::parse_error);
    // Comments are not part of JSON, and the parser is expected to refuse them.
    output->extrasJson = "{\"a\":1 /* comment */}";
    EXPECT_THROW(output->asJson(), nlohmann::json::parse_error);
    // The byte 0xff cannot occur in UTF-8, so a string holding it is refused.
    output->extrasJson = "{\"a\":\"\xff\"}";
    EXPECT_THROW(output->asJson(), nlohmann::json::parse_error);
}

TEST(VioOutputJson, BaseClassGivesAnEmptyText) {
    // Overrides getCameraPose alone, so the call below reaches the base class's asJson.
    struct Bare : tervalo::VioOutput {
        tervalo::CameraPose getCameraPose(int) const override { return {}; }
    };
    EXPECT_EQ(Bare().asJson(), "");
}

// Stands in for a camera where only its identity matters: the tests compare pointers, so its
// projections just report failure and its matrices are zero.
class FixedCamera : public tervalo::Camera {
public:
    bool pixelToRay(const tervalo::PixelCoordinates &, tervalo::Vector3d &) const override {
        return false;
    }
    bool rayToPixel(const tervalo::Vector3d &, tervalo::PixelCoordinates &) const override {
        return false;
    }
    tervalo::Matrix3d getIntrinsicMatrix() const override { return {}; }
    tervalo::Matrix4d getProjectionMatrixOpenGL(double, double) const override { return {}; }
};

// Matrices are lists of rows, so the offset sits in the last column and the rotation part is the
// identity.
tervalo::Matrix4d translation(double x, double y, double z) {
    return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}};
}

TEST(VioOutputCameraPose, CameraPosesFollowTheOutputPoseAndRotation) {
    auto output = makeOutput();
    // Device turned 90 degrees about z.
    output->pose.orientation = {0, 0, std::sqrt(0.5), std::sqrt(0.5)};
    output->velocity = {0.5, 0, 0};
    output->angularVelocity = {0, 0, 0};
    auto first = std::make_shared<FixedCamera>();
    auto second = std::make_shared<FixedCamera>();
    output->cameras = {first, second};
    // Entry i belongs to cameras[i]; the second camera sits 1 m along the device's x axis.
    output->cameraToOutput = {translation(0, 0, 0), translation(1, 0, 0)};

    tervalo::CameraPose pose = output->getCameraPose(1);
    EXPECT_EQ(pose.camera, second);
    EXPECT_DOUBLE_EQ(pose.pose.time, 1.5);
    // 1 m along the device's x axis is 1 m along the world's y axis.
    EXPECT_NEAR(pose.pose.position.x, 1, 1e-12);
    // The turn carries the offset (1, 0, 0) to (0, 1, 0), so the position is (1, 2, 3) + (0, 1, 0)
    // = (1, 3, 3).
    EXPECT_NEAR(pose.pose.position.y, 3, 1e-12);
    EXPECT_NEAR(pose.pose.position.z, 3, 1e-12);
    // The transform has no rotation of its own, so the camera keeps the device's orientation.
    EXPECT_TRUE(pose.pose.isApprox({1.5, {1, 3, 3}, output->pose.orientation}, 1e-12));
    // At rest the camera moves with the device.
    EXPECT_NEAR(pose.velocity.x, 0.5, 1e-12);
    EXPECT_NEAR(pose.velocity.y, 0, 1e-12);

    output->pose.orientation = {0, 0, 0, 1};
    // Turning about z at 1 rad/s with the camera at r = (1, 0, 0) adds w x r = (0, 1, 0), so the
    // velocity becomes (0.5, 1, 0).
    output->angularVelocity = {0, 0, 1};
    pose = output->getCameraPose(1);
    EXPECT_NEAR(pose.velocity.x, 0.5, 1e-12);
    EXPECT_NEAR(pose.velocity.y, 1, 1e-12);
    EXPECT_NEAR(pose.velocity.z, 0, 1e-12);
    EXPECT_EQ(output->getCameraPose(0).camera, first);

    EXPECT_THROW(output->getCameraPose(2), std::out_of_range);
    // A negative index must give the same exception as one past the end.
    EXPECT_THROW(output->getCameraPose(-1), std::out_of_range);
    // A camera without its matrix is out of range as well.
    output->cameraToOutput.pop_back();
    // Two cameras but one matrix are left, so the index has to be checked against both lists.
    EXPECT_THROW(output->getCameraPose(1), std::out_of_range);
}

} // namespace
