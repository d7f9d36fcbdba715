// Outputs of a session whose camera is shifted in time against the IMU: the
// trail pose of a frame is the filter's pose at the frame's stamp less the
// shift (its processing time, which may fall between IMU samples) while the
// trail entry carries the frame's stamp. Rates and trigger outputs (on the
// IMU clock) must use the IMU-clock times, not the stamps.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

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

// Frame sets whose processing time falls between IMU samples, each given
// as its offset from the sample that carries it, and where its pose belongs:
// at its own time inside the sample's interval, at the sample when it is
// older than the previous sample.
struct Placement {
    double offset;
    double placedAt;
};
const Placement PLACEMENTS[] = {
    {-0.003, -0.003}, {0.004, 0.004}, {-0.012, 0.0}, {0.0049, 0.0049}, {-0.0045, -0.0045},
};

// Speeding up along x; a frame set on every fifth IMU sample with the
// placements above in turn. With `asImuTimes` each frame set placed off its
// sample comes instead on an IMU sample of its own at the placement, with the
// same readings, so the filter needs no placement at all.
// Returns the output time of each frame sample.
std::vector<double> runBetweenSamples(SessionHarness &h, bool asImuTimes) {
    h.initialize();
    std::vector<double> outputTimes;
    int frame = 0;
    const auto sampleAt = [&h](double t) {
        odometry::SyncedSample sample = h.imuSample(t);
        sample.imu.accelerometer.x() = 2.0;
        return sample;
    };
    // One sample after the last frame set, which finishes its split interval.
    for (int i = 0; i < 31; ++i) {
        odometry::SyncedSample sample = sampleAt(h.time);
        if (i % 5 == 4) {
            const Placement &placement = PLACEMENTS[frame++ % std::size(PLACEMENTS)];
            const std::shared_ptr<tracker::FrameSet> frameSet =
                h.frameSet(h.time + placement.offset);
            if (asImuTimes && placement.placedAt != 0.0) {
                odometry::SyncedSample carrier = sampleAt(h.time + placement.placedAt);
                carrier.frameSet = frameSet;
                if (placement.placedAt > 0.0) h.process(sample);
                h.process(carrier);
                outputTimes.push_back(h.output.time);
                if (placement.placedAt < 0.0) h.process(sample);
                h.time += SessionHarness::IMU_STEP;
                continue;
            }
            sample.frameSet = frameSet;
        }
        h.process(sample);
        if (sample.frameSet) outputTimes.push_back(h.output.time);
        h.time += SessionHarness::IMU_STEP;
    }
    return outputTimes;
}

TEST(TimeShiftOutput, FramesBetweenImuSamplesArePlacedAtTheirProcessingTime) {
    SessionHarness placed(test::sessionParameters());
    SessionHarness reference(test::sessionParameters());
    const std::vector<double> times = runBetweenSamples(placed, false);
    const std::vector<double> referenceTimes = runBetweenSamples(reference, true);
    ASSERT_EQ(times.size(), std::size(PLACEMENTS) + 1);
    EXPECT_EQ(times, referenceTimes);

    const odometry::EKFStateIndex &store = placed.session->trackStore();
    const odometry::EKFStateIndex &referenceStore = reference.session->trackStore();
    Output output, referenceOutput;
    placed.session->buildOutput(times.back(), output, false);
    reference.session->buildOutput(times.back(), referenceOutput, false);
    ASSERT_GE(output.poseTrailSize(), times.size());
    ASSERT_EQ(output.poseTrailSize(), referenceOutput.poseTrailSize());
    for (std::size_t e = 0; e < times.size(); ++e) {
        const int entry = static_cast<int>(e) + 1;
        EXPECT_EQ(store.timeAt(entry), times[times.size() - 1 - e]) << "entry " << entry;
        EXPECT_EQ(store.timeAt(entry), referenceStore.timeAt(entry)) << "entry " << entry;
        // At 0.3-0.6 m/s, a pose left at its IMU sample would be 1-3 mm off.
        const Eigen::Vector3d position = output.getPoseTrailPosition(e);
        EXPECT_LT((position - referenceOutput.getPoseTrailPosition(e)).norm(), 1e-9)
            << "entry " << entry;
    }
    // The sample after a frame set continues from the frame's time: the
    // whole walk is integrated once.
    const Eigen::Vector3d end = placed.session->filter().getPosition();
    EXPECT_LT((end - reference.session->filter().getPosition()).norm(), 1e-9);
}

} // namespace
