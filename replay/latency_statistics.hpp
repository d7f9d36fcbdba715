#ifndef TERVALO_REPLAY_LATENCY_STATISTICS_HPP
#define TERVALO_REPLAY_LATENCY_STATISTICS_HPP

// LatencyStatistics: how long a replayed frame, trigger or gyroscope sample
// takes to come out of the session as an output. The replay's line
// processing numbers frames and triggers and stamps them when they are fed;
// the output handling matches each output's tag (or time) to a stamp and
// adds the elapsed milliseconds to the "Latency" timing statistics. Owned by
// the replay. The stamp queues have one mutex each, so the feeding worker and
// the output thread may call at the same time; the numbering operations are
// called by the feeding worker only.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tervalo {
class VioOutput;
}

namespace util {
class TimingStats;
}

namespace odometry {

class LatencyStatistics {
public:
    // Frame numbers run from 1; trigger numbers from this value on.
    static constexpr int FIRST_TRIGGER_NUMBER = 1073741823;

    explicit LatencyStatistics(bool keepHistory);
    ~LatencyStatistics();

    // The next frame number, stamped now.
    int stampFrame();
    // The next trigger number, stamped now.
    int stampTrigger();
    void stampGyroscope(double sampleTime);

    // Completes the stamp that the output answers (by its tag, or for a tag
    // of 0 or less by its time) and drops older stamps.
    void recordOutput(const tervalo::VioOutput &output);

    const util::TimingStats &statistics() const { return *timing; }

private:
    using Clock = std::chrono::steady_clock;

    void addSample(const char *name, Clock::time_point stamp);

    std::mutex frameMutex;
    std::mutex triggerMutex;
    std::mutex gyroscopeMutex;
    std::deque<std::pair<int, Clock::time_point>> frames;
    std::deque<std::pair<int, Clock::time_point>> triggers;
    std::deque<std::pair<double, Clock::time_point>> gyroscopeSamples;
    int nextFrame = 1;
    int nextTrigger = FIRST_TRIGGER_NUMBER;
    std::unique_ptr<util::TimingStats> timing;
};

} // namespace odometry

#endif
