#ifndef TERVALO_UTIL_UNIQUE_MATCHER_HPP
#define TERVALO_UTIL_UNIQUE_MATCHER_HPP

// UniqueMatcher: turns a bag of candidate descriptor matches into a consistent
// set. Candidates are added in any order; every filter first orders them by
// ascending distance (ties keep the order of adding) and then keeps matches
// greedily, so the best match of a conflict always wins. Filters rewrite the
// candidate list in place, so they can be chained. Candidates with a NaN
// distance are not taken. Each owner keeps one object and reuses it; no
// allocation in steady state. Not thread-safe: one owner thread.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace util {

class UniqueMatcher {
public:
    static std::unique_ptr<UniqueMatcher> create();

    // Empties the candidate list.
    virtual void clear() = 0;
    // Appends one candidate (skipped when its distance is NaN).
    virtual void add(const cv::DMatch &match) = 0;
    // Keeps a match when neither its train nor its query index was kept before.
    virtual const std::vector<cv::DMatch> &filterOneToOne() = 0;
    // Keeps the best match of every train index.
    virtual const std::vector<cv::DMatch> &filterUniqueTrain() = 0;
    // Keeps the best match of every query index.
    virtual const std::vector<cv::DMatch> &filterUniqueQuery() = 0;
    // Keeps the best maxPerTrain matches of every train index.
    virtual const std::vector<cv::DMatch> &filterMaxPerTrain(std::size_t maxPerTrain) = 0;
    // Keeps everything, ordered by distance.
    virtual const std::vector<cv::DMatch> &sortByDistance() = 0;
    virtual ~UniqueMatcher() = default;
};

} // namespace util

#endif
