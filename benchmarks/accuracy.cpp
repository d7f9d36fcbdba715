// bench_accuracy: trajectory accuracy on the realistic synthetic recordings.
// A fixed suite of hand-held sequences (640 x 480 at 30 Hz, and the plain
// walls at 640 x 400 and 20 Hz; rotated and misaligned IMU with
// consumer-grade biases, exposure changes, lossy video)
// is generated once into a folder and replayed through tervalo::Replay from
// the recording folders, as fast as possible, with the default settings (and
// the recording's vio_config.yaml). Prints per sequence the absolute
// trajectory error after the best yaw and translation alignment (metres and
// % of the path) and the heading's RMS error after that alignment, the
// final drift after aligning the first poses, the share
// of frames reported TRACKING and the process CPU seconds per second of data.
// Not a test: the numbers are for reading, CI does not run it.
//
// Usage: bench_accuracy [--data FOLDER] [--seconds S] [--only NAME[,NAME...]]
//                       [--config FILE] [--set NAME] [--seeds N] [--aft] [--regenerate]
// FOLDER defaults to ./bench_accuracy_data; S (default 60, the fast flight
// 40) shortens or lengthens every sequence; --config adds YAML settings
// after the recordings' own, for comparing settings; --set NAME runs with
// the named parameter set (as `parameterSets: [NAME]`). --seeds N replays each
// sequence with the visual update's random seeds 0 .. N-1 (the file of
// --config must then leave `rngSeed` unset): one replay differs from the
// next by a few tracks, which moves the error by tens of percent, so a
// change is judged by the mean and spread over seeds, not by one run.
// --aft replays every sequence three ways, the EKF (the defaults), the
// optimisation-based odometry (`useAft: true`) and the `aft-slam` set, one
// after the other in this process, and prints them side by side with each
// one's ATE and CPU as a multiple of the EKF's, and when TRACKING began and
// whether it lasted to the last frame.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/synthetic/recording_generator.hpp"
#include "examples/synthetic/trajectory_error.hpp"
#include "tervalo/replay.hpp"
#include "tervalo/vio.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"

namespace {

struct SuiteEntry {
    const char *name;
    test::Handheld kind;
    // Length at the default --seconds.
    double seconds;
};

// The fixed suite.
const SuiteEntry SUITE[] = {
    {"stereo-handheld", test::Handheld::STEREO, 60.0},
    {"mono-handheld", test::Handheld::MONO, 60.0},
    {"rgbd-handheld", test::Handheld::RGBD, 40.0},
    {"stereo-low-texture", test::Handheld::LOW_TEXTURE, 50.0},
    {"stereo-fast-fisheye", test::Handheld::FAST_FISHEYE, 40.0},
    {"stereo-time-offset", test::Handheld::TIME_OFFSET, 45.0},
    {"stereo-plain-walls", test::Handheld::PLAIN_WALLS, 56.0},
};

struct Options {
    std::string data = "bench_accuracy_data";
    double scale = 1.0;
    std::vector<std::string> only;
    std::string configPath;
    std::string parameterSet;
    int seeds = 1;
    bool aft = false;
    bool regenerate = false;
};

// One way of replaying the suite: a label and the YAML it adds.
struct Variant {
    std::string label;
    std::string configuration;
};

[[noreturn]] void usage(const std::string &message) {
    std::cerr << "bench_accuracy: " << message
              << "\nUsage: bench_accuracy [--data FOLDER] [--seconds S] [--only NAME[,NAME...]]"
                 " [--config FILE] [--set NAME] [--seeds N] [--aft] [--regenerate]\n";
    std::exit(2);
}

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(argument + " needs a value");
            return argv[++i];
        };
        if (argument == "--data") {
            options.data = value();
        } else if (argument == "--seconds") {
            options.scale = std::atof(value().c_str()) / 60.0;
            if (!(options.scale > 0.0)) usage("--seconds must be positive");
        } else if (argument == "--only") {
            std::stringstream names(value());
            for (std::string name; std::getline(names, name, ',');) options.only.push_back(name);
        } else if (argument == "--config") {
            options.configPath = value();
        } else if (argument == "--set") {
            options.parameterSet = value();
        } else if (argument == "--seeds") {
            options.seeds = std::atoi(value().c_str());
            if (options.seeds < 1) usage("--seeds must be at least 1");
        } else if (argument == "--aft") {
            options.aft = true;
        } else if (argument == "--regenerate") {
            options.regenerate = true;
        } else {
            usage("unknown argument " + argument);
        }
    }
    if (options.aft && !options.parameterSet.empty()) usage("--aft chooses the parameter sets itself");
    return options;
}

