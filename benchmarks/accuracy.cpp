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
// --slam gives the SLAM table instead: the suite plus the SLAM walks (two
// walks of 110 s, stereo and mono, three laps through a hall divided into
// two rooms, so that a place comes back only after the other room; and the
// 10 s revisit of the room after a blind stretch), each replayed with the
// odometry alone, with `useSlam`, with `useSlam` and `slamPoseFeedback`, and
// with the parameter sets `offline-mapping` and `aft-slam` (--runs picks
// some: vio, slam, feedback, offline-mapping, aft-slam). Beside the errors
// it prints the loops SLAM closed, its key frames and the CPU of its steps
// (the SLAM thread's own clock around each step, mapper included; OpenCV on
// one thread) per key frame and against the rest of the process (the
// odometry and the replay). The AFT session of `aft-slam` runs another
// SLAM: its columns stay empty.
//
// --aft replays every sequence three ways, the EKF (the defaults), the
// optimisation-based odometry (`useAft: true`) and the `aft-slam` set, one
// after the other in this process, and prints them side by side with each
// one's ATE and CPU as a multiple of the EKF's, and when TRACKING began and
// whether it lasted to the last frame.
//
// Usage: bench_accuracy [--data FOLDER] [--seconds S] [--only NAME[,NAME...]]
//                       [--config FILE] [--set NAME] [--seeds N] [--first-seed K]
//                       [--vary-tracker-seed] [--regenerate] [--trace DIR] [--slam]
//                       [--runs NAME[,NAME...]] [--aft]
// FOLDER defaults to ./bench_accuracy_data; S (default 60, the fast flight
// 40) shortens or lengthens every sequence (a folder holds one length: a
// recording of another length there is refused, not replaced, without
// --regenerate); --config adds YAML settings
// after the recordings' own, for comparing settings; --set NAME runs with
// the named parameter set (as `parameterSets: [NAME]`). --seeds N replays each
// sequence with the visual update's random seeds 0 .. N-1 (the file of
// --config must then leave `rngSeed` unset): one replay differs from the
// next by a few tracks, which moves the error by tens of percent, so a
// change is judged by the mean and spread over seeds, not by one run.
// --first-seed K starts the seeds at K (K .. K+N-1): settings chosen on the
// first seeds fit those draws, so a change is also judged on seeds they
// were never chosen on.
// --vary-tracker-seed also gives each seed its own tracker RANSAC seed,
// `uprightRansacSeed` = its default (4649) + the seed, and names it at the end
// of the seed's line ("tracker seed 4652"); the --config file must then leave
// `uprightRansacSeed` unset. The tracker's RANSAC stages draw from one random
// stream that rngSeed does not reach, so without it every seed shares one
// realisation of that stream: a tracker change that draws differently moves
// all seeds alike, and a mean over seeds does not average it.
// --trace DIR writes every replay's outputs to DIR/<sequence>-<seed>.jsonl
// (DIR/<sequence>-<run>-<seed>.jsonl in a table of runs, --slam or --aft),
// one line per output (time, status, position, orientation, velocity, the
// filter's IMU biases with their variances, the stillness flags, the
// camera-IMU time shift and the frame's visual update: tracks tried, applied
// and refused by the gate), for
// comparing the state with the recording's groundtruth.jsonl over time.
// With --slam it also writes DIR/<sequence>-<seed>-slam.jsonl, one line per
// SLAM step: whether it closed a loop or placed its key frame, and the key
// frames of its result (time, camera centre and camera-to-map rotation
// (w, x, y, z) in map coordinates), for seeing what each loop moved.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "api/builder_data.hpp"
#include "api/control_components.hpp"
#include "api/output.hpp"
#include "config/parameters.hpp"
#include "examples/synthetic/recording_generator.hpp"
#include "examples/synthetic/trajectory_error.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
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
    // Replayed by --slam runs only, or when --only names it.
    bool slamWalk = false;
    // The revisit after a blind stretch (blindRevisitSpec, fixed length) in
    // place of a hand-held walk.
    bool blindRevisit = false;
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
    {"stereo-plain-walls-long", test::Handheld::PLAIN_WALLS_LONG, 56.0},
    {"stereo-two-rooms", test::Handheld::TWO_ROOMS, 110.0, true},
    {"mono-two-rooms", test::Handheld::TWO_ROOMS_MONO, 110.0, true},
    {"stereo-revisit", test::Handheld::STEREO, 10.0, true, true},
};

