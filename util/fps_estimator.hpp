#ifndef TERVALO_UTIL_FPS_ESTIMATOR_HPP
#define TERVALO_UTIL_FPS_ESTIMATOR_HPP

// Estimates an input rate from time stamps: the inverse of the (upper) median
// of the last N positive intervals. Owned and used by one thread.

#include <cstddef>
#include <memory>

namespace util {

class FpsEstimator {
public:
    // `initialValue` is returned until two intervals are known; a window of 0
    // fails with an internal check.
    static std::unique_ptr<FpsEstimator> create(double initialValue, std::size_t window);

    virtual ~FpsEstimator() = default;
    // A time that does not advance adds no interval but becomes the new reference.
    virtual void addFrame(double time) = 0;
    // Rate in Hz.
    virtual double fps() = 0;
};

} // namespace util

#endif
