/*
 * Matches outputs to the moment their input was fed and records the difference in milliseconds.
 * The feeding side appends pairs of key and clock time to three queues; the output side picks a
 * queue by the tag and searches it from the front. Keys must rise along a queue, because matching
 * discards smaller ones for good.
 */
#include "replay/latency_statistics.hpp"

#include "tervalo/vio_output.hpp"
#include "util/timing_stats.hpp"

namespace odometry {

namespace {

// Drops stamps older than `number` and takes the one equal to it.
template <typename Stamps, typename Key>
bool takeStamp(Stamps &stamps, Key key, typename Stamps::value_type &taken) {
    while (!stamps.empty() && stamps.front().first < key) stamps.pop_front();
    // A larger front key stays for a later output: with 5 and 7 queued and key 6, 5 is dropped and
    // 7 kept.
    if (stamps.empty() || stamps.front().first != key) return false;
    taken = stamps.front();
    stamps.pop_front();
    return true;
}

} // namespace

LatencyStatistics::LatencyStatistics(bool keepHistory)
    : timing(std::make_unique<util::TimingStats>("Latency", keepHistory)) {}

LatencyStatistics::~LatencyStatistics() = default;

int LatencyStatistics::stampFrame() {
    std::lock_guard<std::mutex> lock(frameMutex);
    const int number = nextFrame++;
    frames.emplace_back(number, Clock::now());
    return number;
}

int LatencyStatistics::stampTrigger() {
    std::lock_guard<std::mutex> lock(triggerMutex);
    const int number = nextTrigger++;
    triggers.emplace_back(number, Clock::now());
    return number;
}

void LatencyStatistics::stampGyroscope(double sampleTime) {
    std::lock_guard<std::mutex> lock(gyroscopeMutex);
    gyroscopeSamples.emplace_back(sampleTime, Clock::now());
}

void LatencyStatistics::recordOutput(const tervalo::VioOutput &output) {
    const int tag = output.tag;
    if (tag >= 1 && tag < FIRST_TRIGGER_NUMBER) {
        std::pair<int, Clock::time_point> stamp;
        bool found;
        {
            std::lock_guard<std::mutex> lock(frameMutex);
            found = takeStamp(frames, tag, stamp);
        }
        // Runs after the queue's lock is released, so the statistics do not hold up stamping.
        if (found) addSample("frame->output latency", stamp.second);
    } else if (tag >= FIRST_TRIGGER_NUMBER) {
        std::pair<int, Clock::time_point> stamp;
        bool found;
        {
            std::lock_guard<std::mutex> lock(triggerMutex);
            found = takeStamp(triggers, tag, stamp);
        }
        if (found) addSample("trigger->output latency", stamp.second);
    } else {
        std::pair<double, Clock::time_point> stamp;
        bool found;
        {
            std::lock_guard<std::mutex> lock(gyroscopeMutex);
            // Times must be exactly equal, so an output time that differs even slightly from the
            // stamped one adds no sample.
            found = takeStamp(gyroscopeSamples, output.pose.time, stamp);
        }
        if (found) addSample("gyro->output latency", stamp.second);
    }
}

void LatencyStatistics::addSample(const char *name, Clock::time_point stamp) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stamp).count();
    // Nanoseconds to milliseconds: 2500000 becomes 2.5.
    timing->add(name, static_cast<double>(elapsed) / 1e6);
}

} // namespace odometry
