/*
 * Checks and reads the files of a recording folder with POSIX calls, turning refusals into
 * exceptions whose messages carry a shortened path. inspectRecordingEntry classifies a name,
 * recordingFilePath narrows that to a usable path or an empty string, and the two whole-file
 * readers build on it. readBoundedLine stands apart and works on a stream the caller has already
 * opened.
 */
#include "util/recording_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.hpp"
#include "util/file_system.hpp"

namespace util {

namespace {

// Closes the descriptor when the read ends, also by an exception.
struct RecordingFileDescriptor {
    int fd;
    ~RecordingFileDescriptor() {
        // The descriptor is negative when the open failed, and then there is nothing to close.
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::string shortenedPath(const std::string &path) {
    constexpr std::size_t MAX_SHOWN = 100;
    if (path.size() <= MAX_SHOWN) return path;
    // Keeps the last 97 characters, so the result with its dots is exactly 100 long; a path of 150
    // loses its first 53.
    return "..." + path.substr(path.size() - (MAX_SHOWN - 3));
}

void checkRecordingFolder(const std::string &folder) {
    // Built before the system calls, so this work cannot disturb errno between a failing call and
    // its message.
    const std::string shown = shortenedPath(folder);
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) throwError("The recording folder %s does not exist.", shown.c_str());
        throwError("The recording folder %s cannot be opened: %s.", shown.c_str(),
                   std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throwError("%s is not a folder: a recording is a folder holding data.jsonl.",
                   shown.c_str());
    }
    // A folder needs both rights: reading lists its names, while execute permission is what allows
    // opening the files in it.
    if (::access(folder.c_str(), R_OK | X_OK) != 0) {
        throwError("The recording folder %s cannot be read: %s.", shown.c_str(),
                   std::strerror(errno));
    }
}

RecordingEntry inspectRecordingEntry(const std::string &folder, const std::string &name) {
    const std::string path = joinPath(folder, name);
    const std::string shown = shortenedPath(path);
    // This check sees the name alone, before the disk is touched. The later one also gets the
    // folder and runs only once something is known to exist.
    if (!isPathInsideFolder(name)) {
        throwError("%s: not a path inside the recording folder.", shown.c_str());
    }
    struct stat status;
    // stat follows links, so the type tested below is the target's. ENOTDIR arises when a parent
    // in the name is itself a file, as in a/b where a is a regular file.
    if (::stat(path.c_str(), &status) != 0) {
        // A dangling link reads nothing either.
        if (errno == ENOENT || errno == ENOTDIR) return RecordingEntry::MISSING;
        throwError("%s cannot be opened: %s.", shown.c_str(), std::strerror(errno));
    }
    if (!isPathInsideFolder(folder, name)) {
        throwError("%s leads outside the recording folder; a recording's files must lie inside "
                   "it.",
                   shown.c_str());
    }
    // Returned before the access test, so a directory that cannot be read still counts as
    // DIRECTORY.
    if (S_ISDIR(status.st_mode)) return RecordingEntry::DIRECTORY;
    if (!S_ISREG(status.st_mode)) {
        throwError("%s is not a regular file (a FIFO, a device or a socket); a recording holds "
                   "only files.",
                   shown.c_str());
    }
    if (::access(path.c_str(), R_OK) != 0) {
        throwError("%s cannot be read: %s.", shown.c_str(), std::strerror(errno));
    }
    return RecordingEntry::FILE;
}

std::string recordingFilePath(const std::string &folder, const std::string &name) {
    switch (inspectRecordingEntry(folder, name)) {
    case RecordingEntry::MISSING: return "";
    case RecordingEntry::FILE: return joinPath(folder, name);
    // The only kind that reaches the throw below.
    case RecordingEntry::DIRECTORY: break;
    }
    throwError("%s is a folder, not a file.", shortenedPath(joinPath(folder, name)).c_str());
}

std::string readRecordingFile(const std::string &folder, const std::string &name,
                              std::size_t maxBytes) {
    const std::string path = recordingFilePath(folder, name);
    // Joined again from its parts because path is empty when the file is missing, and the message
    // still has to name it.
    const std::string shown = shortenedPath(joinPath(folder, name));
    if (path.empty()) throwError("%s is missing.", shown.c_str());
    // Not blocking, should the file have been replaced by a FIFO since the check.
    RecordingFileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throwError("%s cannot be opened: %s.", shown.c_str(), std::strerror(errno));
    struct stat status;
    // fstat describes the file actually opened, whatever the path names by now.
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throwError("%s is not a regular file.", shown.c_str());
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.fd, buffer, sizeof(buffer));
        if (count == 0) break;
        if (count < 0) {
            // A signal interrupted the call before any data arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            throwError("%s cannot be read: %s.", shown.c_str(), std::strerror(errno));
        }
        // Counts the bytes really read and tests before appending, so content never exceeds the
        // limit. With maxBytes 100000, chunks of 65536 and 34464 pass, and one byte more throws.
        if (content.size() + static_cast<std::size_t>(count) > maxBytes) {
            throwError("%s is larger than %zu bytes, more than such a file holds.", shown.c_str(),
                       maxBytes);
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

std::string readRecordingFileIfPresent(const std::string &folder, const std::string &name,
                                       std::size_t maxBytes) {
    // An empty file gives the same empty string as an absent one, so callers cannot tell them
    // apart by the result.
    if (recordingFilePath(folder, name).empty()) return "";
    return readRecordingFile(folder, name, maxBytes);
}

// The text "ab\n\nc" yields "ab", "" and "c", each with true, and then false. A last line without
// a newline therefore still counts.
bool readBoundedLine(std::istream &stream, std::string &line, std::size_t maxLength) {
    line.clear();
    std::streambuf *buffer = stream.rdbuf();
    if (buffer == nullptr || !stream.good()) return false;
    bool readAny = false;
    for (;;) {
        // Kept as an int: a byte of 0xFF arrives as 255 and stays distinct from the end marker.
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Reading straight from the buffer bypasses the stream's own state, so the end is
            // recorded by hand; the next call then stops at the good() test.
            stream.setstate(std::ios::eofbit);
            return readAny;
        }
        readAny = true;
        if (c == '\n') return true;
        // Tested after the newline, so a line of exactly maxLength passes: with 3, "abc\n" is
        // accepted and "abcd" throws at the d.
        if (line.size() >= maxLength) {
            throw std::length_error("a line longer than " + std::to_string(maxLength) +
                                    " characters");
        }
        line.push_back(static_cast<char>(c));
    }
}

} // namespace util
