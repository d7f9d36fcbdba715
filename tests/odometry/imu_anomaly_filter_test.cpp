/*
 * Checks a filter that holds back a reading lying further than a threshold from the last accepted
 * one. A later reading back within the threshold discards the held ones; a run longer than the
 * limit releases them in order and sets a new reference. One test compares the times that come out
 * for a table of sequences, the other interleaves add and next by hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "odometry/imu_anomaly_filter.hpp"

namespace {

// Feeds readings (x, 0, 0) at times 0, 1, 2, ... and returns the times of the
// readings the filter lets through, in order.
std::vector<double> passedTimes(double threshold, std::uint64_t maxRun,
                                const std::vector<double> &xs) {
    auto filter = odometry::ImuAnomalyFilter::create(threshold, maxRun);
    std::vector<double> passed;
    double time;
    Eigen::Vector3d value;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        filter->add(static_cast<double>(i), Eigen::Vector3d(xs[i], 0.0, 0.0));
        while (filter->next(time, value)) {
            // Times are indices into xs, so this catches a value leaving with another reading's
            // time.
            EXPECT_EQ(value.x(), xs[static_cast<std::size_t>(time)]);
            passed.push_back(time);
        }
    }
    return passed;
}

} // namespace

TEST(ImuAnomalyFilter, SpikesHeldAndReleased) {
    struct Case {
        const char *name;
        double threshold;
        std::uint64_t maxRun;
        std::vector<double> xs;
        std::vector<double> passed;
    };
    // With a limit of 2, the third far reading in a row frees all three. A reading still held at
    // the end is absent from the expected times.
    const Case cases[] = {
        {"first reading is the reference", 0.5, 2, {5.0}, {0}},
        {"a spike that returns is dropped", 0.5, 2, {0, 1, 0}, {0, 2}},
        {"two spikes that return are dropped", 0.5, 2, {0, 1, 1, 0}, {0, 3}},
        {"a persisting jump is released in order", 0.5, 2, {0, 1, 1, 1}, {0, 1, 2, 3}},
        {"after a release the new level is the reference", 0.5, 2, {0, 1, 1, 1, 1, 0}, {0, 1, 2, 3, 4}},
        {"distance equal to the threshold passes", 0.5, 2, {0, 0.5, 1.0}, {0, 1, 2}},
        {"held readings do not move the reference", 0.5, 2, {0, 0.6, 1.2, 0.3}, {0, 3}},
        {"a maximum run of 0 passes everything", 0.5, 0, {0, 5, 0, 5}, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(passedTimes(c.threshold, c.maxRun, c.xs), c.passed) << c.name;
    }
}

TEST(ImuAnomalyFilter, NothingComesOutWhileAReadingIsHeld) {
    auto filter = odometry::ImuAnomalyFilter::create(0.5, 2);
    double time = -1.0;
    Eigen::Vector3d value;
    filter->add(0.0, Eigen::Vector3d::Zero());
    filter->add(1.0, Eigen::Vector3d(0.0, 0.0, 3.0));
    EXPECT_FALSE(filter->next(time, value));  // reading 0 waits behind the held one
    // 0.1 is within 0.5 of reading 0, so the reading held at time 1 is dropped.
    filter->add(2.0, Eigen::Vector3d(0.1, 0.0, 0.0));
    ASSERT_TRUE(filter->next(time, value));
    EXPECT_EQ(time, 0.0);
    ASSERT_TRUE(filter->next(time, value));
    EXPECT_EQ(time, 2.0);
    EXPECT_EQ(value, Eigen::Vector3d(0.1, 0.0, 0.0));
    EXPECT_FALSE(filter->next(time, value));
}
