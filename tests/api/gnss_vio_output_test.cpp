/*
 * Fills a global output from a local VIO output and checks the copied values and the angles and
 * camera poses derived from them. Fixture pairs the two objects, and its fill() sets the
 * orientation before handing both to fillGnssVioOutput. The getters work from what that call
 * stored, so a test sets up velocity, cameras and pose first, then fills, then asks. One converter
 * serves the whole file and ties local east-north-up positions to latitude and longitude.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include <Eigen/Core>

#include "api/gnss_vio_output_impl.hpp"
#include "api/output.hpp"
#include "tervalo/camera.hpp"
#include "tervalo/gnss_vio_output.hpp"
#include "util/gnss_converter.hpp"

namespace {

constexpr double DEG = M_PI / 180.0;

// Public (local-to-world) rotation by `degrees` about a unit axis.
tervalo::Quaternion rotation(double degrees, double ax, double ay, double az) {
    // The axis is not normalised here, so callers must pass a unit vector. The order is x, y, z,
    // w: 180 degrees about x gives (1, 0, 0, 0) up to rounding.
    const double s = std::sin(degrees * DEG / 2);
    return {ax * s, ay * s, az * s, std::cos(degrees * DEG / 2)};
}

// The odometry's world-to-IMU form (w, x, y, z) of a public orientation.
Eigen::Vector4d coreForm(const tervalo::Quaternion &q) { return {q.w, -q.x, -q.y, -q.z}; }

// a and b name the same angle.
void expectSameAngle(double a, double b) {
    // remainder brings the difference into [-180, 180], so 180 and -180, or 0 and a value just
    // under 360, count as equal.
    const double difference = std::remainder(a - b, 360.0);
    EXPECT_NEAR(difference, 0, 1e-9) << a << " vs " << b;
}

// Both projections report failure and the matrices are value-initialised; the tests only compare
// pointers to these cameras.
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

tervalo::Matrix4d translation(double x, double y, double z) {
    // The inner braces are rows, which puts the offset in the last column.
    return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}};
}

const util::GnssConverter CONVERTER(Eigen::Vector3d(60.17, 24.94, 20.0));

struct Fixture {
    api::InternalAPI::Output vio;
    std::unique_ptr<tervalo::GnssVioOutput> global = api::createGnssVioOutput();

    // Fills the global output from `vio` with the given public orientation.
    void fill(const tervalo::Quaternion &orientation, const Eigen::Vector3d &forward,
              int status = 1) {
        vio.pose.orientation = orientation;
        // The orientation is passed twice, in public form inside vio and in world-to-IMU form as
        // an argument. Both come from one value here so that they cannot disagree.
        api::fillGnssVioOutput(*global, vio, CONVERTER, status, coreForm(orientation), forward);
    }
};

TEST(GnssVioOutput, FillCopiesThePoseIntoGlobalCoordinates) {
    Fixture f;
    f.vio.pose = {12.5, {100, -50, 3}, rotation(30, 0, 0, 1)};
    f.vio.velocity = {1, 2, 3};
    f.vio.angularVelocity = {0.1, 0.2, 0.3};
    f.vio.positionCovariance = {{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}};
    f.vio.velocityCovariance = {{{4, 0, 0}, {0, 5, 0}, {0, 0, 6}}};
    api::fillGnssVioOutput(*f.global, f.vio, CONVERTER, 2, coreForm(f.vio.pose.orientation),
                           Eigen::Vector3d::UnitX());
    const Eigen::Vector3d wgs = CONVERTER.enuToWgs(Eigen::Vector3d(100, -50, 3));
    EXPECT_DOUBLE_EQ(f.global->coordinates.latitude, wgs.x());
    EXPECT_DOUBLE_EQ(f.global->coordinates.longitude, wgs.y());
    EXPECT_DOUBLE_EQ(f.global->coordinates.altitude, wgs.z());
    // Time and position are equal on both sides, so the comparison depends on orientation alone.
    EXPECT_TRUE(tervalo::Pose({0, {}, f.global->orientation})
                    .isApprox({0, {}, f.vio.pose.orientation}));
    EXPECT_EQ(f.global->velocity.z, 3);
    EXPECT_EQ(f.global->angularVelocity.y, 0.2);
    EXPECT_EQ(f.global->enuPositionCovariance[1][1], 2);
    EXPECT_EQ(f.global->velocityCovariance[2][2], 6);
    EXPECT_EQ(f.global->status, tervalo::GnssVioOutputStatus::VPS);
}

TEST(GnssVioOutput, Course) {
    // Course runs clockwise from north: (-1, -1) has atan2(east, north) = -135, which wraps to
    // 225. At 1e-5 eastwards the speed is too low for a direction, so 0 is expected instead of 90,
    // as for purely vertical motion.
    const struct {
        tervalo::Vector3d velocity;
        double course;
    } cases[] = {
        {{0, 1, 0}, 0}, {{1, 0, 0}, 90}, {{-1, -1, 0}, 225}, {{0, -2, 5}, 180},
        {{-1, 0, 0}, 270}, {{1e-5, 0, 0}, 0}, {{0, 0, 3}, 0},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.vio.velocity = c.velocity;
        f.fill(rotation(0, 0, 0, 1), Eigen::Vector3d::UnitX());
        const double course = f.global->getCourse();
        EXPECT_NEAR(course, c.course, 1e-9) << c.velocity.x << "," << c.velocity.y;
        EXPECT_GE(course, 0);
        EXPECT_LT(course, 360);
    }
}

TEST(GnssVioOutput, HeadingAndPitchOfTheForwardAxis) {
    // With x as forward axis, turning by 30 degrees about up leaves it 30 degrees north of east,
    // so the heading is 90 - 30 = 60. A positive turn about y dips the axis, hence pitch -10 for
    // 10 degrees. Straight up has no horizontal part and the table expects heading 0.
    const struct {
        tervalo::Quaternion orientation;
        double heading;
        double pitch;
    } cases[] = {
        {rotation(30, 0, 0, 1), 60, 0},
        {rotation(90, 0, 0, 1), 0, 0},
        {rotation(-90, 0, 0, 1), 180, 0},
        {rotation(180, 0, 0, 1), 270, 0},
        {rotation(10, 0, 1, 0), 90, -10},
        {rotation(-90, 0, 1, 0), 0, 90},  // forward axis straight up
    };
    for (const auto &c : cases) {
        Fixture f;
        f.fill(c.orientation, Eigen::Vector3d::UnitX());
        SCOPED_TRACE(c.heading);
        expectSameAngle(f.global->getHeading(), c.heading);
        EXPECT_NEAR(f.global->getPitch(), c.pitch, 1e-9);
    }
    // Without a forward direction neither angle exists.
    Fixture f;
    // The vector is about 1.4e-13 long but not exactly zero, so this also covers the tolerance.
    // The result -1 marks a missing angle.
    f.fill(rotation(30, 0, 0, 1), Eigen::Vector3d(1e-13, 0, -1e-13));
    EXPECT_EQ(f.global->getHeading(), -1);
    EXPECT_EQ(f.global->getPitch(), -1);
}

TEST(GnssVioOutput, Roll) {
    // For turns about the forward axis the expected roll is the angle minus 180: 10 gives -170,
    // and -20 gives -200, which is the same as 160.
    const struct {
        tervalo::Quaternion orientation;
        double roll;
    } cases[] = {
        {rotation(0, 1, 0, 0), -180},
        {rotation(10, 1, 0, 0), -170},
        {rotation(-20, 1, 0, 0), 160},
        {rotation(90, 1, 0, 0), -90},
        {rotation(-90, 0, 1, 0), 0},  // x axis straight up
    };
    for (const auto &c : cases) {
        Fixture f;
        f.fill(c.orientation, Eigen::Vector3d::UnitX());
        SCOPED_TRACE(c.roll);
        expectSameAngle(f.global->getRoll(), c.roll);
    }
}

TEST(GnssVioOutput, EnuCameraPoses) {
    Fixture f;
    auto first = std::make_shared<FixedCamera>();
    auto second = std::make_shared<FixedCamera>();
    f.vio.pose = {4.0, {10, 20, 30}, {}};
    f.vio.velocity = {1, 0, 0};
    f.vio.angularVelocity = {0, 0, 1};
    f.vio.cameras = {first, second};
    f.vio.cameraToOutput = {translation(0, 0, 0), translation(0, 2, 0)};
    // Cameras must be in place before this call, since the global output takes them over while
    // being filled.
    f.fill(rotation(90, 0, 0, 1), Eigen::Vector3d::UnitX());
    // Using the device's own coordinates as the ENU origin puts the device at zero, so camera
    // positions below are plain lever arms.
    const tervalo::WgsCoordinates here = f.global->coordinates;

    tervalo::CameraPose device = f.global->getEnuCameraPose(0, here);
    EXPECT_EQ(device.camera, first);
    EXPECT_DOUBLE_EQ(device.pose.time, 4.0);
    EXPECT_NEAR(device.pose.position.x, 0, 1e-6);
    EXPECT_NEAR(device.pose.position.y, 0, 1e-6);
    EXPECT_NEAR(device.pose.position.z, 0, 1e-6);

    // 2 m along the device's y axis is 2 m west once the device has turned 90 degrees.
    tervalo::CameraPose camera = f.global->getEnuCameraPose(1, here);
    EXPECT_EQ(camera.camera, second);
    EXPECT_NEAR(camera.pose.position.x, -2, 1e-6);
    EXPECT_NEAR(camera.pose.position.y, 0, 1e-6);
    // Turning about up moves a camera 2 m west southwards at 2 m/s.
    EXPECT_NEAR(camera.velocity.x, 1, 1e-6);
    // The lever arm adds (0, 0, 1) x (-2, 0, 0) = (0, -2, 0) to the device velocity (1, 0, 0).
    EXPECT_NEAR(camera.velocity.y, -2, 1e-6);

    // Index 2 equals the number of cameras and is the first one out of range.
    EXPECT_THROW(f.global->getEnuCameraPose(2, here), std::out_of_range);
    EXPECT_THROW(f.global->getEnuCameraPose(-1, here), std::out_of_range);

    // The VIO output's pooled object is rewritten for a later output; the
    // global output keeps the cameras it was made with.
    f.vio.cameras = {std::make_shared<FixedCamera>()};
    // With one camera left in vio, index 1 would no longer exist there, so the lookup below
    // succeeds only from the global output's own copy.
    f.vio.cameraToOutput = {translation(5, 5, 5)};
    camera = f.global->getEnuCameraPose(1, here);
    EXPECT_EQ(camera.camera, second);
    EXPECT_NEAR(camera.pose.position.x, -2, 1e-6);

    // An object that was never filled has the device pose and no camera.
    std::unique_ptr<tervalo::GnssVioOutput> fresh = api::createGnssVioOutput();
    fresh->coordinates = here;
    // Index 3 does not throw on an unfilled object, unlike on the filled one above.
    const tervalo::CameraPose bare = fresh->getEnuCameraPose(3, here);
    EXPECT_EQ(bare.camera, nullptr);
    EXPECT_NEAR(bare.pose.position.x, 0, 1e-6);
}

} // namespace
