/*
 * Tests the grids that record how far tracks moved. A track is opened by addTrack and closed by
 * finishTrack, which books the square root of the distance between its first and last pixel in the
 * start cell and the end cell. The report holds such grids for all finished tracks and for those
 * finished within the last 15 seconds. forgetTrack closes a track without booking it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

#include "tracker/track_statistics.hpp"

namespace {

tracker::Feature track(int id, float x, float y) {
    tracker::Feature feature;
    feature.id = id;
    feature.pixel = {x, y};
    feature.status = 1;
    return feature;
}

// Sums all cells, so a test can check the booked amount without knowing which cell received it.
double total(const tracker::TrackStatisticsReport::Grid &grid) {
    return std::accumulate(grid.values.begin(), grid.values.end(), 0.0);
}

// The longer side gets 15 cells and the other side a whole number of nearly square ones, stretched
// to fill the image. For 640x480 a cell is 42.67 wide, 480 / 42.67 = 11.25 gives 11 rows, and each
// row is then 480 / 11 = 43.64 high.
TEST(TrackStatistics, GridSizes) {
    struct Case {
        int width, height;
        int rows, columns;
        double cellWidth, cellHeight;
    } cases[] = {
        {640, 480, 11, 15, 640.0 / 15, 480.0 / 11},
        {480, 640, 15, 11, 480.0 / 11, 640.0 / 15},
        {300, 300, 15, 15, 20.0, 20.0},
        {1000, 10, 1, 15, 1000.0 / 15, 10.0},  // too narrow for a rounded row: one row
    };
    for (const Case &c : cases) {
        auto stats = tracker::TrackStatistics::create(c.width, c.height);
        auto report = stats->report(0.0);
        EXPECT_EQ(report->allStarts.rows, c.rows) << c.width << "x" << c.height;
        EXPECT_EQ(report->allStarts.columns, c.columns);
        EXPECT_EQ(report->recentEnds.values.size(), static_cast<std::size_t>(c.rows * c.columns));
        EXPECT_DOUBLE_EQ(report->cellWidth, c.cellWidth);
        EXPECT_DOUBLE_EQ(report->cellHeight, c.cellHeight);
    }
    EXPECT_NEAR(tracker::TrackStatistics::create(640, 480)->report(0)->cellWidth, 42.667, 1e-3);
    EXPECT_NEAR(tracker::TrackStatistics::create(640, 480)->report(0)->cellHeight, 43.636, 1e-3);
    EXPECT_THROW(tracker::TrackStatistics::create(0, 480), std::invalid_argument);
}

TEST(TrackStatistics, MotionBookedAtStartAndEndCells) {
    auto stats = tracker::TrackStatistics::create(640, 480);
    stats->addTrack(0.0, track(1, 10.0f, 10.0f));
    // Had this replaced the start, track 1 would have moved about 626 px and booked about 25
    // instead of 10, in another start cell.
    stats->addTrack(0.5, track(1, 600.0f, 400.0f));  // known id keeps its first start
    stats->addTrack(0.0, track(2, 300.0f, 200.0f));
    stats->finishTrack(1.0, track(1, 110.0f, 10.0f));  // moved 100 px: value 10
    stats->finishTrack(1.0, track(2, 300.0f, 200.0f));  // did not move: value 0

    auto report = stats->report(1.0);
    EXPECT_DOUBLE_EQ(report->allStarts.at(0, 0), 10.0);
    EXPECT_DOUBLE_EQ(report->allEnds.at(0, 2), 10.0);  // 110 / 42.67 -> column 2
    // The total equals the single cell checked above, so nothing was booked elsewhere.
    EXPECT_DOUBLE_EQ(total(report->allStarts), 10.0);
    EXPECT_DOUBLE_EQ(report->recentStarts.at(0, 0), 10.0);
    EXPECT_DOUBLE_EQ(report->recentEnds.at(0, 2), 10.0);
    // Column-major cells.
    EXPECT_DOUBLE_EQ(report->allEnds.values[2 * 11 + 0], 10.0);

    // Finishing removes the start, so a second finish of the same id fails just like an id that
    // was never added.
    EXPECT_THROW(stats->finishTrack(2.0, track(1, 0.0f, 0.0f)), std::out_of_range);
    EXPECT_THROW(stats->finishTrack(2.0, track(99, 0.0f, 0.0f)), std::out_of_range);
}

TEST(TrackStatistics, PixelsOutsideTheImageAreClamped) {
    auto stats = tracker::TrackStatistics::create(640, 480);
    stats->addTrack(0.0, track(1, -5.0f, 479.9f));
    stats->finishTrack(0.0, track(1, 700.0f, -30.0f));
    // A pixel exactly on the far border divides to column 15 and row 11, one past the last cell,
    // and must be pulled back to column 14 and row 10.
    stats->addTrack(0.0, track(2, 640.0f, 480.0f));
    stats->finishTrack(0.0, track(2, 640.0f, 1e9f));
    auto report = stats->report(0.0);
    // Only the cell is clamped; the distance uses the raw pixels, here 705 across and about 510
    // up.
    const double first = std::sqrt(std::hypot(705.0, -30.0 - static_cast<double>(479.9f)));
    const double second = std::sqrt(1e9 - 480.0);
    EXPECT_NEAR(report->allStarts.at(10, 0), first, 1e-9);   // bottom-left
    EXPECT_NEAR(report->allEnds.at(0, 14), first, 1e-9);     // top-right
    EXPECT_NEAR(report->allStarts.at(10, 14), second, 1e-6);  // bottom-right
    EXPECT_NEAR(report->allEnds.at(10, 14), second, 1e-6);
    EXPECT_NEAR(total(report->recentStarts), first + second, 1e-6);
}

TEST(TrackStatistics, FifteenSecondWindow) {
    auto stats = tracker::TrackStatistics::create(300, 300);
    stats->addTrack(0.0, track(1, 0.0f, 0.0f));
    stats->addTrack(0.0, track(2, 0.0f, 0.0f));
    stats->finishTrack(5.0, track(1, 4.0f, 0.0f));   // value 2
    stats->finishTrack(5.5, track(2, 9.0f, 0.0f));   // value 3

    // The finish time decides the age: 20 - 5 = 15 is already out, 20 - 5.5 = 14.5 is still in.
    // The grids over all tracks keep both values, 2 + 3 = 5.
    auto report = stats->report(20.0);  // exactly 15 s after the first: dropped
    EXPECT_DOUBLE_EQ(total(report->recentStarts), 3.0);
    EXPECT_DOUBLE_EQ(total(report->recentEnds), 3.0);
    EXPECT_DOUBLE_EQ(total(report->allStarts), 5.0);

    report = stats->report(30.0);
    EXPECT_DOUBLE_EQ(total(report->recentStarts), 0.0);
    EXPECT_DOUBLE_EQ(total(report->allEnds), 5.0);
}

TEST(TrackStatistics, FinishingTracksTrimsTheWindowWithoutReports) {
    // Tracks finished later push the old ones out, so a later report at an
    // earlier time cannot see them any more.
    auto stats = tracker::TrackStatistics::create(300, 300);
    stats->addTrack(0.0, track(1, 0.0f, 0.0f));
    stats->finishTrack(1.0, track(1, 4.0f, 0.0f));
    stats->addTrack(1.0, track(2, 0.0f, 0.0f));
    stats->finishTrack(100.0, track(2, 1.0f, 0.0f));
    auto report = stats->report(1.0);
    // Only track 2, which moved 1 px, is left. Without trimming in finishTrack, track 1 would add
    // its 2 and the total would be 3.
    EXPECT_DOUBLE_EQ(total(report->recentStarts), 1.0);
}

TEST(TrackStatistics, FinishedAndForgottenTracksLeaveNoStart) {
    auto stats = tracker::TrackStatistics::create(300, 300);
    for (int id = 0; id < 1000; ++id) stats->addTrack(0.1 * id, track(id, 10.0f, 10.0f));
    EXPECT_EQ(stats->openTrackCount(), 1000u);
    for (int id = 0; id < 1000; ++id) {
        // Even ids are finished after moving 10 px and odd ones are forgotten, so 500 tracks book
        // sqrt(10) each. Both ways must release the stored start, or openTrackCount would not
        // return to zero.
        if (id % 2 == 0) {
            stats->finishTrack(0.1 * id + 1.0, track(id, 20.0f, 10.0f));
        } else {
            stats->forgetTrack(track(id, 20.0f, 10.0f));
        }
    }
    EXPECT_EQ(stats->openTrackCount(), 0u);
    // Forgotten tracks are not booked; forgetting an unknown id does nothing.
    stats->forgetTrack(track(5000, 0.0f, 0.0f));
    EXPECT_NEAR(total(stats->report(200.0)->allStarts), 500.0 * std::sqrt(10.0), 1e-9);
}

} // namespace