std::string readFile(const std::string &path) {
    if (!util::canOpenFile(path)) throw std::runtime_error("cannot read " + path);
    return util::readFileToString(path);
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The recording folder of an entry, generated when missing (a folder is
// complete once its ground truth and the length marker are written).
std::string recordingFolder(const Options &options, const SuiteEntry &entry,
                            test::RecordingSpec &setup) {
    setup = test::handheldSpec(entry.kind, entry.seconds * options.scale);
    const std::string folder = options.data + "/" + entry.name;
    const std::string marker = folder + "/frames.txt";
    const std::string expected = std::to_string(setup.frameCount);
    namespace fs = std::filesystem;
    if (!options.regenerate && fs::exists(marker) && readFile(marker) == expected) return folder;
    fs::remove_all(folder);
    fs::create_directories(options.data);
    std::fprintf(stderr, "generating %s (%d frames)...\n", entry.name, setup.frameCount);
    test::writeRecording(folder, setup);
    std::ofstream(marker) << expected;
    return folder;
}

struct Row {
    std::string name;
    double path = 0.0;
    double ate = 0.0;
    double drift = 0.0;
    // Heading RMS error after the alignment, degrees.
    double heading = 0.0;
    double tracking = 0.0;
    double cpu = 0.0;
    std::size_t outputs = 0;
    std::size_t matched = 0;
    // Seconds from the first frame to the first TRACKING output (-1: none),
    // and whether the last frame was TRACKING.
    double firstTracking = -1.0;
    bool trackedToEnd = false;
    std::string note;
};

// The YAML line that selects a parameter set, if any.
std::string parameterSetConfiguration(const std::string &set) {
    if (set.empty()) return "";
    return "parameterSets: [" + set + "]\n";
}

// What the suite is replayed with: --set's set, or with --aft the three back ends.
std::vector<Variant> variants(const Options &options) {
    if (!options.aft) return {{"", parameterSetConfiguration(options.parameterSet)}};
    return {{"EKF", ""}, {"useAft", "useAft: true\n"}, {"aft-slam", parameterSetConfiguration("aft-slam")}};
}

// One replay of an entry; seed < 0 keeps the configured random seed.
Row run(const Options &options, const SuiteEntry &entry, const Variant &variant, int seed) {
    test::RecordingSpec setup;
    const std::string folder = recordingFolder(options, entry, setup);
    const std::vector<tervalo::Pose> truth = test::readGroundTruth(folder + "/groundtruth.jsonl");

    tervalo::Vio::Builder vioBuilder = tervalo::Vio::builder();
    std::string configuration;
    if (!options.configPath.empty()) configuration = readFile(options.configPath) + "\n";
    configuration += variant.configuration;
    if (seed >= 0) configuration += "rngSeed: " + std::to_string(seed) + "\n";
    if (!configuration.empty()) vioBuilder.setConfigurationYAML(configuration);
    std::unique_ptr<tervalo::Replay> replay = tervalo::Replay::builder(folder, vioBuilder).build();
    std::mutex mutex;
    std::vector<test::TimedPose> tracked;
    std::size_t outputs = 0;
    replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        ++outputs;
        if (output->status == tervalo::TrackingStatus::TRACKING) {
            tracked.push_back(test::toTimedPose(output->pose));
        }
    });
    replay->setPlaybackSpeed(0.0);
    const double cpuStart = processCpuSeconds();
    std::string note;
    try {
        replay->runReplay();
        replay.reset();
    } catch (const std::exception &e) {
        note = e.what();
    }
    const double cpu = processCpuSeconds() - cpuStart;

    std::vector<test::TimedPose> truthPoses;
    for (const tervalo::Pose &pose : truth) truthPoses.push_back(test::toTimedPose(pose));
    Row row;
    row.name = entry.name;
    row.outputs = outputs;
    row.note = note;
    const test::TrajectoryError ate = test::alignedTrajectoryError(tracked, truthPoses);
    const test::TrajectoryError drift = test::trajectoryError(tracked, truthPoses);
    row.matched = ate.count;
    row.path = ate.pathLength;
    row.ate = ate.rmsError;
    row.drift = drift.finalError;
    row.heading = ate.headingRmsError * 180.0 / M_PI;
    row.tracking = truth.empty() ? 0.0 : static_cast<double>(ate.count) / truth.size();
    if (!tracked.empty() && !truth.empty()) {
        row.firstTracking = tracked.front().time - truth.front().time;
        // The last frame's output is TRACKING when the last tracked pose is that frame's.
        row.trackedToEnd = std::abs(tracked.back().time - truth.back().time) < 1e-6;
    }
    row.cpu = cpu / test::sequenceDuration(setup);
    if (ate.count == 0 && row.note.empty()) row.note = "no TRACKING output matched the truth";
    return row;
}

