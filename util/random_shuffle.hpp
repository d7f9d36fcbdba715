#ifndef TERVALO_UTIL_RANDOM_SHUFFLE_HPP
#define TERVALO_UTIL_RANDOM_SHUFFLE_HPP

// Reproducible shuffling: Fisher-Yates from the end with raw 32-bit draws of a
// standard Mersenne Twister taken modulo the range, so that a seed gives the
// same order with every standard library (std::shuffle does not). Stateless;
// the generator belongs to the caller and its thread.

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace util {

// For i from the last position down to 1, swaps entry i with entry
// (draw mod (i + 1)).
template <typename T> void randomShuffle(std::vector<T> &list, std::mt19937 &generator) {
    for (std::size_t i = list.size(); i-- > 1;) {
        const auto draw = static_cast<std::uint32_t>(generator());
        std::swap(list[i], list[draw % static_cast<std::uint32_t>(i + 1)]);
    }
}

} // namespace util

#endif
