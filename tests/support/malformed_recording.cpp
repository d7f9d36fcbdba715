/*
 * Each case gets its own copy of a base recording, damages it through the editors here, and runs
 * the replay program on it as a separate process, so a crash becomes a result to check instead of
 * ending the tests. The editors parse and rewrite whole JSON files, so an edit that leaves invalid
 * JSON has to come after them.
 */
#include "tests/support/malformed_recording.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/recording_fixture.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temporary_directory.hpp"

namespace test::malformed {

void editLines(const fs::path &folder, const std::function<bool(json &, int)> &editor) {
    // Header lines, known by their "version" key, are copied as they are and not numbered. Dropped
    // lines still use up a number, so indices refer to the file before editing.
    std::ifstream file(folder / "data.jsonl");
    std::string text, line;
    int index = 0;
    while (std::getline(file, line)) {
        json value = json::parse(line);
        if (value.contains("version")) {
            text += line + "\n";
            continue;
        }
        if (editor(value, index++)) text += value.dump() + "\n";
    }
    // The same path is written next, so reading has to be finished.
    file.close();
    writeText(folder / "data.jsonl", text);
}

bool isSensor(const json &line, const char *type) {
    // The key is tested first because `[]` on a const json object requires the key to exist; a
    // sensor entry must therefore have a "type".
    return line.contains("sensor") && line["sensor"]["type"] == type;
}

bool isFrames(const json &line) { return line.contains("frames"); }

std::function<bool(json &, int)> onFramesLine(int n, const std::function<void(json &)> &change) {
    // Copies of the returned function share this counter, and it isn't reset: make a new one for
    // each pass over a file. It counts from 0 and skips other lines, so n = 2 changes the third
    // frames line.
    auto count = std::make_shared<int>(0);
    return [=](json &line, int) {
        if (isFrames(line) && (*count)++ == n) change(line);
        return true;
    };
}

void editCalibration(const fs::path &folder, const std::function<void(json &)> &change) {
    json calibration = json::parse(readText(folder / "calibration.json"));
    change(calibration);
    writeText(folder / "calibration.json", calibration.dump());
}

void replaceRawVideo(const fs::path &folder, const std::string &name, int width, int height,
                     int count) {
    test::writeRawVideo((folder / name).string(), test::makeTestFrames(count, width, height, CV_8UC1),
                        "gray", 30);
}

void runCase(const Case &c, const std::string &program) {
    SCOPED_TRACE(c.name);
    test::TemporaryDirectory temporary;
    // A colon and a leading dash: a file name, never a protocol or an option.
    const fs::path folder = temporary.path() / "-rec:1";
    // Only the copy is mutated; the base is shared with other cases.
    fs::copy(baseRecording(c.base), folder, fs::copy_options::recursive);
    c.mutate(folder);

    const test::ProgramResult result = test::runProgram(
        {program, "-o", (temporary.path() / "outputs.jsonl").string(), folder.string()},
        temporary.path().string(), 120.0);
    const std::string &errors = result.errors;
    const std::string outputs = readText(temporary.path() / "outputs.jsonl");
    const std::size_t outputCount = static_cast<std::size_t>(std::count(outputs.begin(), outputs.end(), '\n'));

    // A failed ASSERT leaves the function, so the exit code is judged, and `after` run, only for a
    // process that ended by itself.
    ASSERT_FALSE(result.timedOut) << errors;
    ASSERT_EQ(result.signal, 0) << errors;
    for (const char *report : {"AddressSanitizer", "runtime error:", "LeakSanitizer", "ThreadSanitizer"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    }
    EXPECT_NE(errors.find(c.text), std::string::npos) << "expected `" << c.text << "` in:\n" << errors;
    switch (c.outcome) {
    case Outcome::ERROR:
        EXPECT_EQ(result.exitCode, 1) << errors;
        EXPECT_NE(errors.find("tervalo_replay: "), std::string::npos) << errors;
        break;
    case Outcome::WARNING:
        // Other exit codes stop here, so the else branch below means exit 1.
        ASSERT_TRUE(result.exitCode == 0 || result.exitCode == 1) << errors;
        if (result.exitCode == 0) {
            EXPECT_GT(outputCount, 0u) << errors;
        } else {
            EXPECT_NE(errors.find("tervalo_replay: "), std::string::npos) << errors;
        }
        break;
    case Outcome::RUNS:
        EXPECT_EQ(result.exitCode, 0) << errors;
        break;
    }
    // Never a silent run without outputs.
    if (result.exitCode == 0) {
        EXPECT_GT(outputCount, 0u) << errors;
    }
    if (c.after) c.after(folder);
}

} // namespace test::malformed
