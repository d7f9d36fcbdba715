/*
 * Filters descriptor matches through one shared path: each public filter empties the index record
 * it needs and hands keepSorted a predicate, which sorts the candidates and asks the predicate
 * about them from nearest to farthest. The predicates have side effects on those records, so their
 * answers depend on that order. The returned reference is the live candidate list, which the next
 * add, clear or filter call changes.
 */
#include "util/unique_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace util {
namespace {

// absl's clear() frees large tables; erasing the elements keeps the storage.
template <typename Container> void emptyKeepingCapacity(Container &container) {
    container.erase(container.begin(), container.end());
}

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { candidates.clear(); }

    void add(const cv::DMatch &match) override {
        // A NaN would break the ordering of every later filter.
        if (std::isnan(match.distance)) return;
        candidates.push_back(match);
    }

    const std::vector<cv::DMatch> &filterOneToOne() override {
        emptyKeepingCapacity(seenTrain);
        emptyKeepingCapacity(seenQuery);
        return keepSorted([this](const cv::DMatch &match) {
            if (seenTrain.contains(match.trainIdx) || seenQuery.contains(match.queryIdx)) {
                return false;
            }
            // Indices are recorded only once both are known to be free, so a dropped match blocks
            // nothing. With (query 0, train 0), (query 0, train 1) and (query 1, train 1) at
            // distances 1, 2 and 3, the second falls to query 0, yet the third is kept because
            // train 1 is still free.
            seenTrain.insert(match.trainIdx);
            seenQuery.insert(match.queryIdx);
            return true;
        });
    }

    const std::vector<cv::DMatch> &filterUniqueTrain() override {
        emptyKeepingCapacity(seenTrain);
        return keepSorted(
            [this](const cv::DMatch &match) { return seenTrain.insert(match.trainIdx).second; });
    }

    const std::vector<cv::DMatch> &filterUniqueQuery() override {
        emptyKeepingCapacity(seenQuery);
        return keepSorted(
            [this](const cv::DMatch &match) { return seenQuery.insert(match.queryIdx).second; });
    }

    const std::vector<cv::DMatch> &filterMaxPerTrain(std::size_t maxPerTrain) override {
        emptyKeepingCapacity(trainCounts);
        return keepSorted([this, maxPerTrain](const cv::DMatch &match) {
            // A train index seen for the first time starts at zero. With a limit of 2, its third
            // match finds a count of 2 and is dropped; a limit of 0 drops everything.
            std::size_t &count = trainCounts[match.trainIdx];
            if (count >= maxPerTrain) return false;
            ++count;
            return true;
        });
    }

    const std::vector<cv::DMatch> &sortByDistance() override {
        return keepSorted([](const cv::DMatch &) { return true; });
    }

private:
    // Stable sort by distance without std::stable_sort, which allocates a
    // buffer on every call: the position breaks ties, so std::sort is enough.
    void sortCandidates() {
        order.clear();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Positions are 32 bits wide, so the list must hold no more than 2^32 candidates.
            order.push_back({candidates[i].distance, static_cast<std::uint32_t>(i)});
        }
        std::sort(order.begin(), order.end(), [](const SortKey &a, const SortKey &b) {
            return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
        });
        sorted.clear();
        for (const SortKey &key : order) sorted.push_back(candidates[key.position]);
        // Swapping leaves the old buffer in sorted, where the next sort reuses its storage.
        candidates.swap(sorted);
    }

    template <typename Keep> const std::vector<cv::DMatch> &keepSorted(Keep keep) {
        sortCandidates();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Compacts in place: kept never exceeds i, so no unread candidate is overwritten.
            if (keep(candidates[i])) candidates[kept++] = candidates[i];
        }
        candidates.resize(kept);
        return candidates;
    }

    struct SortKey {
        float distance;
        std::uint32_t position;
    };

    std::vector<cv::DMatch> candidates;
    absl::flat_hash_set<int> seenTrain;
    absl::flat_hash_set<int> seenQuery;
    absl::flat_hash_map<int, std::size_t> trainCounts;
    std::vector<SortKey> order;
    std::vector<cv::DMatch> sorted;
};

} // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() {
    return std::make_unique<UniqueMatcherImpl>();
}

} // namespace util
