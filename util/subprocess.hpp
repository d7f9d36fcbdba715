#ifndef TERVALO_UTIL_SUBPROCESS_HPP
#define TERVALO_UTIL_SUBPROCESS_HPP

// Child processes started from an argument vector (posix_spawnp, no shell),
// with optional pipes to the child's standard input and output. Used to run
// ffmpeg and ffprobe for video. A Subprocess is owned by its creator; its
// input may be written by one thread while another reads its output.
// Destruction closes the pipes and reaps the child.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util {

class Subprocess {
public:
    enum class Stream {
        Inherit,  // the child shares this process's stream
        Pipe,     // readable / writable through the Subprocess (not for standard error)
        Discard,  // connected to /dev/null
    };
    struct Options {
        Stream input = Stream::Inherit;
        Stream output = Stream::Pipe;
        Stream error = Stream::Inherit;
    };

    // Starts arguments[0], found through PATH, with the given argument vector.
    // Each argument reaches the program literally. Throws std::runtime_error
    // when the vector is empty or the program cannot be started.
    static std::unique_ptr<Subprocess> start(const std::vector<std::string> &arguments,
                                             const Options &options);
    static std::unique_ptr<Subprocess> start(const std::vector<std::string> &arguments) {
        return start(arguments, Options{});
    }

    virtual ~Subprocess() = default;

    // Writes all bytes to the child's input pipe. False when the child no
    // longer reads (closed pipe) or the input is not a pipe.
    virtual bool write(const void *data, std::size_t size) = 0;
    // Closes the input pipe, so the child sees end of input.
    virtual void closeInput() = 0;
    // Reads up to `size` bytes of the child's output; 0 at end of output.
    virtual std::size_t read(void *data, std::size_t size) = 0;
    // Reads until exactly `size` bytes have arrived; false when the output ended first.
    virtual bool readExactly(void *data, std::size_t size) = 0;
    // Reads the remaining output to its end.
    virtual std::string readAll() = 0;
    // Closes the pipes and waits for the child. Returns its exit status, or
    // 128 + the signal number when a signal ended it. Later calls return the same.
    virtual int wait() = 0;
};

// Runs the program with the argument vector and returns its standard output.
// Throws std::runtime_error when it cannot be started or exits with a
// non-zero status.
std::string executeCommand(const std::vector<std::string> &arguments);

// True when `program -version` can be started and exits with status 0 (its
// output is discarded).
bool commandAvailable(const std::string &program);

} // namespace util

#endif
