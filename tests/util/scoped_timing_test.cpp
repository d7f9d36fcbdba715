#include <gtest/gtest.h>

#include <cmath>

#include "util/scoped_timing.hpp"
#include "util/timing_stats.hpp"

namespace {

TEST(ScopedTiming, AddsTheThreadsCpuTimeOfTheScope) {
    util::TimingStats stats("test", false);
    double start = 0.0;
    {
        const util::ScopedTiming timed(&stats, "busy");
        start = util::ScopedTiming::threadCpuSeconds();
        // Spin until the thread has used 20 ms of CPU time.
        volatile double sink = 0.0;
        while (util::ScopedTiming::threadCpuSeconds() - start < 0.02) sink = sink + std::sqrt(2.0);
    }
    const auto entry = stats.entry("busy");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->count, 1.0);
    EXPECT_GE(entry->sum, 0.02);
    EXPECT_LT(entry->sum, util::ScopedTiming::threadCpuSeconds() - start + 0.01);

    // Without a collector nothing is recorded anywhere.
    { const util::ScopedTiming timed(nullptr, "busy"); }
    EXPECT_EQ(stats.entry("busy")->count, 1.0);
}

} // namespace
