// tervalo_sample evaluate over a small recording folder and outputs file: it
// says how many frames reached TRACKING, and refuses to call a run that
// stopped early a result.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/file_text.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temporary_directory.hpp"

namespace sample_evaluation_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int FRAMES = 10;

// Ten frames lines and a ground truth along x at 1 m/s for 1 s (a 1 m path).
void writeRecording(const fs::path &folder) {
    fs::create_directories(folder);
    std::string data = "{\"version\":\"1.0.0\"}\n";
    std::string truth;
    for (int i = 0; i <= FRAMES; ++i) {
        const double t = 0.1 * i;
        if (i > 0) data += json{{"frames", json::array()}, {"number", i - 1}, {"time", t}}.dump() + "\n";
        truth += json{{"time", t}, {"position", {t, 0.0, 0.0}}, {"orientation", {1.0, 0.0, 0.0, 0.0}}}
                     .dump() +
                 "\n";
    }
    test::writeFileText(folder / "data.jsonl", data);
    test::writeFileText(folder / "groundtruth.jsonl", truth);
}

// An output per frame: the first `tracking` of them TRACKING, the rest INIT;
// the last TRACKING one 5 cm ahead of the truth.
std::string outputs(int tracking) {
    std::string text;
    for (int i = 1; i <= FRAMES; ++i) {
        const double t = 0.1 * i;
        const double x = t + (i == tracking ? 0.05 : 0.0);
        text += json{{"time", t},
                     {"status", i <= tracking ? "TRACKING" : "INIT"},
                     {"position", {{"x", x}, {"y", 0.0}, {"z", 0.0}}},
                     {"orientation", {{"w", 1.0}, {"x", 0.0}, {"y", 0.0}, {"z", 0.0}}}}
                    .dump() +
                "\n";
    }
    return text;
}

struct EvaluationCase {
    int tracking;
    int exitCode;
    // Lines the printed report holds, and one it must not.
    std::vector<std::string> printed;
    std::string absent;
};

TEST(SampleEvaluation, CountsTrackedFramesAndFailsWhenMostAreMissing) {
    const std::vector<EvaluationCase> cases = {
        {9, 0,
         {"Outputs in TRACKING: 9 of the recording's 10 frames, from 0.10 s to 0.90 s",
          "Final position error: 0.0500 m (5.00 % of the 1.000 m path)"},
         ""},
        // Half the frames still make a result.
        {5, 0, {"Outputs in TRACKING: 5 of the recording's 10 frames", "Final position error: 0.0500 m"}, ""},
        {2, 1,
         {"Outputs in TRACKING: 2 of the recording's 10 frames",
          "Most frames have no TRACKING output: the run is not evaluated."},
         "Final position error"},
        {0, 1, {"No output reached TRACKING: no trajectory to compare."}, "Final position error"},
    };
    test::TemporaryDirectory temporary;
    const fs::path recording = temporary.path() / "recording";
    writeRecording(recording);
    for (const EvaluationCase &c : cases) {
        SCOPED_TRACE(c.tracking);
        const fs::path outputsPath = temporary.path() / "outputs.jsonl";
        test::writeFileText(outputsPath, outputs(c.tracking));
        const test::ProgramResult result =
            test::runProgram({TERVALO_SAMPLE_PROGRAM, "evaluate", recording.string(), outputsPath.string()},
                             temporary.path().string(), 60.0);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
        for (const std::string &line : c.printed) {
            EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(result.output.find(c.absent), std::string::npos) << result.output;
        }
    }
}

} // namespace
} // namespace sample_evaluation_test