// A configuration a table replays each sequence with: the name --runs
// takes, the table's label, the YAML added.
struct Variant {
    const char *name;
    const char *label;
    const char *configuration;
};
// The runs of a --slam table, VIO alone first.
const Variant SLAM_RUNS[] = {
    {"vio", "VIO alone", ""},
    {"slam", "`useSlam`", "useSlam: true\n"},
    {"feedback", "`useSlam` + `slamPoseFeedback`", "useSlam: true\nslamPoseFeedback: true\n"},
    {"offline-mapping", "`offline-mapping`", "parameterSets: [offline-mapping]\n"},
    {"aft-slam", "`aft-slam`", "parameterSets: [aft-slam]\n"},
};
// The back ends of an --aft table, the EKF first.
const Variant AFT_RUNS[] = {
    {"ekf", "EKF", ""},
    {"aft", "`useAft`", "useAft: true\n"},
    {"aft-slam", "`aft-slam`", "parameterSets: [aft-slam]\n"},
};

struct Options {
    std::string data = "bench_accuracy_data";
    double scale = 1.0;
    std::vector<std::string> only;
    std::string configPath;
    std::string parameterSet;
    int seeds = 1;
    int firstSeed = 0;
    bool varyTrackerSeed = false;
    bool regenerate = false;
    std::string traceFolder;
    bool slam = false;
    std::vector<std::string> runs;
    bool aft = false;
};

// `uprightRansacSeed` of seed 0 under --vary-tracker-seed: seed 0's line is the plain one.
const int DEFAULT_TRACKER_SEED = odometry::ParametersTracker{}.uprightRansacSeed;

// The tracker RANSAC seed of a replay's seed, or -1 where the configured one is kept.
int trackerSeed(const Options &options, int seed) {
    return options.varyTrackerSeed ? DEFAULT_TRACKER_SEED + seed : -1;
}

[[noreturn]] void usage(const std::string &message) {
    std::cerr << "bench_accuracy: " << message
              << "\nUsage: bench_accuracy [--data FOLDER] [--seconds S] [--only NAME[,NAME...]]"
                 " [--config FILE] [--set NAME] [--seeds N] [--first-seed K] [--vary-tracker-seed]"
                 " [--regenerate]"
                 " [--trace DIR] [--slam] [--runs NAME[,NAME...]] [--aft]\n";
    std::exit(2);
}

