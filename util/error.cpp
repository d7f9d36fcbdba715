/*
 * Formats printf-style messages and delivers them as exceptions or as lines on standard error.
 * formatMessage and the throwing functions that take a format share one fixed-size formatter. warn
 * measures its text first instead, so long warnings come out whole.
 */
#include "util/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace util {
namespace {

constexpr std::size_t MESSAGE_BUFFER_SIZE = 256;

std::string formatInto256(const char *format, va_list args) {
    char buffer[MESSAGE_BUFFER_SIZE];
    // Writes at most 255 characters and the terminating null, so a longer message is cut and never
    // overruns the buffer.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    return std::string(buffer);
}

} // namespace

std::string formatMessage(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatInto256(format, args);
    va_end(args);
    return text;
}

void throwError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatInto256(format, args);
    va_end(args);
    throw std::runtime_error("Tervalo error: " + text);
}

std::string withoutErrorPrefix(const std::string &message) {
    const std::string prefix = "Tervalo error: ";
    // Searching backwards from position 0 can only match at the very start, so a prefix quoted
    // later in the text stays.
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

void throwReportedError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatInto256(format, args);
    va_end(args);
    const std::string line = "Tervalo ERROR: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    throw std::runtime_error("Tervalo " + text);
}

void throwInternalError(int line) {
    throw std::runtime_error("Tervalo error: x:" + std::to_string(line));
}

void warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // pass that writes.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        return;
    }
    std::string line = "Tervalo WARN: ";
    std::size_t prefix = line.size();
    // The extra byte holds the null that vsnprintf writes; the later resize drops it again.
    line.resize(prefix + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(line.data() + prefix, static_cast<std::size_t>(length) + 1, format, args);
    va_end(args);
    line.resize(prefix + static_cast<std::size_t>(length));
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write, so lines from several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool isLogarithmicReport(std::uint64_t count) {
    // Zero is divisible by 10 for ever, so the loop below would not end.
    if (count == 0) return false;
    while (count % 10 == 0) count /= 10;
    // 100 shrinks to 10 and then 1, giving true; 20 stops at 2, giving false.
    return count == 1;
}

} // namespace util
