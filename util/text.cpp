#include "util/text.hpp"

#include <cctype>

namespace util {

std::string toUpperCase(const std::string &text) {
    std::string result = text;
    for (char &c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

} // namespace util
