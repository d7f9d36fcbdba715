/*
 * Starts a child process with its streams redirected, polls it until it ends or the time limit
 * passes, and then collects its exit state and output. The output goes through files rather than
 * pipes, so the child cannot block on a full pipe while the parent only waits.
 */
#include "tests/support/run_program.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace test {
namespace {

std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

} // namespace

// The program is started by path, without a PATH search. Both output files have fixed names, so
// runs that overlap need separate scratch folders.
ProgramResult runProgram(const std::vector<std::string> &arguments, const std::string &scratchFolder,
                         double timeLimitSeconds, const std::string &workingDirectory) {
    if (arguments.empty()) throw std::runtime_error("runProgram: no program");
    const std::string outputPath = scratchFolder + "/program-stdout.txt";
    const std::string errorPath = scratchFolder + "/program-stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input sees end of file at once instead of waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so a relative scratch folder is still
    // resolved in the caller's directory.
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself; zero means success.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("runProgram: cannot start " + arguments[0]);

    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeLimitSeconds);
    int status = 0;
    while (true) {
        // Checked before the deadline, so a program that has already ended is not reported as
        // timed out.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // The blocking wait after the kill reaps the child and fills `status` for the decoding
            // below.
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.output = readFile(outputPath);
    result.errors = readFile(errorPath);
    return result;
}

} // namespace test
