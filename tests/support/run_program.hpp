#ifndef TERVALO_TESTS_SUPPORT_RUN_PROGRAM_HPP
#define TERVALO_TESTS_SUPPORT_RUN_PROGRAM_HPP

// Runs a program from an argument vector (no shell) with its standard output
// and error written to files, and ends it after a time limit, so that a test
// can tell a clean exit from an error exit, a crash and a hang. One call at a
// time per thread; throws std::runtime_error when the program cannot start.

#include <string>
#include <vector>

namespace test {

struct ProgramResult {
    // The exit status; -1 when a signal ended the program.
    int exitCode = -1;
    // The signal that ended it; 0 when it exited.
    int signal = 0;
    // The time limit was reached (the program was then killed).
    bool timedOut = false;
    std::string output;
    std::string errors;
};

// The program runs in `workingDirectory` when one is given, else in ours;
// the output and error files are written to `scratchFolder`.
ProgramResult runProgram(const std::vector<std::string> &arguments, const std::string &scratchFolder,
                         double timeLimitSeconds, const std::string &workingDirectory = "");

} // namespace test

#endif
