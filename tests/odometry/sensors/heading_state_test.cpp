#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sensors/synced_sample.hpp"

namespace {

using HeadingOutput = odometry::HeadingState::Output;

constexpr double BASE_VARIANCE = 1e-8;
const Eigen::Vector4d HEADING_STATE_IDENTITY(1.0, 0.0, 0.0, 0.0);

Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// R(q) of the filter: maps world vectors into the IMU frame.
Eigen::Matrix3d worldToImu(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
}

// The compass heading of the horizontal part of a world direction.
double compassHeading(const Eigen::Vector3d &direction) {
    return 90.0 - std::atan2(direction.y(), direction.x()) * 180.0 / M_PI;
}

class HeadingState : public testing::Test {
protected:
    HeadingState() {
        // The IMU x axis points forward; with the identity orientation it
        // points east, compass heading 90.
        parameters.imuForward = Eigen::Vector3d::UnitX();
        parameters.odometry.headingUpdateVariance = BASE_VARIANCE;
        state = odometry::HeadingState::create(parameters);
    }

    HeadingOutput process(double time, float heading, const Eigen::Vector4d &q = HEADING_STATE_IDENTITY) {
        return state->process(odometry::HeadingSample{time, heading}, q);
    }

    static void expectInvalid(const HeadingOutput &out) {
        EXPECT_FALSE(out.valid);
        EXPECT_EQ(out.time, 0.0);
        EXPECT_EQ(out.heading, 0.0f);
        EXPECT_EQ(out.variance, 0.0);
        EXPECT_FALSE(out.reset);
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::HeadingState> state;
};

TEST_F(HeadingState, AcceptedHeadingCarriesRateAwareVariance) {
    const HeadingOutput first = process(10.0, 90.0f);
    EXPECT_TRUE(first.valid);
    EXPECT_FALSE(first.reset);
    EXPECT_EQ(first.time, 10.0);
    EXPECT_EQ(first.heading, 90.0f);
    EXPECT_DOUBLE_EQ(first.variance, BASE_VARIANCE);
    EXPECT_DOUBLE_EQ(process(10.25, 95.0f).variance, BASE_VARIANCE * 4.0);
    EXPECT_DOUBLE_EQ(process(11.25, 85.0f).variance, BASE_VARIANCE);
}

TEST_F(HeadingState, GateAtSeventyFiveDegrees) {
    // Forward points east (90); headings beyond 75 degrees from it are dropped.
    struct Case {
        float heading;
        bool valid;
    };
    const std::vector<Case> cases = {
        {165.0f - 0.01f, true}, {165.0f + 0.01f, false}, {15.0f + 0.01f, true},
        {15.0f - 0.01f, false}, {-90.0f, false},         {450.0f, true},
    };
    double time = 0.0;
    for (const Case &c : cases) {
        EXPECT_EQ(process(time += 2.0, c.heading).valid, c.valid) << c.heading;
    }
}

TEST_F(HeadingState, NoHorizontalForwardDirectionGivesNoMeasurement) {
    // Forward pointing straight up in the world.
    const Eigen::Vector4d pitchedUp =
        wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitY())));
    ASSERT_GT((worldToImu(pitchedUp).transpose() * Eigen::Vector3d::UnitX()).z(), 0.999);
    for (int i = 0; i < 12; ++i) expectInvalid(process(i, 90.0f, pitchedUp));
    // Those did not count as rejections: nine outliers are still dropped.
    for (int i = 0; i < 9; ++i) expectInvalid(process(20.0 + i, -90.0f));

    parameters.imuForward.setZero();
    auto noForward = odometry::HeadingState::create(parameters);
    for (int i = 0; i < 12; ++i) {
        expectInvalid(noForward->process(odometry::HeadingSample{double(i), 90.0f}, HEADING_STATE_IDENTITY));
    }
}

TEST_F(HeadingState, TenthConsecutiveRejectionForcesReset) {
    // A tilted orientation facing roughly north-east.
    const Eigen::Vector4d q = wxyz(Eigen::Quaterniond(
        Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()) *
        Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ())));
    const Eigen::Vector3d forward = worldToImu(q).transpose() * parameters.imuForward;
    const float opposite = static_cast<float>(compassHeading(forward) + 180.0);

    // An accepted heading in between restarts the count.
    for (int i = 0; i < 5; ++i) expectInvalid(process(i, opposite, q));
    EXPECT_TRUE(process(5.0, static_cast<float>(compassHeading(forward)), q).valid);
    for (int i = 0; i < 9; ++i) expectInvalid(process(10.0 + i, opposite, q));

    const HeadingOutput tenth = process(19.0, opposite, q);
    ASSERT_TRUE(tenth.valid);
    EXPECT_TRUE(tenth.reset);
    EXPECT_EQ(tenth.heading, opposite);
    EXPECT_DOUBLE_EQ(tenth.variance, BASE_VARIANCE);
    EXPECT_NEAR(tenth.resetOrientation.norm(), 1.0, 1e-12);

    // The reset orientation points forward along the heading and keeps the
    // tilt: the world's vertical seen from the IMU is unchanged.
    const Eigen::Matrix3d reset = worldToImu(tenth.resetOrientation);
    const Eigen::Vector3d newForward = reset.transpose() * parameters.imuForward;
    EXPECT_NEAR(std::remainder(compassHeading(newForward) - opposite, 360.0), 0.0, 1e-9);
    EXPECT_LT((reset * Eigen::Vector3d::UnitZ() - worldToImu(q) * Eigen::Vector3d::UnitZ()).norm(),
              1e-12);

    // The count starts again after the reset.
    const HeadingOutput after = process(20.0, opposite, q);
    expectInvalid(after);
    EXPECT_FALSE(process(21.0, opposite, tenth.resetOrientation).reset);
}

} // namespace
