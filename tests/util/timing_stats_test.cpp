/*
 * Checks how TimingStats accumulates named values, splits them into frames and reports them, and
 * how collectors are shared through global slots. Values arrive through add, nextFrame closes the
 * current frame, and entry or report reads the result. The slots are shared by the whole process,
 * so the tests using them clear them before and after. The last two tests run several threads
 * against the same collector.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "util/timing_stats.hpp"

namespace {

using util::TimingStats;

TEST(TimingStats, LatestSumAndCount) {
    // With history off, the latest value, sum and count are still kept, but both per-sample lists
    // stay empty.
    TimingStats stats("VIO functions", false);
    EXPECT_FALSE(stats.hasEntries());
    stats.add("track", 2.0);
    stats.add("track", 4.0);
    auto entry = stats.entry("track");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->latest, 4.0);
    EXPECT_EQ(entry->sum, 6.0);
    EXPECT_EQ(entry->count, 2.0);
    EXPECT_TRUE(entry->samples.empty());
    EXPECT_TRUE(entry->perFrameTotals.empty());
    EXPECT_FALSE(stats.entry("other").has_value());
    EXPECT_TRUE(stats.hasEntries());
}

TEST(TimingStats, HistoryAndPerFrameTotals) {
    TimingStats stats("SLAM", true);
    stats.add("a", 1.0);
    stats.nextFrame();
    stats.add("a", 2.0);
    stats.add("a", 3.0);
    stats.add("b", 7.0);  // first seen in the second frame
    stats.nextFrame();
    auto a = stats.entry("a");
    auto b = stats.entry("b");
    EXPECT_EQ(a->samples, (std::vector<double>{1, 2, 3}));
    // Two nextFrame calls make three frames: 1, then 2 + 3 = 5, then the open frame with nothing
    // yet.
    EXPECT_EQ(a->perFrameTotals, (std::vector<double>{1, 5, 0}));
    // An entry's totals begin at the frame where it first appears, so index 0 of b is the second
    // frame and not the first.
    EXPECT_EQ(b->perFrameTotals, (std::vector<double>{7, 0}));
    // Only closed frames count, hence 2 here against three totals for a.
    EXPECT_EQ(stats.frameCount(), 2.0);
    EXPECT_EQ(stats.keys(), (std::vector<std::string>{"a", "b"}));

    const std::string report = stats.report();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(report.rfind("SLAM:\n", 0), 0u) << report;
    EXPECT_NE(report.find("a: count 3, sum 6"), std::string::npos) << report;
    EXPECT_NE(report.find("q0.99"), std::string::npos) << report;
}

TEST(TimingStats, CollectorWithOnlyFramesHasNoReport) {
    TimingStats stats("VPS", true);
    stats.nextFrame();
    EXPECT_FALSE(stats.hasEntries());
    EXPECT_EQ(stats.report(), "");
}

TEST(TimingStats, GlobalSlots) {
    TimingStats::clearGlobal();
    EXPECT_EQ(TimingStats::get(TimingStats::Slot::AutoExposure), nullptr);
    TimingStats::createGlobal(false);
    // The order must follow the Slot values, and a new slot needs a name here, or the loop below
    // reads past the array.
    const char *names[] = {"VIO functions", "VIO total", "Extra (overlapping)", "SLAM",
                           "Reconstruction", "Auto exposure", "VPS"};
    for (int i = 0; i < TimingStats::SLOT_COUNT; ++i) {
        auto stats = TimingStats::get(static_cast<TimingStats::Slot>(i));
        ASSERT_NE(stats, nullptr);
        EXPECT_EQ(stats->name(), names[i]);
        EXPECT_FALSE(stats->keepsHistory());
    }
    TimingStats::clearGlobal();
    EXPECT_EQ(TimingStats::get(TimingStats::Slot::Slam), nullptr);
}

TEST(TimingStats, SlotReplacedWhileUsersRun) {
    // One thread keeps replacing and clearing a slot, as consecutive replays do,
    // while others use whatever collector it holds; a user keeps its reference alive.
    TimingStats::clearGlobal();
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    std::atomic<long> counted{0};
    for (int i = 0; i < 3; ++i) {
        users.emplace_back([&] {
            while (!stop) {
                // The shared pointer is held across both calls, so a replaced collector lives
                // until its user has finished the pair.
                if (auto stats = TimingStats::get(TimingStats::Slot::Slam)) {
                    stats->nextFrame();
                    stats->add("step", 1.0);
                    ++counted;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        TimingStats::set(TimingStats::Slot::Slam, std::make_shared<TimingStats>("SLAM", i % 2 == 0));
        // Every third round leaves the slot empty for a moment, so users also meet a null
        // collector.
        if (i % 3 == 0) TimingStats::set(TimingStats::Slot::Slam, nullptr);
    }
    // The test keeps its own reference, so this collector can still be read after the slot is
    // cleared.
    auto last = std::make_shared<TimingStats>("SLAM", false);
    TimingStats::set(TimingStats::Slot::Slam, last);
    while (last->frameCount() < 10) std::this_thread::yield();
    stop = true;
    // Joining must come before the comparison: a user caught between nextFrame and add would leave
    // the count one behind the frames.
    for (auto &user : users) user.join();
    TimingStats::clearGlobal();
    // Every user that counted a frame into the last collector also added its sample there.
    EXPECT_EQ(last->entry("step")->count, last->frameCount());
    EXPECT_GT(counted.load(), 0);
}

TEST(TimingStats, ConcurrentAddsAreAllCounted) {
    TimingStats stats("Latency", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) stats.add("frame->output latency", 1.0);
        });
    }
    for (auto &thread : threads) thread.join();
    auto entry = stats.entry("frame->output latency");
    EXPECT_EQ(entry->count, 4000.0);
    EXPECT_EQ(entry->samples.size(), 4000u);
    // No frame is ever closed, so all 4 * 1000 values fall into a single total. Sums of 1.0 this
    // small are exact in a double, which allows the equality check.
    EXPECT_EQ(entry->perFrameTotals, (std::vector<double>{4000.0}));
}

} // namespace
