// tervalo_replay over recordings whose files are special (FIFOs), far too
// large or endless, whose video does not match data.jsonl, or whose folder
// name looks like an option: every case must end in a clear error (exit 1
// naming the cause) or in a run with the warning, never in a hang, a crash or
// text other than outputs on standard output.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "tests/support/replay_program_cases.hpp"

namespace {

namespace fs = std::filesystem;

enum class InputOutcome {
    // Exit 1, naming the cause.
    ERROR,
    // A run with outputs; the text is among the warnings.
    RUNS,
    // The warning, then a run with outputs or an exit 1 naming why it ended.
    WARNING,
};

struct InputCase {
    const char *name;
    std::function<void(const fs::path &)> mutate;
    InputOutcome outcome;
    // Text that standard error must hold.
    const char *text;
    // The caller's --config text; empty for none.
    std::string callerYaml = "";
    // Options before the folder, and the folder as given (relative to the
    // scratch folder) instead of its full path; empty for the full path.
    std::vector<std::string> options = {};
    const char *folderArgument = "";
};

void removeRawVideo(const fs::path &folder) {
    fs::remove(folder / "data.bin");
    fs::remove(folder / "data.bin.json");
}

std::vector<InputCase> inputCases() {
    // A FIFO would block whoever opens it until a writer comes, which never does.
    const auto fifo = [](const char *name) {
        return [=](const fs::path &f) {
            fs::remove(f / name);
            ASSERT_EQ(::mkfifo((f / name).c_str(), 0644), 0);
        };
    };
    // A file of zeros of the given size (sparse, so it costs no disk).
    const auto zeros = [](const char *name, std::uintmax_t size) {
        return [=](const fs::path &f) {
            test::writeText(f / name, "");
            fs::resize_file(f / name, size);
        };
    };
    // The raw video's sidecar stating another size or rate (the video is left).
    const auto sidecarOf = [](double width, double height, double fps) {
        return [=](const fs::path &f) {
            test::writeText(f / "data.bin.json",
                            nlohmann::json{{"fps", fps}, {"height", height}, {"pixelFormat", "gray"},
                                           {"width", width}}
                                .dump());
        };
    };
    const auto rawVideoOf = [](int count) {
        return [=](const fs::path &f) {
            test::writeRawVideo((f / "data.bin").string(),
                                test::makeTestFrames(count, 128, 96, CV_8UC1), "gray", 30);
        };
    };
    return {
        // Special files.
        {"FIFO as data.jsonl", fifo("data.jsonl"), InputOutcome::ERROR, "data.jsonl is not a regular file"},
        {"FIFO as calibration.json", fifo("calibration.json"), InputOutcome::ERROR,
         "calibration.json is not a regular file"},
        {"FIFO as vio_config.yaml", fifo("vio_config.yaml"), InputOutcome::ERROR,
         "vio_config.yaml is not a regular file"},
        {"FIFO as the raw video", fifo("data.bin"), InputOutcome::ERROR, "data.bin is not a regular file"},
        {"FIFO as the sidecar", fifo("data.bin.json"), InputOutcome::ERROR,
         "data.bin.json is not a regular file"},
        {"FIFO as data.mkv",
         [=](const fs::path &f) {
             removeRawVideo(f);
             fifo("data.mkv")(f);
         },
         InputOutcome::ERROR, "data.mkv is not a regular file"},
        {"device as data.jsonl",
         [](const fs::path &f) {
             fs::remove(f / "data.jsonl");
             fs::create_symlink("/dev/zero", f / "data.jsonl");
         },
         InputOutcome::ERROR, "data.jsonl leads outside the recording folder"},
        // Files read whole, and lines, of bounded size.
        {"calibration of megabytes", zeros("calibration.json", 3 << 20), InputOutcome::ERROR,
         "calibration.json is larger than"},
        {"configuration of megabytes", zeros("vio_config.yaml", 3 << 20), InputOutcome::ERROR,
         "vio_config.yaml is larger than"},
        {"sidecar of megabytes", zeros("data.bin.json", 1 << 20), InputOutcome::ERROR,
         "data.bin.json is larger than"},
        {"data.jsonl without line breaks", zeros("data.jsonl", 20 << 20), InputOutcome::ERROR,
         "line 1 is longer than"},
        {"data.jsonl of noise",
         [](const fs::path &f) {
             std::string noise;
             for (int i = 0; i < 12000; ++i) noise += std::string(1 + i % 7, static_cast<char>('!' + i % 90)) + "\n";
             test::writeText(f / "data.jsonl", noise);
         },
         InputOutcome::ERROR, "are not JSON objects"},
        // Video filters that change the frame size.
        {"recording's transpose filter", [](const fs::path &f) { test::addSetting(f, "videoFilter: transpose=1"); },
         InputOutcome::RUNS, "Ignoring `videoFilter`"},
        {"recording's fps filter", [](const fs::path &f) { test::addSetting(f, "videoFilter: fps=15"); },
         InputOutcome::RUNS, "Ignoring `videoFilter`"},
        {"caller's transpose filter", [](const fs::path &) {}, InputOutcome::ERROR,
         "turns the 128x96 frames", "videoFilter: transpose=1\n"},
        {"caller's size-keeping filter", [](const fs::path &) {}, InputOutcome::RUNS, "",
         "videoFilter: hflip\n"},
        // Frames are paired with data.jsonl by their order: a filter must keep the rate.
        {"caller's fps filter", [](const fs::path &) {}, InputOutcome::ERROR,
         "`videoFilter` fps=15 turns the first", "videoFilter: fps=15\n"},
        {"caller's endless loop filter", [](const fs::path &) {}, InputOutcome::ERROR,
         "turns the first", "videoFilter: \"loop=loop=-1:size=5\"\n"},
        {"caller's unknown filter", [](const fs::path &) {}, InputOutcome::ERROR,
         "`videoFilter` nosuchfilter gives no frames", "videoFilter: nosuchfilter\n"},
        // Sidecars whose frames could not be allocated, filled or stepped through.
        {"sidecar of 50000x50000 pixels", sidecarOf(50000, 50000, 30), InputOutcome::ERROR,
         "the video size 50000x50000 is no camera's"},
        {"sidecar width 1e300", sidecarOf(1e300, 96, 30), InputOutcome::ERROR,
         "data.bin.json: Field `width` is 1e+300, not a whole number"},
        {"sidecar frame rate 1e300", sidecarOf(128, 96, 1e300), InputOutcome::ERROR,
         "data.bin.json: Field `fps` is 1e+300"},
        // Preloading stops at the last frame data.jsonl names (a sparse file of
        // 64 GB, which a preload to half the memory would not survive).
        {"preloaded video far longer than its data",
         [](const fs::path &f) {
             fs::resize_file(f / "data.bin", std::uintmax_t{64} << 30);
             test::addSetting(f, "preloadVideo: true");
         },
         InputOutcome::RUNS, "holds 5592405 frames, data.jsonl names 60"},
        // Configuration texts: errors name the text, valid empty ones are accepted.
        {"YAML error in the recording's configuration",
         [](const fs::path &f) { test::addSetting(f, "foo: [1, 2"); }, InputOutcome::ERROR,
         "-rec/vio_config.yaml: yaml-cpp: error at line"},
        {"YAML error in the caller's configuration", [](const fs::path &) {}, InputOutcome::ERROR,
         "the caller's YAML configuration: yaml-cpp: error at line", "a: [1, 2\n"},
        {"configuration that is a list",
         [](const fs::path &f) { test::writeText(f / "vio_config.yaml", "- a\n- b\n"); },
         InputOutcome::ERROR, "vio_config.yaml: the text is a list"},
        {"empty maps as both configurations",
         [](const fs::path &f) { test::writeText(f / "vio_config.yaml", "{}\n"); },
         InputOutcome::RUNS, "", "{}\n"},
        // Videos with more or fewer frames than data.jsonl names.
        {"video with fewer frames", rawVideoOf(50), InputOutcome::WARNING,
         "holds 50 frames, data.jsonl names 60"},
        {"video with more frames", rawVideoOf(70), InputOutcome::RUNS,
         "holds 70 frames, data.jsonl names 60"},
        // Messages stay off standard output; folder names that look like options.
        {"PNG frame that does not decode",
         [](const fs::path &f) {
             removeRawVideo(f);
             test::writePngSequence((f / "frames1").string(), test::makeTestFrames(60, 128, 96, CV_8UC1));
             test::writeText(f / "frames1" / "00000030.png", "not a PNG");
         },
         InputOutcome::WARNING, "00000030.png: decode() error"},
        {"folder named like an option", [](const fs::path &) {}, InputOutcome::RUNS, "", "", {}, "-rec"},
        // Folders that are none: named, not "No calibration found".
        {"missing folder", [](const fs::path &) {}, InputOutcome::ERROR,
         "The recording folder nosuch does not exist.", "", {}, "nosuch"},
        {"file as the folder", [](const fs::path &) {}, InputOutcome::ERROR,
         "-rec/data.jsonl is not a folder", "", {}, "-rec/data.jsonl"},
        {"folder in a loop of links",
         [](const fs::path &f) {
             fs::create_symlink("loopB", f.parent_path() / "loopA");
             fs::create_symlink("loopA", f.parent_path() / "loopB");
         },
         InputOutcome::ERROR, "The recording folder loopA cannot be opened: Too many levels", "", {},
         "loopA"},
        {"folder after --", [](const fs::path &) {}, InputOutcome::RUNS, "", "", {"--"}, "-rec"},
    };
}

class MalformedRecordingsInput : public testing::TestWithParam<std::size_t> {};

TEST_P(MalformedRecordingsInput, EndsInAClearErrorOrAWarnedRun) {
    const std::vector<InputCase> cases = inputCases();
    const InputCase &c = cases.at(GetParam());
    SCOPED_TRACE(c.name);
    test::TemporaryDirectory temporary;
    const fs::path folder = temporary.path() / "-rec";
    fs::copy(test::smallRecording(test::SmallRecording::MONO), folder, fs::copy_options::recursive);
    c.mutate(folder);
    std::vector<std::string> options = c.options;
    if (!c.callerYaml.empty()) {
        test::writeText(temporary.path() / "caller.yaml", c.callerYaml);
        options.insert(options.begin(), {"--config", (temporary.path() / "caller.yaml").string()});
    }

    const fs::path given = *c.folderArgument ? fs::path(c.folderArgument) : folder;
    const test::ReplayRun run = test::runReplayProgram(given, temporary.path(), options);
    const test::ProgramResult &result = run.result;
    const std::string &errors = result.errors;

    ASSERT_FALSE(result.timedOut) << errors;
    ASSERT_EQ(result.signal, 0) << errors;
    for (const char *report : {"AddressSanitizer", "runtime error:", "LeakSanitizer"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    }
    // The outputs go to their file: nothing else may reach standard output.
    EXPECT_EQ(result.output, "");
    EXPECT_NE(errors.find(c.text), std::string::npos) << "expected `" << c.text << "` in:\n" << errors;
    if (c.outcome == InputOutcome::ERROR ||
        (c.outcome == InputOutcome::WARNING && result.exitCode != 0)) {
        EXPECT_EQ(result.exitCode, 1) << errors;
        EXPECT_NE(errors.find("tervalo_replay: "), std::string::npos) << errors;
    } else {
        EXPECT_EQ(result.exitCode, 0) << errors;
        EXPECT_GT(run.outputCount, 0u) << errors;
    }
}

std::string inputCaseName(const testing::TestParamInfo<std::size_t> &info) {
    return test::caseTestName(inputCases().at(info.param).name);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedRecordingsInput,
                         testing::Range<std::size_t>(0, inputCases().size()), inputCaseName);

} // namespace
