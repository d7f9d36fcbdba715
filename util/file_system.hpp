#ifndef TERVALO_UTIL_FILE_SYSTEM_HPP
#define TERVALO_UTIL_FILE_SYSTEM_HPP

// Directory, file and path-text helpers. Paths are narrow strings handed to
// the C library unchanged. Stateless; callable from any thread. Failures are
// reported through the result (false or an empty string), never thrown.

#include <string>

namespace util {

// Creates the directory and its missing parents. True when the directory
// exists afterwards; false when the path names something else or creation fails.
bool createDirectories(const std::string &path);

// The path exists and is a directory.
bool isDirectory(const std::string &path);

// The file can be opened for reading.
bool canOpenFile(const std::string &path);

// The whole content of the file; empty when it cannot be opened.
std::string readFileToString(const std::string &path);

// Writes `content` to a temporary file beside `path` and renames it over
// `path`, so the file is either the old one or the complete new one. False
// when writing or renaming fails; the temporary file is then removed.
bool replaceFileContent(const std::string &path, const std::string &content);

// The path itself when it can be opened, else the same file name looked up in
// up to `levels` parent directories of its directory (rec/run1/calibration.json
// with one level: rec/calibration.json). Empty when nothing is found.
std::string findFileInParentDirectories(const std::string &path, unsigned levels);

// stripTrailingSlash(directory) + "/" + name.
std::string joinPath(const std::string &directory, const std::string &name);

// The path without one trailing '/' (a backslash is kept).
std::string stripTrailingSlash(const std::string &path);

// The text after the last '.'; empty when there is none.
std::string fileExtension(const std::string &name);

// True when the path is non-empty, relative and has no ".." component, so that
// joined to a folder it names something inside that folder. For paths that
// data files name, which must not reach outside their folder.
bool isPathInsideFolder(const std::string &relativePath);

// The same test, and then, with symbolic links resolved (for the existing
// part of the path), the file must still lie inside `folder`: a link in the
// recording must not lead out of it.
bool isPathInsideFolder(const std::string &folder, const std::string &relativePath);

} // namespace util

#endif
