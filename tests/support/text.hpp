#ifndef TERVALO_TESTS_SUPPORT_TEXT_HPP
#define TERVALO_TESTS_SUPPORT_TEXT_HPP

// Text helpers for checking captured output (warnings, logs). Header-only
// pure functions.

#include <cstddef>
#include <string>

namespace test {

// How often `part` occurs in `text`, counting non-overlapping occurrences
// from the left.
inline int countOccurrences(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

} // namespace test

#endif
