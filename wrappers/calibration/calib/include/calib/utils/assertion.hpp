#ifndef TERVALO_CALIB_UTILS_ASSERTION_HPP
#define TERVALO_CALIB_UTILS_ASSERTION_HPP

// The consistency check of the calibration code. A failed check writes
//   ***** Assertion (<expression>) failed in <function>:
//   <file>:<line>:
// to standard error and throws std::runtime_error with the same text: the
// calibration runs inside a Python process, which must survive a broken
// invariant. Header-only and stateless; any thread.

#include <cstdio>
#include <stdexcept>
#include <string>

namespace calib {

[[noreturn]] inline void abortOnFailedAssertion(const char *expression, const char *function,
                                                const char *file, long line) {
    const std::string text = std::string("***** Assertion (") + expression + ") failed in " +
                             function + ":\n" + file + ":" + std::to_string(line) + ":\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    throw std::runtime_error(text);
}

} // namespace calib

#define CALIB_ASSERT(expression) \
    do { \
        if (!(expression)) \
            ::calib::abortOnFailedAssertion(#expression, __PRETTY_FUNCTION__, __FILE__, \
                                            __LINE__); \
    } while (false)

#endif
