#ifndef TERVALO_TESTS_SUPPORT_TEMPORARY_DIRECTORY_HPP
#define TERVALO_TESTS_SUPPORT_TEMPORARY_DIRECTORY_HPP

// A fresh temporary directory removed with its contents on destruction, and a
// scoped change of the working directory, for tests of code that opens paths
// relative to the working directory. One test thread only: the working
// directory belongs to the whole process.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tervalo-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        root = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::filesystem::path &path() const { return root; }

private:
    std::filesystem::path root;
};

class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path &directory)
        : previous(std::filesystem::current_path()) {
        std::filesystem::create_directories(directory);
        std::filesystem::current_path(directory);
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
    }
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
    std::filesystem::path previous;
};

} // namespace test

#endif
