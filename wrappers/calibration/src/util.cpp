/*
 * Path and file helpers for the calibration tools, with one shared extension list deciding both
 * what counts as a video and which names are tried when looking for one.
 */
#include "tervalo/calibration/util.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/error.hpp"
#include "util/file_system.hpp"

namespace tervalo::calibration {

// The match is case-sensitive and includes the dot, so a name that merely ends in an extension's
// letters is not a video.
bool isVideoFile(const std::string &path) {
    for (const char *extension : VIDEO_EXTENSIONS) {
        const std::string suffix = std::string(".") + extension;
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

std::string joinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) util::throwReportedError("Cannot join string to empty path.");
    return util::joinPath(folder, name);
}

bool fileExists(const std::string &path) { return std::filesystem::exists(path); }

// The order of VIDEO_EXTENSIONS decides when several candidates can be opened; an empty result
// means none could.
std::string findVideoFile(const std::string &pathWithoutExtension) {
    for (const char *extension : VIDEO_EXTENSIONS) {
        const std::string candidate = pathWithoutExtension + "." + extension;
        if (util::canOpenFile(candidate)) return candidate;
    }
    return "";
}

bool readTextFile(const std::string &path, std::string &content) {
    std::ifstream stream(path);
    // On failure the caller's content keeps its old value.
    if (!stream) return false;
    content.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return true;
}

} // namespace tervalo::calibration
