/*
 * Charges a scope's CPU time to a collector: the constructor samples the thread's clock, and the
 * destructor samples it again and adds the difference under the key.
 */
#include "util/scoped_timing.hpp"

#include <ctime>
#include <string>

#include "util/timing_stats.hpp"

namespace util {

ScopedTiming::ScopedTiming(TimingStats *stats, const char *key) : stats(stats), key(key) {
    if (stats) start = threadCpuSeconds();
}

ScopedTiming::~ScopedTiming() {
    if (stats) stats->add(key, threadCpuSeconds() - start);
}

double ScopedTiming::threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

} // namespace util
