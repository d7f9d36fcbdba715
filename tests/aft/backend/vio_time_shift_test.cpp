// The AFT VIO's time-shift bookkeeping: the motion records are the rate of a
// static point's camera coordinates, the prior walks from the running
// estimate, a failed adjustment keeps the shift, and the switch turns it off.

#include <cmath>
#include <memory>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "aft/backend/vio_time_shift.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"

namespace {

util::SE3 poseOf(const Eigen::Vector3d &t, const Eigen::Vector3d &axis, double angle) {
    return util::SE3::fromTranslationRotation(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

struct MovingRig {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    util::SE3 camera = poseOf(Eigen::Vector3d(0.03, -0.01, 0.02), Eigen::Vector3d(1, 2, 3), 1.2);
    Eigen::Vector3d omega = Eigen::Vector3d(0.4, -0.9, 0.3);   // body
    Eigen::Vector3d velocity = Eigen::Vector3d(0.7, 0.2, -0.5); // world

    MovingRig() {
        map->addCamera(0).pose = camera;
        slam::KeyFrame &k = map->addKeyFrame(1);
        k.pose = poseOf(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0.3, -1, 0.2), 0.7);
        map->createKeyFrameImuState(1).velocityAndBiases.head<3>() = velocity;
    }
    // A world point's camera coordinates with the body moved for `dt`.
    Eigen::Vector3d cameraPoint(const Eigen::Vector3d &world, double dt) const {
        const slam::KeyFrame &k = map->keyFrame(1, false);
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(omega.norm() * dt, omega.normalized()));
        const util::SE3 body =
            util::SE3::fromTranslationRotation(k.pose.translation() + velocity * dt, k.pose.rotation() * turn);
        return camera * (body.inverse() * world);
    }
};

TEST(AftVioTimeShift, MotionRecordIsTheCameraRateOfAStaticPoint) {
    MovingRig rig;
    odometry::Parameters parameters;
    parameters.odometry.estimateTimeShift = true;
    aft::VioTimeShift shift(parameters);
    ASSERT_TRUE(shift.enabled());
    shift.recordKeyFrame(*rig.map, rig.map->keyFrame(1, false), rig.omega);
    shift.refresh(*rig.map, 10.0);
    ASSERT_TRUE(rig.map->hasKeyFrameMotion(1));
    const slam::KeyFrameMotion &motion = rig.map->keyFrameMotion(1);
    for (const Eigen::Vector3d &world : {Eigen::Vector3d(2, 3, 6), Eigen::Vector3d(-1, 4, 2)}) {
        const double h = 1e-6;
        const Eigen::Vector3d rate = (rig.cameraPoint(world, h) - rig.cameraPoint(world, -h)) / (2.0 * h);
        const Eigen::Vector3d c = rig.cameraPoint(world, 0.0);
        EXPECT_LT((rate - (-motion.angularVelocity.cross(c) - motion.linearVelocity)).norm(), 1e-6);
    }
}

TEST(AftVioTimeShift, PriorWalksFromTheEstimateAndAFailureKeepsIt) {
    MovingRig rig;
    odometry::Parameters parameters;
    parameters.odometry.estimateTimeShift = true;
    parameters.odometry.initialTimeShiftStd = 0.002;
    aft::VioTimeShift shift(parameters);
    shift.recordKeyFrame(*rig.map, rig.map->keyFrame(1, false), rig.omega);

    // The first prior holds the configured deviation (and a short walk).
    shift.refresh(*rig.map, 10.0);
    slam::MapOptimizer::TimeShift &block = *shift.block();
    EXPECT_EQ(block.priorMean, 0.0);
    EXPECT_NEAR(block.priorSigma, 0.002, 2e-5);
    block.value = 0.006;
    shift.adjusted(false);
    EXPECT_EQ(shift.estimate(), 0.006);

    // Later priors: at the estimate, with the walk over the frame interval;
    // the records take the estimate as their known shift.
    shift.refresh(*rig.map, 10.0 + 1.0 / 30.0);
    EXPECT_EQ(block.priorMean, 0.006);
    EXPECT_GT(block.priorSigma, 0.0);
    EXPECT_LT(block.priorSigma, 0.002);
    EXPECT_EQ(rig.map->keyFrameMotion(1).timeShift, 0.006);
    block.value = 0.03;
    shift.adjusted(true);
    EXPECT_EQ(shift.estimate(), 0.006);
    // An absurd value is bounded.
    shift.refresh(*rig.map, 10.1);
    block.value = 1.0;
    shift.adjusted(false);
    EXPECT_LT(shift.estimate(), 0.1);

    parameters.odometry.estimateTimeShift = false;
    aft::VioTimeShift off(parameters);
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(off.block(), nullptr);
    auto other = MovingRig();
    off.recordKeyFrame(*other.map, other.map->keyFrame(1, false), other.omega);
    EXPECT_FALSE(other.map->hasKeyFrameMotion(1));
}

} // namespace
