#ifndef TERVALO_CALIBRATION_UTIL_HPP
#define TERVALO_CALIBRATION_UTIL_HPP

// Path and file helpers shared by the calibration tool's argument checks and
// dataset loading. Stateless; any thread. Failures of the tool itself follow
// its convention (printed as "Tervalo ERROR: ..." and thrown as
// std::runtime_error "Tervalo ..."); file-system errors pass through.

#include <array>
#include <string>

namespace tervalo::calibration {

// The video file extensions, in the order they are tried.
inline constexpr std::array<const char *, 5> VIDEO_EXTENSIONS = {"ts", "mov", "avi", "mp4", "mkv"};

// The path ends with "." and one of VIDEO_EXTENSIONS (case-sensitive).
bool isVideoFile(const std::string &path);

// The folder without one trailing "/", then "/" and the name. An empty folder
// fails with "Cannot join string to empty path.".
std::string joinPath(const std::string &folder, const std::string &name);

// Whether anything exists at the path; an error other than "not there" throws
// std::filesystem::filesystem_error.
bool fileExists(const std::string &path);

// The first of path + "." + extension (VIDEO_EXTENSIONS in order) that opens
// for reading; empty when none does.
std::string findVideoFile(const std::string &pathWithoutExtension);

// The whole file; false when it does not open.
bool readTextFile(const std::string &path, std::string &content);

} // namespace tervalo::calibration

#endif
