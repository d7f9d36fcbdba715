#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/initial_orientation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "util/inertial_math.hpp"

namespace {

Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Same rotation (q or -q).
bool sameRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return std::abs(std::abs(a.dot(b)) - 1.0) < 1e-9;
}

// Compass heading of the IMU forward axis in the world frame of an orientation.
double forwardHeadingDegrees(const Eigen::Vector4d &q, const Eigen::Vector3d &forward) {
    const Eigen::Vector3d world = rotationOf(q).transpose() * forward;
    return 90.0 - std::atan2(world.y(), world.x()) * 180.0 / M_PI;
}

class InitialOrientation : public ::testing::Test {
protected:
    odometry::Parameters parameters;
};

TEST_F(InitialOrientation, GravityOrientation) {
    const Eigen::Vector4d level = odometry::gravityOrientation(Eigen::Vector3d(0, 0, 9.81));
    EXPECT_TRUE(sameRotation(level, Eigen::Vector4d(1, 0, 0, 0)));
    // Upside down: half a turn about a horizontal axis.
    const Eigen::Vector4d flipped = odometry::gravityOrientation(Eigen::Vector3d(0, 0, -9.81));
    EXPECT_NEAR(flipped(0), 0.0, 1e-9);
    EXPECT_NEAR(flipped(3), 0.0, 1e-9);
    EXPECT_TRUE(
        (rotationOf(flipped) * Eigen::Vector3d::UnitZ()).isApprox(-Eigen::Vector3d::UnitZ()));
    // Tilted: the world vertical maps onto the measured direction, no yaw.
    const Eigen::Vector3d s(1.0, -2.0, 9.0);
    const Eigen::Vector4d tilted = odometry::gravityOrientation(s);
    EXPECT_TRUE((rotationOf(tilted) * Eigen::Vector3d::UnitZ()).isApprox(s.normalized(), 1e-12));
    EXPECT_NEAR(tilted(3), 0.0, 1e-12);
}

TEST_F(InitialOrientation, NoHeadingSource) {
    const Eigen::Vector4d qg = odometry::gravityOrientation(Eigen::Vector3d(0.5, 0, 9.8));
    const odometry::InitialOrientation result =
        odometry::headingFromSources(qg, nullptr, nullptr, parameters);
    EXPECT_FALSE(result.headingKnown);
    EXPECT_EQ(result.orientation, qg);

    // A configured offset is a heading of its own (a NaN one too).
    parameters.odometry.initialHeadingDegrees = 30.0f;
    const auto offset = odometry::headingFromSources(qg, nullptr, nullptr, parameters);
    EXPECT_TRUE(offset.headingKnown);
    EXPECT_TRUE(rotationOf(offset.orientation)
                    .isApprox(rotationOf(qg) *
                                  Eigen::AngleAxisd(30.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ())
                                      .toRotationMatrix(),
                              1e-12));
    parameters.odometry.initialHeadingDegrees = std::nanf("");
    EXPECT_TRUE(odometry::headingFromSources(qg, nullptr, nullptr, parameters).headingKnown);
}

TEST_F(InitialOrientation, HeadingInput) {
    parameters.imuForward = Eigen::Vector3d(1.0, 0.0, 0.0);
    const Eigen::Vector4d level(1, 0, 0, 0);
    odometry::HeadingSample heading;
    heading.heading = 90.0f;
    // East with a level IMU: forward along the world x axis.
    const auto east = odometry::headingFromSources(level, nullptr, &heading, parameters);
    EXPECT_TRUE(east.headingKnown);
    EXPECT_TRUE(sameRotation(east.orientation, level));
    heading.heading = 200.0f;
    const auto tilted =
        odometry::headingFromSources(odometry::gravityOrientation(Eigen::Vector3d(0.3, 0.2, 9.7)),
                                     nullptr, &heading, parameters);
    EXPECT_NEAR(forwardHeadingDegrees(tilted.orientation, parameters.imuForward), 200.0, 1e-9);
    // The offset is added to the heading.
    parameters.odometry.initialHeadingDegrees = 10.0f;
    const auto offset = odometry::headingFromSources(level, nullptr, &heading, parameters);
    EXPECT_NEAR(forwardHeadingDegrees(offset.orientation, parameters.imuForward), 210.0, 1e-5);

    // Without a forward direction the heading input is unusable.
    parameters.imuForward = Eigen::Vector3d::Zero();
    parameters.odometry.initialHeadingDegrees = 0.0f;
    EXPECT_FALSE(odometry::forwardProjection(level, parameters).valid);
    EXPECT_FALSE(odometry::headingFromSources(level, nullptr, &heading, parameters).headingKnown);
    // A forward axis pointing up carries no heading either.
    parameters.imuForward = Eigen::Vector3d(0.05, 0.0, 1.0);
    EXPECT_FALSE(odometry::forwardProjection(level, parameters).valid);
}

TEST_F(InitialOrientation, Magnetometer) {
    // The IMU is yawed by 0.7 rad; the field points to magnetic north, which
    // lies 10 degrees east of true north.
    const double yaw = 0.7;
    const Eigen::Vector4d truth =
        wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
    const double northYaw = util::headingToEnuYaw(10.0);
    const Eigen::Vector3d worldField(std::cos(northYaw) * 20.0, std::sin(northYaw) * 20.0, -40.0);
    odometry::MagnetometerReading reading;
    reading.field = rotationOf(truth) * worldField;
    reading.declinationDegrees = 10.0;
    const Eigen::Vector4d level(1, 0, 0, 0);
    const auto result = odometry::headingFromSources(level, &reading, nullptr, parameters);
    EXPECT_TRUE(result.headingKnown);
    EXPECT_TRUE(sameRotation(result.orientation, truth));

    // It wins over a heading input, and a three-value bias is subtracted.
    parameters.imuForward = Eigen::Vector3d(1.0, 0.0, 0.0);
    odometry::HeadingSample heading;
    heading.heading = 0.0f;
    parameters.odometry.initialBma = {5.0, -3.0, 1.0};
    reading.field += Eigen::Vector3d(5.0, -3.0, 1.0);
    const auto both = odometry::headingFromSources(level, &reading, &heading, parameters);
    EXPECT_TRUE(sameRotation(both.orientation, truth));
    // Without a forward direction the magnetometer still applies.
    parameters.imuForward = Eigen::Vector3d::Zero();
    EXPECT_TRUE(odometry::headingFromSources(level, &reading, &heading, parameters).headingKnown);
}

} // namespace
