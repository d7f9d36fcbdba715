/*
 * Runs a child process with its standard streams inherited, piped or discarded. The constructor
 * opens the pipes, records the child's stream changes as spawn actions, spawns, and keeps one end
 * of each pipe. write() and read() use those ends until wait() closes them and collects the exit
 * status. Nothing locks the descriptors, so wait() must not run while another thread is still in
 * read() or write(). A failed start throws, while later I/O failures show only in return values.
 */
#include "util/subprocess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/error.hpp"

extern char **environ;

namespace util {
namespace {

// Resetting the caller's variable makes a second close harmless; otherwise the number might by
// then belong to another open file.
void closeDescriptor(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Owns both ends until they are handed over, so an exception part-way through the constructor,
// where ~SubprocessImpl does not run, leaks no descriptor.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    ~Pipe() {
        closeDescriptor(readEnd);
        closeDescriptor(writeEnd);
    }
};

void openPipe(Pipe &pipe) {
    int fds[2];
    // Close-on-exec, so other children never inherit our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) throwError("pipe() failed: %s", std::strerror(errno));
    pipe.readEnd = fds[0];
    pipe.writeEnd = fds[1];
}

// Writes without letting SIGPIPE end the process when the child has gone:
// the signal is blocked for this thread and a pending one is consumed.
bool writeAll(int fd, const char *data, std::size_t size) {
    sigset_t pipeSignal, oldMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    // A SIGPIPE that was already pending belongs to someone else and must stay pending, so it is
    // noted before writing.
    bool alreadyPending = sigismember(&pendingBefore, SIGPIPE);

    bool ok = true;
    bool brokenPipe = false;
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) brokenPipe = true;
            ok = false;
            break;
        }
        // A pipe may accept only part of the data, so the loop goes on with the rest.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    if (brokenPipe && !alreadyPending) {
        timespec zero{0, 0};
        // The signal has to be taken while it is still blocked, since restoring the old mask would
        // deliver it. The zero timeout keeps this from waiting when none is pending.
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return ok;
}

class SubprocessImpl : public Subprocess {
public:
    SubprocessImpl(const std::vector<std::string> &arguments, const Options &options) {
        if (arguments.empty()) throwError("Cannot start a process without a program name.");
        TERVALO_CHECK(options.error != Stream::Pipe);

        Pipe inputPipe, outputPipe;
        if (options.input == Stream::Pipe) openPipe(inputPipe);
        if (options.output == Stream::Pipe) openPipe(outputPipe);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate made by dup2 does not carry the close-on-exec flag, so the child keeps its
        // standard stream while the original pipe ends close at exec.
        if (options.input == Stream::Pipe) {
            posix_spawn_file_actions_adddup2(&actions, inputPipe.readEnd, STDIN_FILENO);
        } else if (options.input == Stream::Discard) {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        if (options.output == Stream::Pipe) {
            posix_spawn_file_actions_adddup2(&actions, outputPipe.writeEnd, STDOUT_FILENO);
        } else if (options.output == Stream::Discard) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (options.error == Stream::Discard) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }

        // The entries point into the caller's strings, which outlive the spawn call, and the list
        // must end with a null pointer.
        std::vector<char *> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);

        pid_t child = -1;
        int status = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number itself, so the message uses status and not errno.
        if (status != 0) {
            throwError("Cannot start `%s`: %s", arguments[0].c_str(), std::strerror(status));
        }
        pid = child;
        // Keep only our ends; the child holds the others.
        inputFd = inputPipe.writeEnd;
        // Setting -1 marks the end as moved, so ~Pipe closes only the child's ends. Were the
        // output's write end left open here, read() would never see the end of output.
        inputPipe.writeEnd = -1;
        outputFd = outputPipe.readEnd;
        outputPipe.readEnd = -1;
    }

    // Blocks until the child exits, however long that takes.
    ~SubprocessImpl() override { wait(); }

    bool write(const void *data, std::size_t size) override {
        if (inputFd < 0) return false;
        return writeAll(inputFd, static_cast<const char *>(data), size);
    }

    void closeInput() override { closeDescriptor(inputFd); }

    // A read error also gives 0, so callers cannot tell it from the end of output.
    std::size_t read(void *data, std::size_t size) override {
        if (outputFd < 0 || size == 0) return 0;
        while (true) {
            ssize_t got = ::read(outputFd, data, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return 0;
        }
    }

    // One read may return fewer bytes than asked for, so this repeats until the size is met. On
    // false, the bytes that did arrive are already in the buffer.
    bool readExactly(void *data, std::size_t size) override {
        char *out = static_cast<char *>(data);
        while (size > 0) {
            std::size_t got = read(out, size);
            if (got == 0) return false;
            out += got;
            size -= got;
        }
        return true;
    }

    std::string readAll() override {
        std::string text;
        char buffer[4096];
        while (std::size_t got = read(buffer, sizeof(buffer))) text.append(buffer, got);
        return text;
    }

    int wait() override {
        // Closing comes before waiting: the child sees end of input, and one still writing output
        // gets a broken pipe instead of blocking forever on a full one. Unread output is lost.
        closeDescriptor(inputFd);
        closeDescriptor(outputFd);
        if (pid > 0) {
            int status = 0;
            pid_t result;
            do {
                result = ::waitpid(pid, &status, 0);
            } while (result < 0 && errno == EINTR);
            if (result == pid) {
                if (WIFEXITED(status)) {
                    exitStatus = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    // A child ended by signal 9 reports 137.
                    exitStatus = 128 + WTERMSIG(status);
                }
            }
            // Marks the child as reaped, so a later call skips waitpid, which could otherwise hit
            // a reused process id, and returns the stored status.
            pid = -1;
        }
        return exitStatus;
    }

private:
    pid_t pid = -1;
    int inputFd = -1;
    int outputFd = -1;
    // Reported when the child could not be reaped.
    int exitStatus = -1;
};

} // namespace

std::unique_ptr<Subprocess> Subprocess::start(const std::vector<std::string> &arguments,
                                              const Options &options) {
    return std::make_unique<SubprocessImpl>(arguments, options);
}

std::string executeCommand(const std::vector<std::string> &arguments) {
    std::unique_ptr<Subprocess> process = Subprocess::start(arguments);
    // Must come before wait(), which closes the output pipe.
    std::string output = process->readAll();
    int status = process->wait();
    if (status != 0) throwError("`%s` failed with exit status %d", arguments[0].c_str(), status);
    return output;
}

bool commandAvailable(const std::string &program) {
    Subprocess::Options options;
    options.input = Subprocess::Stream::Discard;
    options.output = Subprocess::Stream::Discard;
    options.error = Subprocess::Stream::Discard;
    try {
        // A program that cannot be started throws from start(), and that counts as not available.
        return Subprocess::start({program, "-version"}, options)->wait() == 0;
    } catch (const std::runtime_error &) {
        return false;
    }
}

} // namespace util