// The replays of one entry over the seeds: the mean of each figure, the
// spread of the error, the lowest tracking share.
struct Summary {
    Row mean;
    double lowestAte = 0.0;
    double highestAte = 0.0;
    // The latest first TRACKING over the replays; all tracked to the end.
    double latestFirstTracking = -1.0;
    bool allTrackedToEnd = true;
    std::string note;
};

Summary summarize(const std::vector<Row> &rows) {
    Summary summary;
    summary.mean.name = rows.front().name;
    summary.mean.path = rows.front().path;
    summary.mean.tracking = 1.0;
    summary.lowestAte = 1e300;
    std::size_t used = 0;
    for (const Row &r : rows) {
        if (!r.note.empty()) summary.note += (summary.note.empty() ? "" : "; ") + r.note;
        summary.mean.cpu += r.cpu / static_cast<double>(rows.size());
        summary.mean.tracking = std::min(summary.mean.tracking, r.tracking);
        summary.allTrackedToEnd = summary.allTrackedToEnd && r.trackedToEnd;
        if (r.firstTracking < 0.0) summary.latestFirstTracking = 1e300;
        summary.latestFirstTracking = std::max(summary.latestFirstTracking, r.firstTracking);
        if (r.matched == 0) continue;
        ++used;
        summary.mean.path = r.path;
        summary.mean.ate += r.ate;
        summary.mean.drift += r.drift;
        summary.mean.heading += r.heading;
        summary.mean.matched += r.matched;
        summary.lowestAte = std::min(summary.lowestAte, r.ate);
        summary.highestAte = std::max(summary.highestAte, r.ate);
    }
    // Any replay without a match fails the entry.
    if (used < rows.size()) summary.mean.matched = 0;
    if (used > 0) {
        summary.mean.ate /= static_cast<double>(used);
        summary.mean.drift /= static_cast<double>(used);
        summary.mean.heading /= static_cast<double>(used);
    }
    return summary;
}

} // namespace

// A name of --only that names no sequence would leave an empty table.
void checkSelectedSequences(const Options &options) {
    for (const std::string &name : options.only) {
        bool known = false;
        std::string names;
        for (const SuiteEntry &entry : SUITE) {
            known = known || name == entry.name;
            names += (names.empty() ? "" : ", ") + std::string(entry.name);
        }
        if (!known) usage("--only: no sequence `" + name + "`; the sequences are " + names);
    }
}

// Replays one entry over the seeds with one variant, one stderr line each.
Summary replayEntry(const Options &options, const SuiteEntry &entry, const Variant &variant) {
    const bool seeded = options.seeds > 1;
    std::vector<Row> rows;
    for (int seed = 0; seed < options.seeds; ++seed) {
        try {
            rows.push_back(run(options, entry, variant, seeded ? seed : -1));
        } catch (const std::exception &e) {
            Row row;
            row.name = entry.name;
            row.note = e.what();
            rows.push_back(row);
        }
        const Row &r = rows.back();
        const std::string label = (variant.label.empty() ? "" : " " + variant.label) +
                                  (seeded ? " seed " + std::to_string(seed) : "");
        std::fprintf(stderr,
                     "%s%s: ATE %.3f m (%.3f %%), drift %.2f %%, heading %.2f deg RMS, "
                     "TRACKING %.1f %%, %.2f CPU s/s\n",
                     r.name.c_str(), label.c_str(), r.ate, r.path > 0 ? 100.0 * r.ate / r.path : 0.0,
                     r.path > 0 ? 100.0 * r.drift / r.path : 0.0, r.heading, 100.0 * r.tracking, r.cpu);
    }
    return summarize(rows);
}

