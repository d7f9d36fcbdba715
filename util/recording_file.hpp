#ifndef TERVALO_UTIL_RECORDING_FILE_HPP
#define TERVALO_UTIL_RECORDING_FILE_HPP

// Access to the files of a recording folder, which is outside input: a file
// must lie inside the folder once symbolic links are resolved, and must be a
// regular file (a FIFO would block, a device would never end), and what is
// read whole or line by line is bounded. Stateless; callable from any thread.
// Refusals throw std::runtime_error naming the file and the reason.

#include <cstddef>
#include <istream>
#include <string>

namespace util {

enum class RecordingEntry { MISSING, FILE, DIRECTORY };

// Throws naming the folder and the reason when `folder` is no folder that
// can be read (missing, a file, a loop of links, too long a name).
void checkRecordingFolder(const std::string &folder);

// What `name` (relative, no "..") is inside `folder`. MISSING when nothing
// is there; throws when it leads out of the folder, is neither a regular file
// nor a directory, or is a file that cannot be read.
RecordingEntry inspectRecordingEntry(const std::string &folder, const std::string &name);

// `folder`/`name` when it is a usable file, else "" (nothing there); throws
// as inspectRecordingEntry, and when it is a directory.
std::string recordingFilePath(const std::string &folder, const std::string &name);

// The whole file `folder`/`name`; throws as recordingFilePath, when it is
// missing, and when it holds more than `maxBytes`.
std::string readRecordingFile(const std::string &folder, const std::string &name,
                              std::size_t maxBytes);

// As readRecordingFile, but "" when nothing is there.
std::string readRecordingFileIfPresent(const std::string &folder, const std::string &name,
                                       std::size_t maxBytes);

// Reads one line (without its '\n') of at most `maxLength` characters. False
// at the end of the stream; throws std::length_error on a longer line, the
// stream then positioned inside it.
bool readBoundedLine(std::istream &stream, std::string &line, std::size_t maxLength);

// The path shortened to its last characters, for messages of bounded length.
std::string shortenedPath(const std::string &path);

} // namespace util

#endif
