// Outputs of a session whose camera is shifted in time against the IMU: the
// synchroniser hands each frame set to the IMU sample at its stamp less the
// shift, so the trail pose of a frame is the filter's pose at that IMU time
// while the trail entry carries the frame's stamp. Rates and trigger outputs
// (on the IMU clock) must use the IMU times, not the stamps.

#include <gtest/gtest.h>

#include <memory>

#include <Eigen/Core>

#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/output.hpp"
#include "tests/odometry/session_fixtures.hpp"

namespace {

using odometry::Output;
using test::SessionHarness;

// Frames are stamped this long after the IMU sample that took them.
constexpr double SHIFT = 0.02;

// 30 IMU samples with a frame set on every fifth (every 0.05 s), stamped
// SHIFT late, with the given gyroscope reading and x acceleration.
void runShifted(SessionHarness &h, const Eigen::Vector3d &gyroscope, double accelerationX) {
    h.initialize();
    for (int i = 0; i < 30; ++i) {
        odometry::SyncedSample sample = h.imuSample(h.time);
        sample.imu.gyroscope = gyroscope;
        sample.imu.accelerometer.x() = accelerationX;
        if (i % 5 == 4) {
            sample.frameSet = h.frameSet(h.time);
            sample.frameSet->inputTime = h.time + SHIFT;
        }
        h.process(sample);
        h.time += SessionHarness::IMU_STEP;
    }
}

TEST(TimeShiftOutput, TrailKeepsTheStampsAndTheRateUsesTheImuTimes) {
    SessionHarness h(test::sessionParameters());
    const double rate = 0.4;
    runShifted(h, Eigen::Vector3d(0.0, 0.0, rate), 0.0);
    double now = 0.0;
    ASSERT_TRUE(h.session->filter().getTime(now));
    Output output;
    h.session->buildOutput(now, output, false);
    const odometry::EKFStateIndex &store = h.session->trackStore();
    ASSERT_GE(output.poseTrailSize(), 3u);
    // The newest entries are the shifted frames (older ones initialised the filter).
    for (std::size_t e = 0; e < 3; ++e) {
        const int entry = static_cast<int>(e) + 1;
        EXPECT_NEAR(output.getPoseTrailTime(e), store.timeAt(entry) + SHIFT, 1e-12);
    }
    // The stamps' spacing less the shift (0.03 s for 0.05 s) would make it 5/3 too fast.
    EXPECT_TRUE(output.angularVelocity.isApprox(Eigen::Vector3f(0.0f, 0.0f, rate), 1e-3))
        << output.angularVelocity.transpose();
}

TEST(TimeShiftOutput, TriggerOutputsInterpolateAtImuTimes) {
    SessionHarness h(test::sessionParameters());
    // Speeding up along x: the trail poses differ in position.
    runShifted(h, Eigen::Vector3d::Zero(), 2.0);
    const odometry::EKFStateIndex &store = h.session->trackStore();
    ASSERT_GE(store.frameCount(), 3u);
    const double t0 = store.timeAt(1);
    const double t1 = store.timeAt(2);
    Output reference;
    h.session->buildOutput(t0, reference, false);
    ASSERT_GE(reference.poseTrailSize(), 2u);
    const Eigen::Vector3d p0 = reference.getPoseTrailPosition(0);
    const Eigen::Vector3d p1 = reference.getPoseTrailPosition(1);
    ASSERT_GT((p0 - p1).norm(), 1e-3);

    // A trigger on the IMU clock, a quarter of the way from the older frame
    // to the newer one.
    const double t = t1 + 0.25 * (t0 - t1);
    Output between;
    h.session->buildOutput(t, between, true);
    EXPECT_EQ(between.time, t);
    EXPECT_TRUE(between.pose.position.isApprox(p1 + 0.25 * (p0 - p1), 1e-9))
        << between.pose.position.transpose() << " vs " << (p1 + 0.25 * (p0 - p1)).transpose();
    // At the older frame's IMU time exactly: that frame's pose.
    Output atFrame;
    h.session->buildOutput(t1, atFrame, true);
    EXPECT_TRUE(atFrame.pose.position.isApprox(p1, 1e-9)) << atFrame.pose.position.transpose();
}

} // namespace