void printTable(const Options &options, const std::vector<Summary> &summaries) {
    const bool seeded = options.seeds > 1;
    if (seeded) {
        std::printf("Means over %d seeds.\n\n", options.seeds);
        std::printf("| sequence | path (m) | ATE (m) | ATE (%% of path) | ATE range (%% of path) | "
                    "final drift (%% of path) | heading RMS (deg) | lowest TRACKING (%% of frames) | "
                    "CPU s per data s |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
    } else {
        std::printf("| sequence | path (m) | ATE (m) | ATE (%% of path) | final drift (%% of path) | "
                    "heading RMS (deg) | TRACKING (%% of frames) | CPU s per data s |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
    }
    for (const Summary &summary : summaries) {
        const Row &r = summary.mean;
        if (r.matched == 0) {
            std::printf("| %s | %.1f | - | - |%s - | - | - | 0 | %.2f |\n", r.name.c_str(), r.path,
                        seeded ? " - |" : "", r.cpu);
        } else if (seeded) {
            std::printf("| %s | %.1f | %.3f | %.3f | %.3f-%.3f | %.2f | %.2f | %.1f | %.2f |\n",
                        r.name.c_str(), r.path, r.ate, 100.0 * r.ate / r.path,
                        100.0 * summary.lowestAte / r.path, 100.0 * summary.highestAte / r.path,
                        100.0 * r.drift / r.path, r.heading, 100.0 * r.tracking, r.cpu);
        } else {
            std::printf("| %s | %.1f | %.3f | %.3f | %.2f | %.2f | %.1f | %.2f |\n", r.name.c_str(),
                        r.path, r.ate, 100.0 * r.ate / r.path, 100.0 * r.drift / r.path, r.heading,
                        100.0 * r.tracking, r.cpu);
        }
        if (!summary.note.empty()) std::printf("\n%s: %s\n", r.name.c_str(), summary.note.c_str());
    }
}

// --aft: per sequence one row per back end, the EKF's first; the last two
// columns are the ATE and the CPU as multiples of the EKF's.
void printBackEndTable(const Options &options, const std::vector<Variant> &variantList,
                       const std::vector<Summary> &summaries) {
    std::printf("Means over %d seed%s.\n\n", options.seeds, options.seeds > 1 ? "s" : "");
    std::printf("| sequence | back end | ATE (%% of path) | ATE range (%% of path) | final drift (%% of path) | "
                "heading RMS (deg) | lowest TRACKING (%% of frames) | first TRACKING (s) | to the last frame | "
                "CPU s per data s | ATE / EKF | CPU / EKF |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    const std::size_t n = variantList.size();
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const Summary &summary = summaries[i];
        const Row &r = summary.mean;
        const Row &ekf = summaries[i - i % n].mean;
        const std::string &label = variantList[i % n].label;
        if (r.matched == 0) {
            std::printf("| %s | %s | - | - | - | - | 0 | - | no | %.2f | - | - |\n", r.name.c_str(), label.c_str(),
                        r.cpu);
        } else {
            const std::string ratio = ekf.matched > 0 ? util::formatMessage("%.2f", r.ate / ekf.ate) : "-";
            const std::string first = summary.latestFirstTracking < 1e299
                                          ? util::formatMessage("%.2f", summary.latestFirstTracking)
                                          : "-";
            std::printf("| %s | %s | %.3f | %.3f-%.3f | %.2f | %.2f | %.1f | %s | %s | %.2f | %s | %.2f |\n",
                        r.name.c_str(), label.c_str(), 100.0 * r.ate / r.path, 100.0 * summary.lowestAte / r.path,
                        100.0 * summary.highestAte / r.path, 100.0 * r.drift / r.path, r.heading,
                        100.0 * r.tracking, first.c_str(), summary.allTrackedToEnd ? "yes" : "no",
                        r.cpu, ratio.c_str(), ekf.cpu > 0.0 ? r.cpu / ekf.cpu : 0.0);
        }
        if (!summary.note.empty()) std::printf("\n%s (%s): %s\n", r.name.c_str(), label.c_str(), summary.note.c_str());
    }
}

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    checkSelectedSequences(options);
    const std::vector<Variant> variantList = variants(options);
    std::vector<Summary> summaries;
    for (const SuiteEntry &entry : SUITE) {
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), entry.name) == options.only.end()) {
            continue;
        }
        for (const Variant &variant : variantList) summaries.push_back(replayEntry(options, entry, variant));
    }
    if (options.aft) {
        printBackEndTable(options, variantList, summaries);
    } else {
        printTable(options, summaries);
    }
    bool failed = false;
    for (const Summary &summary : summaries) failed = failed || summary.mean.matched == 0;
    return failed ? 1 : 0;
}
