#ifndef TERVALO_UTIL_TEXT_HPP
#define TERVALO_UTIL_TEXT_HPP

// Small text helpers shared by the configuration readers and later parsers.
// Pure functions, callable from any thread.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace util {

// Copy of the text with every character passed through the C library's toupper.
std::string toUpperCase(const std::string &text);

// Appends the pieces of the text between delimiters to `pieces` (not cleared
// first). Empty pieces between two delimiters are kept; a delimiter at the very
// end adds no trailing empty piece; an empty text adds nothing.
void split(const std::string &text, char delimiter, std::vector<std::string> &pieces);

// One value formatted with a printf-style format (the format must expect
// exactly that one value). Results of 2^31 - 1 characters or more fail the
// internal check.
std::string formatString(const char *format, unsigned int value);
std::string formatString(const char *format, double value);
std::string formatString(const char *format, std::size_t value);

// Splits the text at every delimiter (a getline loop, so a trailing delimiter
// adds no piece and an empty text gives no pieces) and converts each piece in
// order. Exceptions from the converter pass through.
template <typename T, typename Convert>
std::vector<T> parseList(const std::string &text, char delimiter, Convert convert) {
    std::vector<T> result;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) {
        result.push_back(convert(piece));
    }
    return result;
}

} // namespace util

#endif
