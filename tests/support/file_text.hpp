#ifndef TERVALO_TESTS_SUPPORT_FILE_TEXT_HPP
#define TERVALO_TESTS_SUPPORT_FILE_TEXT_HPP

// Whole-file reads and writes for tests, byte for byte. Header-only; a file
// that cannot be opened reads as empty.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test {

inline std::string readFileText(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

inline void writeFileText(const std::filesystem::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace test

#endif
