/*
 * Covers four independent utilities: a frame-rate estimator, a colour list, a ring buffer of
 * doubles and a lidar-name parser. The estimator tests feed time stamps in seconds and expect the
 * inverse of the median interval. The others concentrate on the edges, such as wrap-around, empty
 * containers, refused calls and the exact error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "util/color_array.hpp"
#include "util/fps_estimator.hpp"
#include "util/lidar_model.hpp"
#include "util/ring_buffer.hpp"

namespace {

TEST(SmallEstimators, FpsOfAWindow) {
    // The first argument is the rate reported until two intervals are known, the second the number
    // of intervals kept.
    auto fps = util::FpsEstimator::create(30.0, 10);
    EXPECT_EQ(fps->fps(), 30.0);
    fps->addFrame(0.0);
    fps->addFrame(0.1);
    EXPECT_EQ(fps->fps(), 30.0);  // one interval is not enough
    fps->addFrame(0.2);
    EXPECT_NEAR(fps->fps(), 10.0, 1e-9);
    fps->addFrame(0.2);  // no interval
    fps->addFrame(0.5);
    EXPECT_NEAR(fps->fps(), 10.0, 1e-9);  // median of 0.1, 0.1, 0.3

    auto upper = util::FpsEstimator::create(30.0, 10);
    for (double t : {0.0, 0.1, 0.4}) upper->addFrame(t);
    EXPECT_NEAR(upper->fps(), 1.0 / 0.3, 1e-9);  // upper median of 0.1 and 0.3

    // A time stamp going back resets the reference without adding an interval.
    auto back = util::FpsEstimator::create(30.0, 10);
    for (double t : {10.0, 10.5, 5.0, 5.5}) back->addFrame(t);
    // The step from 10.5 back to 5.0 is dropped, but the interval before it stays: 0.5 and 0.5
    // remain, enough for 1 / 0.5 = 2 Hz. Had the history been cleared, one interval would be left
    // and the answer would be 30.
    EXPECT_NEAR(back->fps(), 2.0, 1e-9);
}

TEST(SmallEstimators, FpsWindowKeepsTheLastIntervals) {
    auto fps = util::FpsEstimator::create(100.0, 10);
    double t = 0.0;
    fps->addFrame(t);
    for (int i = 0; i < 10; ++i) fps->addFrame(t += 0.5);  // 2 Hz
    EXPECT_NEAR(fps->fps(), 2.0, 1e-9);
    // 6 of the last 10 intervals at 20 Hz; over all 16 intervals the median would be 2 Hz.
    for (int i = 0; i < 6; ++i) fps->addFrame(t += 0.05);
    // The window now holds four intervals of 0.5 and six of 0.05, so the upper median is 0.05.
    EXPECT_NEAR(fps->fps(), 20.0, 1e-6);
    EXPECT_THROW(util::FpsEstimator::create(30.0, 0), std::runtime_error);
}

TEST(SmallEstimators, ColorArray) {
    util::ColorArray colors;
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.getFloat(0), (std::array<float, 3>{0, 0, 0}));
    colors.addRgbFloat(1.2f, -0.1f, 0.5f);
    colors.addRgb(1, 2, 3);
    EXPECT_EQ(colors.size(), 2u);
    // Floats are clamped to 0..1, scaled by 255 and cut off: 1.2 gives 255, -0.1 gives 0, and 0.5
    // gives 127.5 and so 127.
    EXPECT_EQ(colors.getRgb(0), (std::array<std::uint8_t, 3>{255, 0, 127}));
    EXPECT_EQ(colors.getRgb(1), (std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_THROW(colors.getRgb(2), std::out_of_range);
    // The first entry decides whether the list holds RGB or gray. Adding the other kind throws and
    // leaves the size unchanged, until clear() lets the kind be chosen anew.
    EXPECT_THROW(colors.addGray(7), std::runtime_error);
    EXPECT_EQ(colors.size(), 2u);

    colors.clear();
    colors.addGray(128);
    EXPECT_EQ(colors.getRgb(0), (std::array<std::uint8_t, 3>{128, 128, 128}));
    for (float value : colors.getFloat(0)) EXPECT_NEAR(value, 0.50196f, 1e-5f);
    EXPECT_THROW(colors.addRgb(1, 2, 3), std::runtime_error);
    EXPECT_THROW(colors.addRgbFloat(0, 0, 0), std::runtime_error);
    EXPECT_EQ(colors.size(), 1u);
}

TEST(SmallEstimators, RingBuffer) {
    util::RingBuffer ring(3);
    EXPECT_TRUE(ring.empty());
    for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) ring.push(x);
    EXPECT_TRUE(ring.full());
    EXPECT_EQ(ring.size(), 3u);
    // Index 0 is the oldest value still held: 1 and 2 were overwritten, leaving 3, 4, 5.
    EXPECT_EQ(ring[0], 3.0);
    EXPECT_EQ(ring[2], 5.0);
    EXPECT_EQ(ring.back(), 5.0);
    EXPECT_THROW(ring[3], std::runtime_error);
    EXPECT_THROW(util::RingBuffer(0), std::runtime_error);

    EXPECT_DOUBLE_EQ(ring.meanOfNewest(2), 4.5);
    // Asking for more than is stored averages what there is: (3 + 4 + 5) / 3 = 4.
    EXPECT_DOUBLE_EQ(ring.meanOfNewest(10), 4.0);
    // Zero values out of a filled buffer give NaN, whereas an empty buffer gives 0, as checked
    // after clear().
    EXPECT_TRUE(std::isnan(ring.meanOfNewest(0)));
    ring.clear();
    EXPECT_EQ(ring.meanOfNewest(2), 0.0);
}

TEST(SmallEstimators, LidarModelNames) {
    EXPECT_EQ(util::parseLidarModel("Livox MID-70"), 0);
    EXPECT_EQ(util::parseLidarModel("Ouster OS0-64"), 1);
    EXPECT_EQ(util::parseLidarModel("Hesai PandarXT-32"), 2);
    EXPECT_EQ(util::parseLidarModel("RoboSense M1"), 3);
    EXPECT_EQ(util::parseLidarModel("RoboSense M1 XYZIRT"), 4);
    // Names must match exactly, so an unknown model, a different case, a trailing space and an
    // empty name are all refused.
    for (const char *name : {"RoboSense M2", "robosense M1", "RoboSense M1 ", ""}) {
        try {
            util::parseLidarModel(name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Tervalo error: Unknown lidar model `") + name + "`.");
        }
    }
}

} // namespace
