#ifndef TERVALO_TESTS_SUPPORT_MALFORMED_RECORDING_HPP
#define TERVALO_TESTS_SUPPORT_MALFORMED_RECORDING_HPP

// Malformed recording folders for tervalo_replay: small generated base
// recordings (written once per process), editors of their files, and the
// run of one case with the checks every case shares (no crash, hang or
// sanitizer report; exit 1 naming the cause, or a run with the warning).
// One test thread at a time per case; the base recordings are shared.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/replay_program_cases.hpp"

namespace test::malformed {

namespace fs = std::filesystem;
using json = nlohmann::json;

using Base = SmallRecording;

// The base recording: 128 x 96 raw video, 60 frames at 30 Hz.
inline const fs::path &baseRecording(Base base) { return smallRecording(base); }

using test::addSetting;
using test::appendText;
using test::readText;
using test::writeText;

// Rewrites data.jsonl line by line: the editor may change a parsed line and
// returns false to drop it. Lines are numbered from 0 without the header.
void editLines(const fs::path &folder, const std::function<bool(json &, int)> &editor);
bool isSensor(const json &line, const char *type);
bool isFrames(const json &line);
// The n-th frames line gets the change.
std::function<bool(json &, int)> onFramesLine(int n, const std::function<void(json &)> &change);

void editCalibration(const fs::path &folder, const std::function<void(json &)> &change);
// The raw video of a camera with other frames (size, count) and its sidecar.
void replaceRawVideo(const fs::path &folder, const std::string &name, int width, int height,
                     int count);

enum class Outcome {
    // Exit 1, naming the reason.
    ERROR,
    // The warning, then a run with outputs or an exit 1 naming why there were none.
    WARNING,
    // A run with outputs; the warning text, when given, is printed.
    RUNS,
};

struct Case {
    const char *name;
    Base base;
    std::function<void(const fs::path &)> mutate;
    Outcome outcome;
    // Text that standard error must hold.
    const char *text;
    // Further checks of the case's folder after the run.
    std::function<void(const fs::path &)> after = nullptr;
};

// Copies the base into a folder named like an option and a protocol, applies
// the case, runs `program` on it and checks the outcome.
void runCase(const Case &c, const std::string &program);

// The case's name as a test name.
inline std::string testName(const char *name) { return caseTestName(name); }

} // namespace test::malformed

#ifdef TERVALO_REPLAY_PROGRAM
namespace test::malformed {
using test::replayProgram;
} // namespace test::malformed
#endif

#endif
