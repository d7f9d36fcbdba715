/*
 * Checks that a detector fed accelerometer-like vectors reports rest only once its window is full
 * of noise around a fixed mean, and that a scalar window yields sensible values for its two
 * statistics. The detector is tried as a whole, with one axis disturbed at a time, while the
 * window is tested alone on scalar signals. All noise comes from one seeded generator in the
 * fixture, so adding or reordering draws changes the numbers that later checks see.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/stationarity_detector.hpp"

namespace {

// Uniform noise of the given standard deviation from raw generator draws.
double noise(std::mt19937 &rng, double standardDeviation) {
    // The divisor is the largest 32-bit draw, so unit runs from 0 to 1 inclusive. A uniform spread
    // of half-width a has deviation a / sqrt(3), hence the last factor: 0.01 gives values within
    // about 0.0173 of zero.
    const double unit = static_cast<double>(rng()) / 4294967295.0;
    return (2.0 * unit - 1.0) * standardDeviation * 1.7320508075688772;
}

class Stationarity : public ::testing::Test {
protected:
    Eigen::Vector3d still() {
        return Eigen::Vector3d(0.1 + noise(rng, 0.01), -0.2 + noise(rng, 0.01),
                               9.81 + noise(rng, 0.01));
    }

    odometry::Parameters parameters;
    // The fixture is rebuilt for each test, so every test starts from the same draws whichever ran
    // before.
    std::mt19937 rng{7};
};

TEST_F(Stationarity, StillDeviceAfterAFullWindow) {
    odometry::StationarityDetector detector(parameters);
    // The first sample only starts the windows: 50 samples leave them one short.
    for (int k = 0; k < 50; ++k) {
        detector.addSample(still());
        EXPECT_FALSE(detector.isStationary()) << k;
    }
    for (int k = 0; k < 100; ++k) {
        detector.addSample(still());
        EXPECT_TRUE(detector.isStationary()) << k;
    }
}

TEST_F(Stationarity, WindowStatistics) {
    odometry::StationarityWindow window(50);
    for (int k = 0; k < 50; ++k) window.add(noise(rng, 0.01));
    // With 50 values both statistics are still exactly 0; the 51st makes them available.
    EXPECT_EQ(window.dickeyFullerStatistic(), 0.0);
    EXPECT_EQ(window.standardDeviation(), 0.0);
    window.add(noise(rng, 0.01));
    // White noise reverts to its mean at once: a strongly negative statistic.
    EXPECT_LT(window.dickeyFullerStatistic(), -5.0);
    EXPECT_NEAR(window.standardDeviation(), 0.01, 0.003);

    // A random walk does not: its statistic stays near 0.
    odometry::StationarityWindow walkWindow(50);
    double walk = 0.0;
    for (int k = 0; k < 200; ++k) {
        walk += noise(rng, 0.002);
        walkWindow.add(walk);
    }
    EXPECT_GT(walkWindow.dickeyFullerStatistic(), -3.8);
    EXPECT_LT(walkWindow.standardDeviation(), 0.05);
}

TEST_F(Stationarity, MovingOrDegenerateSignals) {
    struct Case {
        const char *name;
        double xNoise;
        double walkStep;
        bool constantY;
    };
    const Case cases[] = {
        {"large spread", 0.2, 0.0, false},
        {"random walk", 0.0, 0.002, false},
        {"constant axis", 0.01, 0.0, true},
    };
    for (const Case &c : cases) {
        odometry::StationarityDetector detector(parameters);
        double walk = 0.0;
        for (int k = 0; k < 200; ++k) {
            walk += noise(rng, c.walkStep);
            Eigen::Vector3d sample = still();
            sample.x() += noise(rng, c.xNoise);
            // A random walk has no mean to return to.
            if (c.walkStep > 0.0) sample.x() = 0.1 + walk;
            // An axis with no noise at all must not pass for rest.
            if (c.constantY) sample.y() = -0.2;
            detector.addSample(sample);
        }
        EXPECT_FALSE(detector.isStationary()) << c.name;
    }
}

TEST_F(Stationarity, WindowTooShort) {
    parameters.odometry.stationarityWindowSize = 2.9;
    EXPECT_THROW(odometry::StationarityDetector detector(parameters), std::invalid_argument);
    parameters.odometry.stationarityWindowSize = 3.0;
    EXPECT_NO_THROW(odometry::StationarityDetector detector(parameters));
}

} // namespace
