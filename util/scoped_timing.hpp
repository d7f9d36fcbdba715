#ifndef TERVALO_UTIL_SCOPED_TIMING_HPP
#define TERVALO_UTIL_SCOPED_TIMING_HPP

// util::ScopedTiming: adds the CPU time that the calling thread spends inside
// a scope to a timing collector under a key (seconds). CPU time rather than
// wall time, so that a stage's figure does not include the time the thread
// waited for a core on a loaded machine. A null collector (statistics off)
// makes it a no-op that reads no clock. Lives on the stack of the thread it
// measures; the key must outlive it.

namespace util {

class TimingStats;

class ScopedTiming {
public:
    ScopedTiming(TimingStats *stats, const char *key);
    ~ScopedTiming();
    ScopedTiming(const ScopedTiming &) = delete;
    ScopedTiming &operator=(const ScopedTiming &) = delete;

    // CPU seconds used by the calling thread since it started.
    static double threadCpuSeconds();

private:
    TimingStats *stats;
    const char *key;
    double start = 0.0;
};

} // namespace util

#endif
