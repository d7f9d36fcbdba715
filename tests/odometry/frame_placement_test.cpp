// Where the prediction stops for a frame set carried by an IMU sample, with
// which readings, and that the split interval is finished before the next
// sample.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/frame_placement.hpp"
#include "tests/odometry/ekf/recording_ekf.hpp"

namespace {

using Prediction = test::RecordingEkf::Prediction;

constexpr double STEP = 0.005;

Eigen::Vector3d gyroAt(double t) { return Eigen::Vector3d(0.2 + t, -0.1, 0.3 * t); }
Eigen::Vector3d accAt(double t) { return Eigen::Vector3d(0.5 - 2.0 * t, 0.1, 9.8 + t); }

struct PlacementRun {
    odometry::Parameters parameters;
    std::unique_ptr<test::RecordingEkf> ekf =
        std::make_unique<test::RecordingEkf>(odometry::EKF::create(parameters));
    odometry::FramePlacement placement;

    double sample(double t, const double *frameTime = nullptr) {
        return placement.predict(*ekf, t, gyroAt(t), accAt(t), frameTime);
    }
};

void expectPredictions(const std::vector<Prediction> &actual,
                       const std::vector<Prediction> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "prediction " << i);
        EXPECT_NEAR(actual[i].t, expected[i].t, 1e-12);
        EXPECT_LT((actual[i].gyro - expected[i].gyro).norm(), 1e-12);
        EXPECT_LT((actual[i].acc - expected[i].acc).norm(), 1e-12);
    }
}

struct PlacementCase {
    const char *name;
    // The frame's offset from the sample that carries it, at 1.0 s.
    double offset;
    // Where its pose belongs, as an offset from that sample.
    double placedAt;
    // The predictions from the carrying sample to the next one.
    std::vector<Prediction> predictions;
};

TEST(FramePlacement, PredictionStopsAtTheFrameInsideTheSampleInterval) {
    const double t = 1.0, before = t - STEP, next = t + STEP;
    const double f = t - 0.002;
    const double w = (f - before) / STEP;
    const double ahead = t + 0.004;
    const std::vector<PlacementCase> cases = {
        // Readings interpolated at the frame; the rest of the interval comes
        // before the next sample.
        {"between samples",
         -0.002,
         -0.002,
         {{f, gyroAt(before) + w * (gyroAt(t) - gyroAt(before)),
           accAt(before) + w * (accAt(t) - accAt(before))},
          {t, gyroAt(t), accAt(t)},
          {next, gyroAt(next), accAt(next)}}},
        // Past the newest sample its readings are held.
        {"past the sample",
         0.004,
         0.004,
         {{t, gyroAt(t), accAt(t)},
          {ahead, gyroAt(t), accAt(t)},
          {next, gyroAt(next), accAt(next)}}},
        {"on the sample", 0.0, 0.0, {{t, gyroAt(t), accAt(t)}, {next, gyroAt(next), accAt(next)}}},
        // Older than the filter's time: the filter cannot go back.
        {"late", -0.012, 0.0, {{t, gyroAt(t), accAt(t)}, {next, gyroAt(next), accAt(next)}}},
        // More than an interval ahead (an IMU gap): no guessing far ahead.
        {"far ahead", 0.006, 0.0, {{t, gyroAt(t), accAt(t)}, {next, gyroAt(next), accAt(next)}}},
    };
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlacementRun run;
        for (int k = 10; k >= 1; --k) run.sample(t - k * STEP);
        const std::size_t first = run.ekf->predictions.size();
        const double frameTime = t + c.offset;
        EXPECT_NEAR(run.sample(t, &frameTime), t + c.placedAt, 1e-12);
        double now = 0.0;
        ASSERT_TRUE(run.ekf->getTime(now));
        EXPECT_NEAR(now, t + c.placedAt, 1e-12);
        EXPECT_EQ(run.sample(next), next);
        expectPredictions({run.ekf->predictions.begin() + first, run.ekf->predictions.end()},
                          c.predictions);
    }
}

TEST(FramePlacement, FirstSampleStaysAtItsTime) {
    PlacementRun run;
    const double frameTime = 0.998;
    EXPECT_EQ(run.sample(1.0, &frameTime), 1.0);
    expectPredictions(run.ekf->predictions, {Prediction{1.0, gyroAt(1.0), accAt(1.0)}});
}

// Splitting intervals at frames must leave the walk as it is without frames:
// nothing skipped, nothing integrated twice. The readings are constant, so
// the orientation agrees but for rounding; velocity and position differ only
// by the first-order steps, which turn the acceleration with the orientation
// at each step's end (~1e-4 here); a skipped or doubled half interval would
// be ~1e-2.
TEST(FramePlacement, SplitIntervalsIntegrateTheWalkOnce) {
    const Eigen::Vector3d gyro(0.3, -0.2, 0.4), acc(1.0, -0.5, 9.9);
    PlacementRun placed, plain;
    const double offsets[] = {-0.002, 0.003, -0.0045, 0.0049, 0.0};
    int frame = 0;
    for (int i = 0; i <= 56; ++i) {
        const double t = 2.0 + i * STEP;
        plain.placement.predict(*plain.ekf, t, gyro, acc, nullptr);
        const double frameTime = t + offsets[frame % 5];
        const bool withFrame = i > 0 && i % 4 == 0;
        if (withFrame) ++frame;
        placed.placement.predict(*placed.ekf, t, gyro, acc, withFrame ? &frameTime : nullptr);
    }
    EXPECT_GT(placed.ekf->predictions.size(), plain.ekf->predictions.size());
    // The last frame was past its sample; the plain run catches up with it.
    double end = 0.0;
    ASSERT_TRUE(placed.ekf->getTime(end));
    plain.placement.predict(*plain.ekf, end, gyro, acc, nullptr);
    EXPECT_LT((placed.ekf->getPosition() - plain.ekf->getPosition()).norm(), 1e-3);
    EXPECT_LT((placed.ekf->getVelocity() - plain.ekf->getVelocity()).norm(), 1e-3);
    EXPECT_LT((placed.ekf->getOrientation() - plain.ekf->getOrientation()).norm(), 1e-9);
}

} // namespace