std::vector<std::string> splitNames(const std::string &text) {
    std::vector<std::string> names;
    std::stringstream stream(text);
    for (std::string name; std::getline(stream, name, ',');) names.push_back(name);
    return names;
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
            options.only = splitNames(value());
        } else if (argument == "--slam") {
            options.slam = true;
        } else if (argument == "--runs") {
            options.runs = splitNames(value());
        } else if (argument == "--config") {
            options.configPath = value();
        } else if (argument == "--set") {
            options.parameterSet = value();
        } else if (argument == "--seeds") {
            options.seeds = std::atoi(value().c_str());
            if (options.seeds < 1) usage("--seeds must be at least 1");
        } else if (argument == "--first-seed") {
            options.firstSeed = std::atoi(value().c_str());
            if (options.firstSeed < 0) usage("--first-seed must not be negative");
        } else if (argument == "--vary-tracker-seed") {
            options.varyTrackerSeed = true;
        } else if (argument == "--regenerate") {
            options.regenerate = true;
        } else if (argument == "--trace") {
            options.traceFolder = value();
        } else if (argument == "--aft") {
            options.aft = true;
        } else {
            usage("unknown argument " + argument);
        }
    }
    if (options.aft && !options.parameterSet.empty()) usage("--aft chooses the parameter sets itself");
    if (options.aft && options.slam) usage("--aft and --slam are two different tables");
    const int trackerSeedRoom = std::numeric_limits<int>::max() - DEFAULT_TRACKER_SEED;
    if (options.varyTrackerSeed && options.firstSeed > trackerSeedRoom - (options.seeds - 1)) {
        usage("--vary-tracker-seed: the last seed's tracker seed does not fit an int");
    }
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
// complete once its ground truth and the length marker are written). A
// complete folder of another length is another run's data (often a shared
// folder): it is replaced only with --regenerate.
std::string recordingFolder(const Options &options, const SuiteEntry &entry,
                            test::RecordingSpec &setup) {
    setup = entry.blindRevisit ? test::blindRevisitSpec() : test::handheldSpec(entry.kind, entry.seconds * options.scale);
    const std::string folder = options.data + "/" + entry.name;
    const std::string marker = folder + "/frames.txt";
    const std::string expected = std::to_string(setup.frameCount);
    namespace fs = std::filesystem;
    if (!options.regenerate && fs::exists(marker)) {
        const std::string found = readFile(marker);
        if (found == expected) return folder;
        throw std::runtime_error(folder + " holds " + found + " frames, not " + expected +
                                 ": give another --data folder for this --seconds, or "
                                 "--regenerate to replace it");
    }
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
    // `uprightRansacSeed` set for this replay (--vary-tracker-seed), else -1.
    int trackerSeed = -1;
    std::string note;
    // The classic SLAM's steps (--slam): key frames, loops closed, the
    // steps' CPU seconds and the rest of the process's.
    std::size_t keyFrames = 0;
    std::size_t loops = 0;
    double slamCpu = 0.0;
    double restCpu = 0.0;
};

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// What the SLAM steps of one replay did; written on the SLAM thread.
struct SlamCounts {
    std::mutex mutex;
    std::size_t keyFrames = 0;
    std::size_t loops = 0;
    double cpu = 0.0;
    // The step trace of --trace, when open.
    std::ofstream trace;
};

// One SLAM step as a JSON line of the step trace.
std::string slamTraceLine(const slam::Slam::Result &result) {
    std::string line = std::string("{\"loop\":") + (result.loopClosed ? "true" : "false") +
                       ",\"placed\":" + (result.placed ? "true" : "false") + ",\"keyFrames\":[";
    for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
        const slam::Slam::KeyFramePose &keyFrame = result.keyFrames[k];
        const Eigen::Matrix3d cameraToMap = keyFrame.pose.topLeftCorner<3, 3>().transpose();
        const Eigen::Vector3d centre = -cameraToMap * keyFrame.pose.topRightCorner<3, 1>();
        const Eigen::Quaterniond rotation(cameraToMap);
        char text[256];
        std::snprintf(text, sizeof(text), "%s{\"time\":%.6f,\"centre\":[%.6f,%.6f,%.6f],\"rotation\":[%.9f,%.9f,%.9f,%.9f]}",
                      k ? "," : "", keyFrame.time, centre.x(), centre.y(), centre.z(), rotation.w(), rotation.x(),
                      rotation.y(), rotation.z());
        line += text;
    }
    return line + "]}";
}

// Counts and times every step of the synchronous SLAM it wraps.
class CountedSyncSlam : public slam::SyncSlam {
public:
    CountedSyncSlam(std::unique_ptr<slam::SyncSlam> inner, SlamCounts &counts)
        : inner(std::move(inner)), counts(counts) {}

    bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        const double start = threadCpuSeconds();
        const bool done = inner->process(input, result);
        const double seconds = threadCpuSeconds() - start;
        std::lock_guard<std::mutex> lock(counts.mutex);
        ++counts.keyFrames;
        counts.loops += result.loopClosed ? 1 : 0;
        counts.cpu += seconds;
        if (counts.trace.is_open() && result.valid) counts.trace << slamTraceLine(result) << "\n";
        return done;
    }

private:
    std::unique_ptr<slam::SyncSlam> inner;
    SlamCounts &counts;
};

