#ifndef TERVALO_UTIL_RING_BUFFER_HPP
#define TERVALO_UTIL_RING_BUFFER_HPP

// Fixed-size window over the last N pushed doubles. A value type used by one
// thread at a time.

#include <cstddef>
#include <vector>

#include "util/error.hpp"

namespace util {

class RingBuffer {
public:
    // A capacity of 0 fails with an internal check.
    explicit RingBuffer(std::size_t capacity) : values(capacity, 0.0) { TERVALO_CHECK(capacity > 0); }

    void push(double x) {
        values[next] = x;
        next = (next + 1) % values.size();
        if (count < values.size()) ++count;
    }

    std::size_t size() const { return count; }
    std::size_t capacity() const { return values.size(); }
    bool empty() const { return count == 0; }
    bool full() const { return count == values.size(); }

    // Element i of the window, 0 being the oldest value kept.
    double operator[](std::size_t i) const {
        TERVALO_CHECK(i < count);
        return values[(next + values.size() - count + i) % values.size()];
    }
    // The value pushed last.
    double back() const { return (*this)[count - 1]; }

    // For a ring of times: (count - 1) / (newest - oldest), 0 with fewer than
    // two times or a span that is not positive.
    float rate() const {
        if (count < 2) return 0.0f;
        const double span = back() - (*this)[0];
        if (!(span > 0.0)) return 0.0f;
        return static_cast<float>(static_cast<double>(count - 1) / span);
    }

    // Mean of the min(n, size()) newest values; 0 for an empty ring, NaN for
    // n = 0 on a non-empty one.
    double meanOfNewest(std::size_t n) const {
        if (count == 0) return 0.0;
        const std::size_t m = n < count ? n : count;
        double sum = 0.0;
        for (std::size_t i = 0; i < m; ++i) sum += (*this)[count - 1 - i];
        return sum / static_cast<double>(m);
    }

    void clear() {
        next = 0;
        count = 0;
    }

private:
    std::vector<double> values;
    std::size_t next = 0;
    std::size_t count = 0;
};

} // namespace util

#endif
