#ifndef TERVALO_UTIL_TIMING_STATS_HPP
#define TERVALO_UTIL_TIMING_STATS_HPP

// Named, thread-safe collector of timing samples (durations under a text key),
// optionally with the full history and per-frame totals, plus the process-wide
// slots that hold the shared collectors. Any thread may add to a collector and
// count its frames. The slots are read and written atomically: a user takes a
// shared reference for the duration of its work, so a replay that replaces or
// clears the collectors never leaves it holding a freed one.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

class TimingStats {
public:
    // Process-wide slots, in the order in which they are reported.
    enum class Slot {
        VioFunctions,    // "VIO functions"
        VioTotal,        // "VIO total"
        Extra,           // "Extra (overlapping)"
        Slam,            // "SLAM"
        Reconstruction,  // "Reconstruction"
        AutoExposure,    // "Auto exposure"
        Vps,             // "VPS"
    };
    static constexpr int SLOT_COUNT = 7;

    struct Entry {
        double latest = 0.0;
        double sum = 0.0;
        double count = 0.0;
        // Only with the keep-history flag.
        std::vector<double> samples;
        std::vector<double> perFrameTotals;
    };

    TimingStats(std::string name, bool keepHistory);

    void add(const std::string &key, double value);
    void nextFrame();
    bool hasEntries() const;

    const std::string &name() const { return displayName; }
    bool keepsHistory() const { return keepHistory; }
    double frameCount() const;
    // Copy of one key's figures; none when the key was never added.
    std::optional<Entry> entry(const std::string &key) const;
    // Keys in ascending order.
    std::vector<std::string> keys() const;

    // Human-readable figures per key: count, sum, mean, latest and, with the
    // history flag, quantiles of the per-frame totals at QUANTILE_LEVELS.
    // Empty when the collector has no entries.
    std::string report() const;
    static constexpr double QUANTILE_LEVELS[] = {0.0, 0.25, 0.5, 0.75, 0.9, 0.99, 1.0};

    // The collector in a slot, or null when timing statistics are off.
    static std::shared_ptr<TimingStats> get(Slot slot);
    static void set(Slot slot, std::shared_ptr<TimingStats> stats);
    static const char *slotName(Slot slot);
    // Replaces the collectors of every slot with new, empty ones.
    static void createGlobal(bool keepHistory);
    // Empties every slot.
    static void clearGlobal();

private:
    mutable std::mutex mutex;
    std::unordered_map<std::string, double> latestValues;
    struct Total {
        double sum = 0.0;
        double count = 0.0;
    };
    std::unordered_map<std::string, Total> totals;
    std::unordered_map<std::string, std::vector<double>> samples;
    std::unordered_map<std::string, std::vector<double>> perFrameTotals;
    double frames = 0.0;
    const bool keepHistory;
    const std::string displayName;
};

} // namespace util

#endif