// The session's odometry core, its SLAM counted (--slam).
void countSlamSteps(tervalo::Vio::Builder &builder, SlamCounts &counts) {
    const api::SyncSlamWrapper wrap = [&counts](std::unique_ptr<slam::SyncSlam> built) {
        return std::unique_ptr<slam::SyncSlam>(std::make_unique<CountedSyncSlam>(std::move(built), counts));
    };
    api::builderData(builder).controlFactory = [wrap](const odometry::Parameters &parameters,
                                                      const odometry::Control::OutputCallback &callback,
                                                      api::OutputProcessor *processor) {
        return odometry::Control::create(parameters, callback, processor, api::sessionControlComponents(wrap));
    };
}

// The YAML line that selects the parameter set of --set, if any.
std::string parameterSetConfiguration(const Options &options) {
    if (options.parameterSet.empty()) return "";
    return "parameterSets: [" + options.parameterSet + "]\n";
}

// The output's JSON line with the filter's biases and stillness flags added.
std::string traceLine(const tervalo::VioOutput &output) {
    std::string line = output.asJson();
    const auto *internal = dynamic_cast<const api::InternalAPI::Output *>(&output);
    if (!internal || line.empty() || line.back() != '}') return line;
    const auto number = [](double x) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.9g", x);
        return std::string(text);
    };
    const auto vector = [](const tervalo::Vector3d &v) {
        char text[96];
        std::snprintf(text, sizeof(text), "[%.9g,%.9g,%.9g]", v.x, v.y, v.z);
        return std::string(text);
    };
    line.pop_back();
    line += ",\"gyroBias\":" + vector(internal->biasMeanGyroscopeAdditive) +
            ",\"accBias\":" + vector(internal->biasMeanAccelerometerAdditive) +
            ",\"gyroBiasVariance\":" + vector(internal->biasVarianceGyroscopeAdditive) +
            ",\"accBiasVariance\":" + vector(internal->biasVarianceAccelerometerAdditive) +
            ",\"stationaryVisual\":" + (internal->stationaryVisual ? "true" : "false") +
            ",\"stationaryImu\":" + (internal->stationaryImu ? "true" : "false") +
            ",\"timeShift\":" + number(internal->timeShift) +
            ",\"visualUpdate\":{\"tried\":" + std::to_string(internal->visualUpdateTried) +
            ",\"used\":" + std::to_string(internal->visualUpdateUsed) +
            ",\"gateRejected\":" + std::to_string(internal->visualUpdateGateRejected) + "}}";
    return line;
}

