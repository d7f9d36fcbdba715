/*
 * Collects timing values by key and formats them as a text report. add() updates a key's latest
 * value, sum and count, and with history on also its samples and the total of the current frame;
 * nextFrame() starts the next one. A mutex guards each collector's data. Separately, a global
 * table holds one shared collector per slot, which get() and set() reach through atomic shared_ptr
 * operations and which stays null until set.
 */
#include "util/timing_stats.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cmath>
#include <cstdio>

#include "util/error.hpp"

namespace util {
namespace {

// Accessed only through std::atomic_load / std::atomic_store.
std::array<std::shared_ptr<TimingStats>, TimingStats::SLOT_COUNT> globalSlots;

// Indexed by the Slot value, so the order must follow that enum.
constexpr const char *SLOT_NAMES[TimingStats::SLOT_COUNT] = {
    "VIO functions", "VIO total", "Extra (overlapping)", "SLAM", "Reconstruction",
    "Auto exposure", "VPS",
};

std::size_t slotIndex(TimingStats::Slot slot) {
    int index = static_cast<int>(slot);
    TERVALO_CHECK(index >= 0 && index < TimingStats::SLOT_COUNT);
    return static_cast<std::size_t>(index);
}

// Nearest-rank quantile of sorted values.
double quantile(const std::vector<double> &sorted, double level) {
    // The list must not be empty, or size() - 1 wraps around. With 5 values, level 0.9 gives
    // position 3.6, which rounds to index 4, the largest value.
    double position = level * static_cast<double>(sorted.size() - 1);
    return sorted[static_cast<std::size_t>(std::floor(position + 0.5))];
}

} // namespace

TimingStats::TimingStats(std::string name, bool keepHistory)
    : keepHistory(keepHistory), displayName(std::move(name)) {}

void TimingStats::add(const std::string &key, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    latestValues[key] = value;
    Total &total = totals[key];
    total.sum += value;
    total.count += 1.0;
    if (keepHistory) {
        samples[key].push_back(value);
        std::vector<double> &frameTotals = perFrameTotals[key];
        // A key's first value opens its first frame total, so frames that passed before the key
        // appeared are not counted as zeros.
        if (frameTotals.empty()) frameTotals.push_back(0.0);
        frameTotals.back() += value;
    }
}

void TimingStats::nextFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    frames += 1.0;
    if (keepHistory) {
        // Each known key gets a new total starting at 0, so a frame in which it is never added
        // counts as 0 in the quantiles.
        for (auto &[key, frameTotals] : perFrameTotals) frameTotals.push_back(0.0);
    }
}

bool TimingStats::hasEntries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !totals.empty();
}

double TimingStats::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

// Copies everything under one lock, so the figures belong together and stay valid while other
// threads keep adding.
std::optional<TimingStats::Entry> TimingStats::entry(const std::string &key) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto total = totals.find(key);
    if (total == totals.end()) return std::nullopt;
    Entry result;
    result.latest = latestValues.at(key);
    result.sum = total->second.sum;
    result.count = total->second.count;
    if (auto it = samples.find(key); it != samples.end()) result.samples = it->second;
    if (auto it = perFrameTotals.find(key); it != perFrameTotals.end()) {
        result.perFrameTotals = it->second;
    }
    return result;
}

std::vector<std::string> TimingStats::keys() const {
    std::vector<std::string> result;
    {
        std::lock_guard<std::mutex> lock(mutex);
        result.reserve(totals.size());
        for (const auto &[key, total] : totals) result.push_back(key);
    }
    // Sorted outside the lock, on the copy, so that threads in add() wait less.
    std::sort(result.begin(), result.end());
    return result;
}

std::string TimingStats::report() const {
    std::string text;
    std::vector<std::string> sortedKeys = keys();
    if (sortedKeys.empty()) return text;
    text = displayName + ":\n";
    // keys() and entry() each take the lock themselves; holding it here would deadlock, as
    // std::mutex is not recursive. Values added meanwhile may thus show up in later lines.
    for (const std::string &key : sortedKeys) {
        std::optional<Entry> figures = entry(key);
        if (!figures) continue;
        char line[256];
        // snprintf cuts this part at 255 characters, so a very long key costs the figures after it
        // but cannot overrun the buffer.
        std::snprintf(line, sizeof(line), "  %s: count %.0f, sum %g, mean %g, latest %g", key.c_str(),
                      figures->count, figures->sum, figures->sum / figures->count, figures->latest);
        text += line;
        if (keepHistory && !figures->perFrameTotals.empty()) {
            std::vector<double> sorted = figures->perFrameTotals;
            std::sort(sorted.begin(), sorted.end());
            text += ", per frame";
            for (double level : QUANTILE_LEVELS) {
                std::snprintf(line, sizeof(line), " q%g %g", level, quantile(sorted, level));
                text += line;
            }
        }
        text += "\n";
    }
    return text;
}

std::shared_ptr<TimingStats> TimingStats::get(Slot slot) {
    // The returned pointer shares ownership, so a collector stays alive for its holder even if the
    // slot is replaced or cleared meanwhile.
    return std::atomic_load(&globalSlots[slotIndex(slot)]);
}

void TimingStats::set(Slot slot, std::shared_ptr<TimingStats> stats) {
    std::atomic_store(&globalSlots[slotIndex(slot)], std::move(stats));
}

const char *TimingStats::slotName(Slot slot) { return SLOT_NAMES[slotIndex(slot)]; }

// Puts a fresh, empty collector in every slot, one at a time, so a concurrent reader may see old
// and new ones side by side. Code that already holds an old collector keeps adding to that one.
void TimingStats::createGlobal(bool keepHistory) {
    for (int i = 0; i < SLOT_COUNT; ++i) {
        Slot slot = static_cast<Slot>(i);
        set(slot, std::make_shared<TimingStats>(slotName(slot), keepHistory));
    }
}

void TimingStats::clearGlobal() {
    for (int i = 0; i < SLOT_COUNT; ++i) set(static_cast<Slot>(i), nullptr);
}

} // namespace util
