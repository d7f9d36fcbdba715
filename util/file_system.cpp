/*
 * Creates directories, reads and replaces files, looks for files in parent folders and takes paths
 * apart. Failures come back as false or an empty string, so callers must test the result. Some
 * helpers work on the path text alone, while the two-argument isPathInsideFolder also resolves
 * symbolic links on disk.
 */
#include "util/file_system.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <iterator>
#include <sys/stat.h>

namespace util {

// Tries the whole path first and turns to the parent only when a component is missing. With only
// "a" present, "a/b/c" fails, the recursion makes "a/b", and the second mkdir adds "c".
bool createDirectories(const std::string &path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // The existing entry may be a plain file, which does not count as success.
    if (errno == EEXIST) return isDirectory(path);
    if (errno != ENOENT) return false;

    std::size_t separator = path.find_last_of('/');
    if (separator == std::string::npos) separator = path.find_last_of('\\');
    if (separator == std::string::npos) return false;
    if (!createDirectories(path.substr(0, separator))) return false;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // A path ending in a separator names the directory just created.
    return errno == EEXIST && isDirectory(path);
}

bool isDirectory(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool canOpenFile(const std::string &path) {
    std::ifstream stream(path);
    return stream.good();
}

std::string readFileToString(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    // An unreadable file and an empty one give the same result.
    if (!stream) return "";
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

bool replaceFileContent(const std::string &path, const std::string &content) {
    // The new content is written beside the target, so the rename stays in one directory and swaps
    // the file in one step; until then the old content remains in place.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        if (!stream) return false;
        stream.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing flushes the buffered bytes, so a write error such as a full disk shows up in the
        // check that follows.
        stream.close();
        if (stream.fail()) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// With levels 2, "a/b/c/f.txt" is tried as given, then as "a/b/f.txt" and "a/f.txt". An empty
// result means none could be opened.
std::string findFileInParentDirectories(const std::string &path, unsigned levels) {
    if (canOpenFile(path)) return path;
    std::size_t separator = path.find_last_of('/');
    if (separator == std::string::npos || levels == 0) return "";
    std::string directory = path.substr(0, separator);
    const std::string name = path.substr(separator + 1);
    for (unsigned level = 0; level < levels; ++level) {
        std::size_t last = directory.find_last_of('/');
        if (directory.empty() || last == std::string::npos) {
            // A relative directory with no separator left has the working directory as its parent,
            // so the bare name is the last candidate.
            return canOpenFile(name) ? name : "";
        }
        directory = directory.substr(0, last);
        std::string candidate = directory + "/" + name;
        if (canOpenFile(candidate)) return candidate;
    }
    return "";
}

std::string stripTrailingSlash(const std::string &path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string joinPath(const std::string &directory, const std::string &name) {
    return stripTrailingSlash(directory) + "/" + name;
}

std::string fileExtension(const std::string &name) {
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return "";
    return name.substr(dot + 1);
}

// Judges the text alone, one component at a time: "a/../b" is refused although it stays inside,
// while "a..b" passes.
bool isPathInsideFolder(const std::string &relativePath) {
    if (relativePath.empty() || relativePath.front() == '/') return false;
    std::size_t start = 0;
    // Start may equal the size, for the empty component after a trailing slash; the next step goes
    // past it and ends the loop.
    while (start <= relativePath.size()) {
        std::size_t end = relativePath.find('/', start);
        if (end == std::string::npos) end = relativePath.size();
        if (relativePath.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

bool isPathInsideFolder(const std::string &folder, const std::string &relativePath) {
    // Must come before the join below, where an absolute path would replace the base altogether.
    if (!isPathInsideFolder(relativePath)) return false;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::weakly_canonical(fs::path(folder.empty() ? "." : folder), error);
    if (error) return false;
    // Resolves links in the part that exists and accepts a missing tail, so a link leading out of
    // the folder is refused and a file not yet created can pass.
    const fs::path target = fs::weakly_canonical(base / relativePath, error);
    if (error) return false;
    // Component by component: "/rec2" is not inside "/rec".
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break; // trailing separator
        if (t == target.end() || *t != *b) return false;
    }
    return true;
}

} // namespace util