// One replay of an entry with `runConfiguration` after the --config file;
// seed < 0 keeps the configured random seed.
Row run(const Options &options, const SuiteEntry &entry, int seed, const std::string &runConfiguration,
        const char *runName) {
    test::RecordingSpec setup;
    const std::string folder = recordingFolder(options, entry, setup);
    const std::vector<tervalo::Pose> truth = test::readGroundTruth(folder + "/groundtruth.jsonl");

    tervalo::Vio::Builder vioBuilder = tervalo::Vio::builder();
    std::string configuration;
    if (!options.configPath.empty()) configuration = readFile(options.configPath) + "\n";
    configuration += runConfiguration;
    configuration += parameterSetConfiguration(options);
    if (seed >= 0) configuration += "rngSeed: " + std::to_string(seed) + "\n";
    const int tracker = trackerSeed(options, std::max(seed, 0));
    if (tracker >= 0) configuration += "uprightRansacSeed: " + std::to_string(tracker) + "\n";
    if (!configuration.empty()) vioBuilder.setConfigurationYAML(configuration);
    SlamCounts counts;
    if (options.slam) countSlamSteps(vioBuilder, counts);
    std::unique_ptr<tervalo::Replay> replay = tervalo::Replay::builder(folder, vioBuilder).build();
    std::mutex mutex;
    std::vector<test::TimedPose> tracked;
    std::size_t outputs = 0;
    std::ofstream trace;
    if (!options.traceFolder.empty()) {
        std::filesystem::create_directories(options.traceFolder);
        // A table of several runs names each run's trace, or the next run would overwrite it.
        const std::string path = options.traceFolder + "/" + entry.name + "-" +
                                 (runName ? std::string(runName) + "-" : std::string()) +
                                 std::to_string(std::max(seed, 0)) + ".jsonl";
        trace.open(path);
        if (!trace) throw std::runtime_error("cannot write " + path);
        if (options.slam) {
            const std::string slamPath = path.substr(0, path.size() - 6) + "-slam.jsonl";
            counts.trace.open(slamPath);
            if (!counts.trace) throw std::runtime_error("cannot write " + slamPath);
        }
    }
    replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        ++outputs;
        if (trace.is_open()) trace << traceLine(*output) << "\n";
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
    row.trackerSeed = tracker;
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
    {
        std::lock_guard<std::mutex> lock(counts.mutex);
        row.keyFrames = counts.keyFrames;
        row.loops = counts.loops;
        row.slamCpu = counts.cpu;
    }
    row.restCpu = cpu - row.slamCpu;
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
    const double n = static_cast<double>(rows.size());
    for (const Row &r : rows) {
        if (!r.note.empty()) summary.note += (summary.note.empty() ? "" : "; ") + r.note;
        summary.mean.cpu += r.cpu / n;
        summary.mean.keyFrames += r.keyFrames;
        summary.mean.loops += r.loops;
        summary.mean.slamCpu += r.slamCpu / n;
        summary.mean.restCpu += r.restCpu / n;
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

void printSeedLine(const Row &r, bool seeded, int seed, const char *run) {
    std::fprintf(stderr,
                 "%s%s%s%s: ATE %.3f m (%.3f %%), drift %.2f %%, heading %.2f deg RMS, "
                 "TRACKING %.1f %%, %.2f CPU s/s",
                 r.name.c_str(), run ? " " : "", run ? run : "",
                 seeded ? (" seed " + std::to_string(seed)).c_str() : "", r.ate,
                 r.path > 0 ? 100.0 * r.ate / r.path : 0.0, r.path > 0 ? 100.0 * r.drift / r.path : 0.0,
                 r.heading, 100.0 * r.tracking, r.cpu);
    if (r.trackerSeed >= 0) std::fprintf(stderr, ", tracker seed %d", r.trackerSeed);
    if (r.keyFrames > 0) {
        std::fprintf(stderr, ", %zu key frames, %zu loops, SLAM %.1f ms per key frame", r.keyFrames, r.loops,
                     1e3 * r.slamCpu / static_cast<double>(r.keyFrames));
    }
    std::fprintf(stderr, "%s%s\n", r.note.empty() ? "" : ": ", r.note.c_str());
}

std::vector<Row> runSeeds(const Options &options, const SuiteEntry &entry, const std::string &configuration,
                          const char *runName) {
    const bool seeded = options.seeds > 1 || options.firstSeed > 0;
    std::vector<Row> rows;
    for (int seed = options.firstSeed; seed < options.firstSeed + options.seeds; ++seed) {
        try {
            rows.push_back(run(options, entry, seeded ? seed : -1, configuration, runName));
        } catch (const std::exception &e) {
            Row row;
            row.name = entry.name;
            row.trackerSeed = trackerSeed(options, seed);
            row.note = e.what();
            rows.push_back(row);
        }
        printSeedLine(rows.back(), seeded, seed, runName);
    }
    return rows;
}

// "3 seeds", or "3 seeds (rngSeed 10-12)" where they do not start at 0, and
// "; uprightRansacSeed 4659-4661" in the brackets under --vary-tracker-seed.
std::string seedsText(const Options &options) {
    std::string text = std::to_string(options.seeds) + (options.seeds > 1 ? " seeds" : " seed");
    const auto range = [&](int first) {
        const std::string last = std::to_string(first + options.seeds - 1);
        return std::to_string(first) + (options.seeds > 1 ? "-" + last : std::string());
    };
    std::vector<std::string> parts;
    if (options.firstSeed > 0) parts.push_back("rngSeed " + range(options.firstSeed));
    if (options.varyTrackerSeed) {
        parts.push_back("uprightRansacSeed " + range(trackerSeed(options, options.firstSeed)));
    }
    if (parts.empty()) return text;
    text += " (" + parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
    return text + ")";
}

bool selected(const Options &options, const SuiteEntry &entry) {
    if (options.only.empty()) return options.slam || !entry.slamWalk;
    return std::find(options.only.begin(), options.only.end(), entry.name) != options.only.end();
}

// The odometry's table: one line per sequence.
int printOdometryTable(const Options &options, const std::vector<Summary> &summaries) {
    const bool seeded = options.seeds > 1;
    if (seeded) {
        std::printf("Means over %s.\n\n", seedsText(options).c_str());
        std::printf("| sequence | path (m) | ATE (m) | ATE (%% of path) | ATE range (%% of path) | "
                    "final drift (%% of path) | heading RMS (deg) | lowest TRACKING (%% of frames) | "
                    "CPU s per data s |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
    } else {
        std::printf("| sequence | path (m) | ATE (m) | ATE (%% of path) | final drift (%% of path) | "
                    "heading RMS (deg) | TRACKING (%% of frames) | CPU s per data s |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
    }
    bool failed = false;
    for (const Summary &summary : summaries) {
        const Row &r = summary.mean;
        if (r.matched == 0) {
            failed = true;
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
    return failed ? 1 : 0;
}

struct VariantLine {
    const Variant *run;
    Summary summary;
};

// Per selected sequence, one line per variant (those --runs names, or all).
template <std::size_t N>
std::vector<std::vector<VariantLine>> replayVariants(const Options &options, const Variant (&variants)[N]) {
    std::vector<std::vector<VariantLine>> sequences;
    for (const SuiteEntry &entry : SUITE) {
        if (!selected(options, entry)) continue;
        std::vector<VariantLine> lines;
        for (const Variant &variant : variants) {
            if (!options.runs.empty() &&
                std::find(options.runs.begin(), options.runs.end(), variant.name) == options.runs.end()) {
                continue;
            }
            lines.push_back({&variant, summarize(runSeeds(options, entry, variant.configuration, variant.name))});
        }
        sequences.push_back(std::move(lines));
    }
    return sequences;
}

// The SLAM table: per sequence one line per run, the VIO line first.
int printSlamTable(const Options &options, const std::vector<std::vector<VariantLine>> &sequences) {
    std::printf("Means over %s; loops and key frames: totals over the seeds; SLAM CPU: the steps' "
                "own, per key frame and against the rest of the process.\n\n",
                seedsText(options).c_str());
    std::printf("| sequence | run | ATE (%% of path) | ATE / VIO's | final drift (%% of path) | loops closed | "
                "key frames | SLAM ms CPU per key frame | SLAM CPU / rest (%%) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    bool failed = false;
    for (const std::vector<VariantLine> &lines : sequences) {
        double vioAte = 0.0;
        for (const VariantLine &line : lines) {
            const Row &r = line.summary.mean;
            if (line.run == &SLAM_RUNS[0] && r.matched > 0) vioAte = r.ate;
            if (r.matched == 0) {
                failed = true;
                std::printf("| %s | %s | - | - | - | - | - | - | - |\n", r.name.c_str(), line.run->label);
                continue;
            }
            std::printf("| %s | %s | %.3f | ", r.name.c_str(), line.run->label, 100.0 * r.ate / r.path);
            if (vioAte > 0.0) {
                std::printf("%.2f", r.ate / vioAte);
            } else {
                std::printf("-");
            }
            std::printf(" | %.2f | ", 100.0 * r.drift / r.path);
            if (r.keyFrames > 0) {
                std::printf("%zu | %zu | %.1f | %.0f |\n", r.loops, r.keyFrames,
                            1e3 * r.slamCpu * options.seeds / static_cast<double>(r.keyFrames),
                            r.restCpu > 0.0 ? 100.0 * r.slamCpu / r.restCpu : 0.0);
            } else {
                std::printf("- | - | - | - |\n");
            }
        }
        for (const VariantLine &line : lines) {
            if (!line.summary.note.empty()) {
                std::printf("\n%s, %s: %s\n", line.summary.mean.name.c_str(), line.run->label,
                            line.summary.note.c_str());
            }
        }
    }
    return failed ? 1 : 0;
}

// --aft: per sequence one row per back end, the EKF's first; the last two
// columns are the ATE and the CPU as multiples of the EKF's.
int printBackEndTable(const Options &options, const std::vector<std::vector<VariantLine>> &sequences) {
    std::printf("Means over %s.\n\n", seedsText(options).c_str());
    std::printf("| sequence | back end | ATE (%% of path) | ATE range (%% of path) | final drift (%% of path) | "
                "heading RMS (deg) | lowest TRACKING (%% of frames) | first TRACKING (s) | to the last frame | "
                "CPU s per data s | ATE / EKF | CPU / EKF |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool failed = false;
    for (const std::vector<VariantLine> &lines : sequences) {
        const Row &ekf = lines.front().summary.mean;
        for (const VariantLine &line : lines) {
            const Summary &summary = line.summary;
            const Row &r = summary.mean;
            const char *label = line.run->label;
            if (r.matched == 0) {
                failed = true;
                std::printf("| %s | %s | - | - | - | - | 0 | - | no | %.2f | - | - |\n", r.name.c_str(), label,
                            r.cpu);
            } else {
                const std::string ratio = ekf.matched > 0 ? util::formatMessage("%.2f", r.ate / ekf.ate) : "-";
                const std::string first = summary.latestFirstTracking < 1e299
                                              ? util::formatMessage("%.2f", summary.latestFirstTracking)
                                              : "-";
                std::printf("| %s | %s | %.3f | %.3f-%.3f | %.2f | %.2f | %.1f | %s | %s | %.2f | %s | %.2f |\n",
                            r.name.c_str(), label, 100.0 * r.ate / r.path, 100.0 * summary.lowestAte / r.path,
                            100.0 * summary.highestAte / r.path, 100.0 * r.drift / r.path, r.heading,
                            100.0 * r.tracking, first.c_str(), summary.allTrackedToEnd ? "yes" : "no", r.cpu,
                            ratio.c_str(), ekf.cpu > 0.0 ? r.cpu / ekf.cpu : 0.0);
            }
            if (!summary.note.empty()) std::printf("\n%s (%s): %s\n", r.name.c_str(), label, summary.note.c_str());
        }
    }
    return failed ? 1 : 0;
}

} // namespace

// Every name of an option must name an entry of its table.
template <typename Entries>
void checkNames(const std::vector<std::string> &selected, const Entries &entries, const std::string &option,
                const std::string &noun) {
    for (const std::string &name : selected) {
        bool known = false;
        std::string names;
        for (const auto &entry : entries) {
            known = known || name == entry.name;
            names += (names.empty() ? "" : ", ") + std::string(entry.name);
        }
        if (!known) usage(option + ": no " + noun + " `" + name + "`; the " + noun + "s are " + names);
    }
}

// A name of --only or --runs that names nothing would leave an empty table.
void checkSelectedNames(const Options &options) {
    checkNames(options.only, SUITE, "--only", "sequence");
    if (!options.runs.empty() && !options.slam) usage("--runs needs --slam");
    checkNames(options.runs, SLAM_RUNS, "--runs", "run");
}

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    checkSelectedNames(options);
    if (options.aft) return printBackEndTable(options, replayVariants(options, AFT_RUNS));
    if (!options.slam) {
        std::vector<Summary> summaries;
        for (const SuiteEntry &entry : SUITE) {
            if (selected(options, entry)) summaries.push_back(summarize(runSeeds(options, entry, "", nullptr)));
        }
        return printOdometryTable(options, summaries);
    }
    // The SLAM steps are timed on their own thread: OpenCV must not spread them.
    cv::setNumThreads(1);
    const std::vector<std::vector<VariantLine>> sequences = replayVariants(options, SLAM_RUNS);
    return printSlamTable(options, sequences);
}
