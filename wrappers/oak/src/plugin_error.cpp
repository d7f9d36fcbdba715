#include "wrappers/oak/src/plugin_error.hpp"

#include <cstdio>
#include <stdexcept>

namespace tervalo::daiPlugin {

void reportAndThrow(const std::string &message) {
    const std::string line = "Tervalo ERROR: " + message + "\n";
    // One write, so lines from several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    throw std::runtime_error("Tervalo " + message);
}

void failedAssertion(const char *sourcePath, int line) {
    reportAndThrow(std::string("assert failed: ") + sourcePath + ":" + std::to_string(line));
}

} // namespace tervalo::daiPlugin
