#ifndef TERVALO_TESTS_SUPPORT_REPLAY_PROGRAM_CASES_HPP
#define TERVALO_TESTS_SUPPORT_REPLAY_PROGRAM_CASES_HPP

// For tests that run the replay program over small recordings derived from
// generated ones: the base recordings (written once per process), file
// editing helpers and the run itself. Header-only: the program's path is a
// compile definition of the test executable (TERVALO_REPLAY_PROGRAM); the
// run is left out where it is not defined. The
// base recordings may be asked for from any thread.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/recording_fixture.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temporary_directory.hpp"

namespace test {

enum class SmallRecording { MONO, STEREO, RGBD };

// 60 frames of 128 x 96 raw grey video of the room sequence, mono, stereo, or
// mono with aligned 16-bit depth (millimetres) as camera 1.
inline const std::filesystem::path &smallRecording(SmallRecording base) {
    static TemporaryDirectory directory;
    static std::mutex mutex;
    static bool written[3] = {false, false, false};
    std::lock_guard<std::mutex> lock(mutex);
    const int index = static_cast<int>(base);
    static const std::filesystem::path folders[3] = {
        directory.path() / "mono", directory.path() / "stereo", directory.path() / "rgbd"};
    if (!written[index]) {
        RecordingSpec setup = roomSequenceSpec(base == SmallRecording::STEREO);
        setup.depth = base == SmallRecording::RGBD;
        setup.width = 128;
        setup.height = 96;
        setup.frameCount = 60;
        setup.rawVideo = true;
        writeRecording(folders[index].string(), setup);
        written[index] = true;
    }
    return folders[index];
}

inline std::string readText(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

inline void writeText(const std::filesystem::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void appendText(const std::filesystem::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A setting appended to the recording's own vio_config.yaml.
inline void addSetting(const std::filesystem::path &folder, const std::string &yaml) {
    appendText(folder / "vio_config.yaml", "\n" + yaml + "\n");
}

#ifdef TERVALO_REPLAY_PROGRAM
// The replay program of this build, or the one TERVALO_REPLAY_PROGRAM names
// in the environment (a sanitized build of the program run from an ordinary
// test build).
inline std::string replayProgram() {
    const char *chosen = std::getenv("TERVALO_REPLAY_PROGRAM");
    return chosen && *chosen ? chosen : TERVALO_REPLAY_PROGRAM;
}

struct ReplayRun {
    ProgramResult result;
    // Lines written to the outputs file.
    std::size_t outputCount = 0;
};

// Runs the replay program on `folder` with the outputs written into
// `scratch`, after the further arguments (options). A relative folder is
// taken from `scratch`, where the program then runs.
inline ReplayRun runReplayProgram(const std::filesystem::path &folder,
                                  const std::filesystem::path &scratch,
                                  const std::vector<std::string> &options = {}) {
    const std::filesystem::path outputs = scratch / "outputs.jsonl";
    std::vector<std::string> arguments{replayProgram(), "-o", outputs.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder.string());
    ReplayRun run;
    run.result = runProgram(arguments, scratch.string(), 120.0,
                            folder.is_relative() ? scratch.string() : std::string());
    const std::string lines = readText(outputs);
    run.outputCount = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    return run;
}
#endif

// A case's name as a test name: letters and digits, '_' for the rest.
inline std::string caseTestName(std::string name) {
    for (char &ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

} // namespace test

#endif
