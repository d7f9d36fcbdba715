// tervalo_replay: replays a recording folder through a live session and
// writes every output as one line of JSON (the VioOutput JSON form), to
// standard output or to a file. Exits with 1 when the replay failed or
// delivered no output, naming the reason; 2 for usage errors.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "tervalo/replay.hpp"
#include "tervalo/vio.hpp"

namespace {

// Printed to standard output with exit code 0 when help is asked for, and to standard error with
// code 2 after a usage error.
const char *const USAGE =
    "Usage: tervalo_replay [options] [--] <recording folder>\n"
    "Replays a recording (data.jsonl, videos, calibration.json, vio_config.yaml) and\n"
    "writes one JSON line per output.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE         write the outputs to FILE instead of standard output\n"
    "  -c, --config FILE         YAML settings applied after the recording's vio_config.yaml\n"
    "  -s, --speed X             playback speed: 1 paces the data to its recorded times,\n"
    "                            0 or below runs as fast as possible (default)\n"
    "      --ignore-folder-config  do not read the recording's vio_config.yaml\n"
    "  -h, --help                show this text\n"
    "      --                    ends the options: what follows is the folder\n";

struct Options {
    std::string folder;
    std::string outputPath;
    std::string configPath;
    // Any value of 0 or below means as fast as possible, so a run without the option is not paced.
    double speed = -1.0;
    bool ignoreFolderConfiguration = false;
};

// Being noreturn lets callers go on without a fallback value.
[[noreturn]] void usageError(const std::string &message) {
    std::cerr << "tervalo_replay: " << message << "\n\n" << USAGE;
    std::exit(2);
}

double number(const std::string &option, const std::string &text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    // std::stod stops at the first character it can't use, so the whole text must have been
    // consumed: "2x" yields 2 with one of two characters used and is refused. Text that makes it
    // throw arrives here with a count of 0.
    if (used == 0 || used != text.size()) usageError("not a number for " + option + ": " + text);
    return value;
}

void addFolder(Options &options, const std::string &argument) {
    // An empty folder string stands for "not given yet", so an empty argument ends in the
    // missing-folder error after the loop.
    if (!options.folder.empty()) usageError("more than one recording folder");
    options.folder = argument;
}

Options parseOptions(int argc, char **argv) {
    Options options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded) {
            addFolder(options, argument);
            continue;
        }
        // Captures the loop index by reference, so taking a value also steps past it. The next
        // argument is taken whatever it looks like: "-o -c" writes to a file named "-c".
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(argument + " needs a value");
            return argv[++i];
        };
        if (argument == "-h" || argument == "--help") {
            std::cout << USAGE;
            // Leaves at once, so later arguments are not examined and no folder is needed.
            std::exit(0);
        } else if (argument == "-o" || argument == "--output") {
            options.outputPath = value();
        } else if (argument == "-c" || argument == "--config") {
            options.configPath = value();
        } else if (argument == "-s" || argument == "--speed") {
            options.speed = number(argument, value());
        } else if (argument == "--ignore-folder-config") {
            options.ignoreFolderConfiguration = true;
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (!argument.empty() && argument[0] == '-' &&
                   !std::filesystem::exists(argument)) {
            // A folder whose name starts with '-' is a folder, not an option.
            usageError("unknown option " + argument + " (put -- before a folder named so)");
        } else {
            addFolder(options, argument);
        }
    }
    if (options.folder.empty()) usageError("no recording folder");
    return options;
}

// A settings file is a few kilobytes: a FIFO or a device named by mistake
// would block or never end.
std::string readConfigurationFile(const std::string &path) {
    constexpr std::uintmax_t MAX_BYTES = 1 << 20;
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a path that can't be examined
    // is refused here as well.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw std::runtime_error(path + ": " +
                                 (std::filesystem::exists(path, error) ? "not a regular file"
                                                                       : "no such file"));
    }
    // On failure file_size returns the largest uintmax_t, which also exceeds the limit. A file of
    // exactly 1048576 bytes still passes.
    if (std::filesystem::file_size(path, error) > MAX_BYTES) {
        throw std::runtime_error(path + ": larger than 1 MiB, not a settings file");
    }
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // An empty file sets the fail bit on the string stream, but the result is still an empty
    // string.
    text << file.rdbuf();
    return text.str();
}

int run(const Options &options) {
    tervalo::Vio::Builder vioBuilder = tervalo::Vio::builder();
    if (!options.configPath.empty())
        vioBuilder.setConfigurationYAML(readConfigurationFile(options.configPath));

    tervalo::Replay::Builder builder = tervalo::Replay::builder(options.folder, vioBuilder)
                                           .setIgnoreFolderConfiguration(
                                               options.ignoreFolderConfiguration);

    std::ofstream file;
    // Opened after the settings file is read and before the replay is built: a bad settings file
    // leaves an existing output untouched, and an unwritable path fails before the build.
    // Truncation happens here, so old contents are lost even if the replay fails later.
    if (!options.outputPath.empty()) {
        file.open(options.outputPath, std::ios::trunc);
        if (!file) throw std::runtime_error("cannot write " + options.outputPath);
    }
    std::ostream &out = options.outputPath.empty() ? std::cout : file;

    std::unique_ptr<tervalo::Replay> replay = builder.build();
    std::mutex outputMutex;
    std::size_t outputCount = 0;
    replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput> output) {
        // The text is built before the lock is taken, so the mutex covers just the write and the
        // count, keeping lines whole if outputs arrive on several threads.
        const std::string line = output->asJson();
        std::lock_guard<std::mutex> lock(outputMutex);
        out << line << '\n';
        ++outputCount;
    });
    replay->setPlaybackSpeed(options.speed);
    replay->runReplay();
    // Copied out while the replay still exists, because the exit code and message below need it
    // after the reset.
    const tervalo::ReplaySummary summary = replay->getSummary();
    // The callback refers to this function's stream, mutex and counter, so the replay is destroyed
    // before the flush and the unlocked reads of the count.
    replay.reset();

    out.flush();
    // Stream errors persist, so a write that failed inside the callback, on a full disk for
    // instance, shows up here even though no single write is checked.
    if (!out) throw std::runtime_error("writing the outputs failed");
    // Goes to standard error so that standard output holds nothing but JSON lines.
    std::cerr << "tervalo_replay: " << outputCount << " outputs\n";
    // A run that produced nothing is a failure, whatever the reason.
    if (summary.failed || outputCount == 0) {
        std::cerr << "tervalo_replay: "
                  << (summary.problem.empty() ? std::string("the replay delivered no output")
                                              : summary.problem)
                  << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Stays outside the try block: usage errors end the process themselves with code 2, while
    // exceptions from the run become code 1.
    const Options options = parseOptions(argc, argv);
    try {
        return run(options);
    } catch (const std::exception &e) {
        std::cerr << "tervalo_replay: " << e.what() << "\n";
        return 1;
    }
}
