#include "util/text.hpp"

#include <cctype>

namespace util {

std::string toUpperCase(const std::string &text) {
    std::string result = text;
    for (char &c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

void split(const std::string &text, char delimiter, std::vector<std::string> &pieces) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
}

} // namespace util
