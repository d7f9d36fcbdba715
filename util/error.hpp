#ifndef TERVALO_UTIL_ERROR_HPP
#define TERVALO_UTIL_ERROR_HPP

// The system's error and warning conventions, in one place:
// - failures throw std::runtime_error "Tervalo error: " + message, the message
//   formatted into a 256-byte buffer;
// - internal consistency checks throw "Tervalo error: x:" + source line;
// - warnings are single "Tervalo WARN: " lines on standard error.
// Formats must be string literals (checked by the compiler); outside text
// goes in as a %s argument, never as the format. Thread-safe: no shared state.

#include <cstdint>
#include <string>

#define TERVALO_PRINTF_FORMAT(fmtIndex, argIndex) \
    __attribute__((format(printf, fmtIndex, argIndex)))

namespace util {

// The message formatted into a 256-byte buffer (longer texts are cut).
std::string formatMessage(const char *format, ...) TERVALO_PRINTF_FORMAT(1, 2);

// Throws std::runtime_error("Tervalo error: " + formatted message).
[[noreturn]] void throwError(const char *format, ...) TERVALO_PRINTF_FORMAT(1, 2);

// The convention of the Python module and its plugins: writes
// "Tervalo ERROR: " + formatted message as one line on standard error, then
// throws std::runtime_error("Tervalo " + formatted message).
[[noreturn]] void throwReportedError(const char *format, ...) TERVALO_PRINTF_FORMAT(1, 2);

// The message without the "Tervalo error: " prefix, to be quoted in another
// message; other texts are returned as they are.
std::string withoutErrorPrefix(const std::string &message);

// Throws std::runtime_error("Tervalo error: x:" + line).
[[noreturn]] void throwInternalError(int line);

// Writes "Tervalo WARN: " + formatted message as one line on standard error.
// A trailing newline in the format is not doubled.
void warn(const char *format, ...) TERVALO_PRINTF_FORMAT(1, 2);

// Rate limit for warnings that can repeat at sensor rate: true for the
// 1st, 10th, 100th, ... occurrence.
bool isLogarithmicReport(std::uint64_t count);

} // namespace util

// Internal consistency check: throws "Tervalo error: x:<line>" when false.
#define TERVALO_CHECK(condition) \
    do { \
        if (!(condition)) ::util::throwInternalError(__LINE__); \
    } while (false)

#endif
