/*
 * Implements the non-template text helpers; the formatString overloads share formatOne, and their
 * parameter type must match the format's conversion.
 */
#include "util/text.hpp"

#include <cctype>
#include <climits>
#include <cstdio>

#include "util/error.hpp"

namespace util {

std::string toUpperCase(const std::string &text) {
    std::string result = text;
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char &c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

void split(const std::string &text, char delimiter, std::vector<std::string> &pieces) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
}

namespace {

// Formats twice, first only to measure. "%.2f" with 1.5 measures 4, so 5 characters are allocated
// for the terminator and then cut back to "1.50".
template <typename T> std::string formatOne(const char *format, T value) {
    const int n = std::snprintf(nullptr, 0, format, value);
    TERVALO_CHECK(n >= 0 && n < INT_MAX);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, value);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

} // namespace

std::string formatString(const char *format, unsigned int value) { return formatOne(format, value); }
std::string formatString(const char *format, double value) { return formatOne(format, value); }
std::string formatString(const char *format, std::size_t value) { return formatOne(format, value); }

} // namespace util
