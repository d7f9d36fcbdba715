/*
 * Checks how two separately timed streams are joined into IMU samples: each gyroscope reading
 * leads and takes the accelerometer reading nearest in time. A gyroscope reading stays queued
 * until the accelerometer stream has reached its time and enough readings of both kinds are
 * waiting. The tests feed readings through the two add helpers and compare the time pairs that
 * drain pulls out. They also cover ties, late arrivals, queue length warnings, a rejected setting
 * and feeding from two threads.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/imu_sample_sync.hpp"

namespace {

using Pairs = std::vector<std::pair<double, double>>;

// (gyroscope time, accelerometer time) of every sample ready now.
Pairs drain(odometry::ImuSampleSync &sync) {
    Pairs pairs;
    odometry::ImuSample sample;
    while (sync.nextImuSample(sample)) {
        // The values travel with their times.
        EXPECT_EQ(sample.gyroscope.x(), sample.time);
        EXPECT_EQ(sample.accelerometer.x(), sample.accelerometerTime);
        pairs.emplace_back(sample.time, sample.accelerometerTime);
    }
    return pairs;
}

// The x component repeats the time, which lets drain detect a value that was paired with the wrong
// timestamp.
void addGyro(odometry::ImuSampleSync &sync, double t) {
    sync.addGyroscope(t, Eigen::Vector3d(t, 0.0, 0.0));
}

void addAcc(odometry::ImuSampleSync &sync, double t) {
    sync.addAccelerometer(t, Eigen::Vector3d(t, 0.0, 0.0));
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

TEST(ImuSampleSync, NearestAccelerometerReading) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::create(parameters);
    // For 0.01 the candidates are 0.004 and 0.013, at distances 0.006 and 0.003, so the later one
    // wins.
    for (double t : {0.00, 0.01, 0.02}) addGyro(*sync, t);
    for (double t : {0.004, 0.013, 0.021}) addAcc(*sync, t);
    EXPECT_EQ(drain(*sync), (Pairs{{0.00, 0.004}, {0.01, 0.013}, {0.02, 0.021}}));
}

TEST(ImuSampleSync, EqualDistanceTakesTheEarlierReading) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::create(parameters);
    addAcc(*sync, 0.75);
    addAcc(*sync, 1.25);
    // 1.0 lies exactly 0.25 from both readings; these binary fractions are exact, so the tie is
    // real and not a rounding accident.
    addGyro(*sync, 1.0);
    addGyro(*sync, 1.25);
    // The reading before 1.0 stays available for the next gyroscope reading.
    EXPECT_EQ(drain(*sync), (Pairs{{1.0, 0.75}, {1.25, 1.25}}));
}

TEST(ImuSampleSync, WaitsForEnoughReadings) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::create(parameters);
    addAcc(*sync, 0.0);
    for (double t : {0.0, 0.25, 0.5}) addGyro(*sync, t);
    EXPECT_TRUE(drain(*sync).empty());  // one accelerometer reading pairs nothing

    addAcc(*sync, 0.375);
    // 0.5 is newer than every accelerometer reading: it waits.
    EXPECT_EQ(drain(*sync), (Pairs{{0.0, 0.0}, {0.25, 0.375}}));
    // 0.375 was already used for 0.25 but is still a candidate: 0.5 is 0.125 from both it and
    // 0.625, and the earlier one wins.
    addAcc(*sync, 0.625);
    EXPECT_EQ(drain(*sync), (Pairs{{0.5, 0.375}}));

    parameters.odometry.imuSyncLeaderSamples = 3;
    auto leading = odometry::ImuSampleSync::create(parameters);
    for (double t : {0.0, 1.0, 2.0, 3.0}) addAcc(*leading, t);
    addGyro(*leading, 0.0);
    addGyro(*leading, 1.0);
    EXPECT_TRUE(drain(*leading).empty());
    // The third queued reading lets one sample out. That leaves two in the queue, below the
    // minimum of 3, so 1.0 waits although accelerometer readings reach 3.0.
    addGyro(*leading, 2.0);
    EXPECT_EQ(drain(*leading), (Pairs{{0.0, 0.0}}));
}

TEST(ImuSampleSync, OutOfOrderReadingsAreSorted) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::create(parameters);
    addGyro(*sync, 0.2);
    addGyro(*sync, 0.1);
    addAcc(*sync, 0.3);
    addAcc(*sync, 0.1);
    addAcc(*sync, 0.2);
    EXPECT_EQ(drain(*sync), (Pairs{{0.1, 0.1}, {0.2, 0.2}}));
}

TEST(ImuSampleSync, LongQueueWarnings) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::create(parameters);
    testing::internal::CaptureStderr();
    // Every accelerometer time is below every gyroscope time, so no pair can form and both queues
    // grow to 502 without a warning.
    for (int i = 0; i < 502; ++i) {
        addGyro(*sync, i);
        addAcc(*sync, -1.0 - i);
    }
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");

    testing::internal::CaptureStderr();
    // From the 503rd reading on, each add warns with the new length of its own queue; the
    // gyroscope queue is the leader.
    addGyro(*sync, 1000.0);
    addAcc(*sync, -1000.0);
    addGyro(*sync, 1001.0);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "Tervalo WARN: Long sample sync leader queue 503\n"
                    "Tervalo WARN: Long sample sync follower queue 503\n"
                    "Tervalo WARN: Long sample sync leader queue 504\n");
    EXPECT_EQ(countOf(text, "Tervalo WARN"), 3u);
}

TEST(ImuSampleSync, RejectsZeroLeaderSamples) {
    odometry::Parameters parameters;
    parameters.odometry.imuSyncLeaderSamples = 0;
    // The setting is checked in create, before any reading can be queued.
    EXPECT_THROW(odometry::ImuSampleSync::create(parameters), std::invalid_argument);
}

TEST(ImuSampleSync, StreamsFromSeparateThreads) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::create(parameters);
    constexpr int count = 2000;
    // Both streams every 1/256 s, the accelerometer 1/512 s later.
    std::thread gyro([&] {
        for (int i = 0; i < count; ++i) addGyro(*sync, i / 256.0);
    });
    std::thread acc([&] {
        for (int i = 0; i < count + 1; ++i) addAcc(*sync, i / 256.0 + 1.0 / 512.0);
    });
    Pairs pairs;
    // Samples are collected while both producers are still adding, so a drain may find nothing and
    // yields.
    while (pairs.size() < count) {
        Pairs more = drain(*sync);
        pairs.insert(pairs.end(), more.begin(), more.end());
        if (more.empty()) std::this_thread::yield();
    }
    // Join before the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable thread terminates the program.
    gyro.join();
    acc.join();
    // Reading 1 at 2/512 s lies midway between 1/512 and 3/512 and takes 1/512. The result is the
    // same however the threads interleave, because a gyroscope reading waits for the accelerometer
    // stream to reach it.
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(pairs[i].first, i / 256.0);
        // Equal distances: the earlier reading, except for the first sample.
        ASSERT_EQ(pairs[i].second, i == 0 ? 1.0 / 512.0 : i / 256.0 - 1.0 / 512.0) << i;
    }
}
