/*
 * Checks how velocities are derived from pairs of stored positions. Tests record positions through
 * `add`, then ask through `generate`, which passes in an empty Optional, so a value that comes
 * back was made by the generator. The generator keeps its positions and its on/off switch between
 * calls, so the order of calls matters, and a case that needs a clean history creates a new one.
 */
#include <gtest/gtest.h>

#include <memory>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/velocity_generator.hpp"

namespace {

class VelocityGenerator : public ::testing::Test {
protected:
    void SetUp() override { generator = odometry::VelocityGenerator::create(parameters); }

    // y is twice x, so swapped or mixed axes would show in the result.
    void add(double time, double x) {
        generator->addPosition({time, Eigen::Vector3d(x, 2.0 * x, 0.0)});
    }

    Optional<odometry::VelocitySample> generate(double time) {
        Optional<odometry::VelocitySample> velocity;
        generator->generate(time, velocity);
        return velocity;
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::VelocityGenerator> generator;
};

TEST_F(VelocityGenerator, DifferencesPositionsTheIntervalApart) {
    for (int k = 0; k <= 3; ++k) add(k, k);
    const auto velocity = generate(3.4);
    ASSERT_TRUE(velocity.present);
    // From the records at 3 s and 1 s; the newest position's time.
    EXPECT_TRUE(velocity->velocity.isApprox(Eigen::Vector3d(1.0, 2.0, 0.0)));
    EXPECT_EQ(velocity->time, 3.0);
    EXPECT_EQ(velocity->covariance, Eigen::Matrix3d::Identity());
    EXPECT_TRUE(velocity->generated);
}

TEST_F(VelocityGenerator, NoSuitableOlderPosition) {
    add(0.0, 0.0);
    add(10.0, 5.0);
    EXPECT_FALSE(generate(10.0).present); // more than 3 x 2 s older

    generator = odometry::VelocityGenerator::create(parameters);
    add(0.0, 0.0);
    add(1.5, 1.0);
    EXPECT_FALSE(generate(1.5).present); // not 2 s older

    // A repeated time is ignored; a late generate prunes what is too old (7.2 s).
    generator = odometry::VelocityGenerator::create(parameters);
    add(0.0, 0.0);
    add(2.0, 2.0);
    // If this replaced the first record at 2 s, the x velocity would be (100 - 0) / 2 = 50 instead
    // of 1.
    add(2.0, 100.0);
    const auto velocity = generate(2.0);
    ASSERT_TRUE(velocity.present);
    EXPECT_DOUBLE_EQ(velocity->velocity.x(), 1.0);
    // Even the record at 2 s is now 7.3 s old, so no pair is left.
    EXPECT_FALSE(generate(9.3).present);
}

TEST_F(VelocityGenerator, VelocityInputSwitchesItOff) {
    for (int k = 0; k <= 3; ++k) add(k, k);
    Optional<odometry::VelocitySample> input;
    odometry::VelocitySample measured;
    measured.time = 3.0;
    measured.velocity = Eigen::Vector3d(7.0, 0.0, 0.0);
    input = measured;
    generator->generate(3.0, input);
    EXPECT_EQ(input->velocity.x(), 7.0);
    EXPECT_FALSE(input->generated);
    add(4.0, 4.0);
    EXPECT_FALSE(generate(4.0).present);
    // No position is added after this, so those recorded before must have been kept.
    generator->setEnabled(1);
    EXPECT_TRUE(generate(4.0).present);
    generator->setEnabled(0);
    EXPECT_FALSE(generate(4.0).present);
}

} // namespace
