// The replay's builder, its construction from a recording folder, the
// replay loop with pacing, and shutdown.

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <yaml-cpp/exceptions.h>

#include "api/builder_data.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/internal_replay_impl.hpp"
#include "replay/replay_video_setup.hpp"
#include "replay/video_reader.hpp"
#include "tracker/frame/undistorter.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/recording_file.hpp"
#include "util/thread.hpp"

namespace tervalo {

Replay::~Replay() = default;

Replay::Builder::Data::~Data() = default;

Replay::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Replay::Builder Replay::builder(const std::string &dataFolder, Vio::Builder vioBuilder) {
    auto data = std::make_shared<api::ReplayBuilderData>();
    data->dataFolder = dataFolder;
    data->vioBuilder = std::move(vioBuilder);
    return Builder(std::move(data));
}

Replay::Builder Replay::Builder::setFfmpeg(bool ffmpeg) {
    api::replayBuilderData(*this).ffmpeg = ffmpeg;
    return *this;
}

Replay::Builder Replay::Builder::setIgnoreFolderConfiguration(bool ignore) {
    api::replayBuilderData(*this).ignoreFolderConfiguration = ignore;
    return *this;
}

Replay::Builder Replay::Builder::setStartTime(double seconds) {
    api::ReplayBuilderData &d = api::replayBuilderData(*this);
    d.startTime = seconds;
    d.startTimeSet = true;
    return *this;
}

Replay::Builder Replay::Builder::setStopTime(double seconds) {
    api::ReplayBuilderData &d = api::replayBuilderData(*this);
    d.stopTime = seconds;
    d.stopTimeSet = true;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
    return api::InternalReplay::create(api::replayBuilderData(*this));
}

} // namespace tervalo

namespace api {

ReplayBuilderData &replayBuilderData(tervalo::Replay::Builder &builder) {
    TERVALO_CHECK(builder.data);
    auto *data = dynamic_cast<ReplayBuilderData *>(builder.data.get());
    TERVALO_CHECK(data);
    return *data;
}

std::unique_ptr<InternalReplay> InternalReplay::create(ReplayBuilderData &data,
                                                       const SessionFactory &sessionFactory) {
    if (data.dataFolder.empty()) util::throwError("no dataFolder");
    // Else every file of it would be "missing", the calibration first.
    util::checkRecordingFolder(data.dataFolder);
    return std::make_unique<odometry::InternalReplayImpl>(data, sessionFactory);
}

} // namespace api

namespace odometry {

namespace {

// A configuration or calibration file is a few kilobytes; more is not one.
constexpr std::size_t MAX_RECORDING_TEXT_BYTES = 1 << 20;

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `source` names the text in errors: yaml-cpp counts lines but names no file.
void readYaml(Parameters &parameters, const std::string &text, const std::string &source) {
    std::istringstream stream(text);
    try {
        readParametersFromYaml(parameters, stream);
    } catch (const YAML::InvalidNode &) {
        // What yaml-cpp says of a document that is a list.
        util::throwError("%s: the text is a list; settings are `key: value` lines.",
                         source.c_str());
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(source + ": " + e.what());
    } catch (const std::runtime_error &e) {
        util::throwError("%s: %s", source.c_str(), util::withoutErrorPrefix(e.what()).c_str());
    }
}

// The names of the two configuration texts in messages.
const char *const CALLER_YAML = "the caller's YAML configuration";

std::string folderYamlName(const std::string &folder) {
    return util::shortenedPath(util::joinPath(folder, "vio_config.yaml"));
}

void readJson(Parameters &parameters, const std::string &text) {
    std::istringstream stream(text);
    readParametersFromJson(parameters, stream);
}

// Settings that a recording's own vio_config.yaml may not set, only the
// caller: which files are read or written outside the folder, the encoder's
// command-line arguments, and how much memory, which processors and how long
// a run takes.
struct CallerOnlySetting {
    const char *name;
    bool (*same)(const Parameters &, const Parameters &);
    void (*restore)(Parameters &, const Parameters &);
    // Matters only when the replay records (recorded configurations carry it).
    bool onlyWhenRecording;
};

#define TERVALO_CALLER_ONLY(block, key, onlyWhenRecording) \
    CallerOnlySetting { \
        #key, [](const Parameters &a, const Parameters &b) { return a.block.key == b.block.key; }, \
            [](Parameters &to, const Parameters &from) { to.block.key = from.block.key; }, \
            onlyWhenRecording \
    }

const CallerOnlySetting CALLER_ONLY_SETTINGS[] = {
    TERVALO_CALLER_ONLY(slam, mapSavePath, false),
    TERVALO_CALLER_ONLY(slam, poseTrailPath, false),
    TERVALO_CALLER_ONLY(slam, reconstructionMeshPath, false),
    TERVALO_CALLER_ONLY(slam, calibrationOutputPath, false),
    TERVALO_CALLER_ONLY(slam, mapLoadPath, false),
    TERVALO_CALLER_ONLY(slam, aprilTagPath, false),
    TERVALO_CALLER_ONLY(odometry, vpsMapPath, false),
    TERVALO_CALLER_ONLY(odometry, videoCodecOptions, true),
    TERVALO_CALLER_ONLY(odometry, losslessVideoCodecOptions, true),
    TERVALO_CALLER_ONLY(odometry, replayQueueSize, false),
    TERVALO_CALLER_ONLY(odometry, replayRepeatCount, false),
    TERVALO_CALLER_ONLY(odometry, cpuAffinityWorkers, false),
};

#undef TERVALO_CALLER_ONLY

// A recording from someone else must not choose where files are written nor
// what resources the run takes: the caller-only settings that only the
// folder's configuration sets go back to what they were before it was read,
// and its video filter keeps only filters that touch no files. `before` is
// the record before any configuration.
void limitFolderSettings(Parameters &parameters, const Parameters &before,
                         const std::string &folder, const std::string &folderYaml,
                         const std::string &callerYaml, const std::string &callerJson,
                         bool recording) {
    if (folderYaml.empty()) return;
    Parameters fromFolder = before;
    readYaml(fromFolder, folderYaml, folderYamlName(folder));
    Parameters fromCaller = before;
    if (!callerYaml.empty()) readYaml(fromCaller, callerYaml, CALLER_YAML);
    if (!callerJson.empty()) readJson(fromCaller, callerJson);
    for (const CallerOnlySetting &setting : CALLER_ONLY_SETTINGS) {
        if (setting.same(fromFolder, before)) continue;
        if (!setting.same(fromCaller, before)) continue;
        setting.restore(parameters, before);
        if (setting.onlyWhenRecording && !recording) continue;
        util::warn("Ignoring `%s` of the recording's vio_config.yaml: a recording does not "
                   "choose which files are read or written, the encoder's arguments or what the "
                   "run takes. Set it in your own configuration.",
                   setting.name);
    }
    const std::string &filter = fromFolder.tracker.videoFilter;
    if (filter != before.tracker.videoFilter &&
        fromCaller.tracker.videoFilter == before.tracker.videoFilter) {
        parameters.tracker.videoFilter = allowedRecordingVideoFilter(filter);
    }
}

// Comments are not JSON. The failure names the source and where the parser
// stopped, so a hand-edited file can be mended without guessing.
nlohmann::json parseCalibration(const std::string &text, const std::string &source) {
    try {
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::parse_error &error) {
        std::string reason = error.what();
        const std::size_t start = reason.find("] ");
        if (start != std::string::npos) reason = reason.substr(start + 2);
        util::throwError("The calibration is not valid JSON. %s: %.300s", source.c_str(),
                         reason.c_str());
    }
}

} // namespace

InternalReplayImpl::InternalReplayImpl(api::ReplayBuilderData &data,
                                       const SessionFactory &sessionFactory) {
    parameters = std::make_shared<CommandLineParameters>(0, nullptr);
    Parameters &p = parameters->parameters;
    CommandLineParameters::ToolOptions &options = parameters->toolOptions;
    if (data.stopTimeSet) options.runUntilSeconds = data.stopTime;
    if (data.startTimeSet) p.odometry.skipUntilSeconds = data.startTime;

    // Configuration: the folder's own vio_config.yaml, then the caller's
    // YAML, each read on its own so that nothing in the recording's text can
    // hide the caller's; then the caller's JSON.
    api::BuilderData &vio = api::builderData(data.vioBuilder);
    const std::string folderYaml =
        data.ignoreFolderConfiguration
            ? std::string()
            : util::readRecordingFileIfPresent(data.dataFolder, "vio_config.yaml",
                                               MAX_RECORDING_TEXT_BYTES);
    const std::string callerYaml = vio.configurationYaml;
    const std::string callerJson = vio.configurationJson;
    std::string yaml = folderYaml;
    if (!callerYaml.empty()) {
        yaml = folderYaml.empty() ? callerYaml : folderYaml + "\n" + callerYaml;
    }
    vio.configurationYaml = yaml;

    const Parameters before = p;
    readYaml(p, folderYaml, folderYamlName(data.dataFolder));
    readYaml(p, callerYaml, CALLER_YAML);
    // A replay feeds the session from one worker: the odometry, SLAM and the
    // output delivery run on it too, so that replays are repeatable.
    p.odometry.vioThread = false;
    p.odometry.useOutputThreads = false;
    p.odometry.outputQueueDropOldest = false;
    p.odometry.pollVioOutputs = false;
    p.odometry.suppressVioOutputs = false;
    p.slam.asyncSlam = false;
    if (!callerJson.empty()) readJson(p, callerJson);
    if (p.odometry.replayWithThreads) {
        p.odometry.vioThread = true;
        p.odometry.useOutputThreads = true;
        p.slam.asyncSlam = true;
    }
    limitFolderSettings(p, before, data.dataFolder, folderYaml, callerYaml, callerJson,
                        !vio.recordingFolder.empty());
    // Before anything is allocated from the settings.
    checkParameterRanges(p);

    p.tracker.opticalFlowDebugMode = options.displayOpticalFlow;
    p.tracker.epipolarDebugMode = options.displayStereoEpipolarCurves;
    p.tracker.detectionMaskDebug = options.displayFeatureDetectionMask;
    if (options.logLevel >= 2) p.verbosity = options.logLevel >= 3 ? 3 : 2;
    vio.parameters = parameters;

    replayQueue = std::make_unique<util::BoundedProcessingQueue>(
        static_cast<std::size_t>(std::max(0, p.odometry.replayQueueSize)), "replayQueue");

    if (p.odometry.timingStats) {
        const bool history = p.odometry.timingStatsHistory;
        util::TimingStats::createGlobal(history);
        replayTiming = std::make_unique<util::TimingStats>("Replay", history);
        latencyStatistics = std::make_unique<LatencyStatistics>(history);
    }

    std::string calibrationPath;
    if (!options.calibrationPath.empty()) {
        calibrationPath = options.calibrationPath;
        if (!util::canOpenFile(calibrationPath)) {
            util::throwError("Custom calibration not found at %s.", calibrationPath.c_str());
        }
    }
    std::string calibrationText = vio.calibrationJson;
    std::string calibrationSource = "the builder's calibration";
    if (calibrationText.empty() && !calibrationPath.empty()) {
        calibrationText = util::readFileToString(calibrationPath);
        calibrationSource = util::shortenedPath(calibrationPath);
    } else if (calibrationText.empty()) {
        calibrationText = util::readRecordingFileIfPresent(data.dataFolder, "calibration.json",
                                                           MAX_RECORDING_TEXT_BYTES);
        calibrationSource = "calibration.json";
    }
    if (calibrationText.empty()) {
        util::throwError("No calibration found. Place `calibration.json` in the data folder.");
    }
    const nlohmann::json calibration = parseCalibration(calibrationText, calibrationSource);
    if (!calibration.is_object()) {
        util::throwError("The calibration holds %.40s; it must be a JSON object with `cameras`.",
                         calibration.dump().c_str());
    }

    reader = createInputJsonl(data.dataFolder, parameters.get(), options.recordingInitSeconds >= 0);
    std::unique_ptr<ReplayVideoSetup> setup = setUpReplayVideo(
        data.dataFolder, data.ffmpeg, *parameters, *reader, calibration, videoCameras, rgbVideo);

    data.vioBuilder.setCalibrationJSON(calibrationText);
    vio.cameraScaleFactors.clear();
    vio.cameraImageWidths.clear();
    for (const auto &[camera, image] : setup->cameraImages) {
        vio.cameraScaleFactors.push_back(image.scale);
        vio.cameraImageWidths.push_back(image.width);
    }
    vio.secondVideoIsDepth = reader->pairsDepth();
    if (rgbVideo) readAuxiliaryCamera(calibration, rgbToPrimary, rgbCamera);

    if (sessionFactory) {
        session = sessionFactory(data.vioBuilder);
    } else {
        std::unique_ptr<tervalo::Vio> built = data.vioBuilder.build();
        session.reset(dynamic_cast<api::InternalAPI *>(built.get()));
        TERVALO_CHECK(session);
        built.release();
    }
    TERVALO_CHECK(session);
    visualEvidence = session->visualEvidence();
    // Counts every output (for the summary) and calls the caller's callbacks,
    // whenever they are set. A polling session takes no callback.
    if (!p.odometry.pollVioOutputs) installOutputHook();

    chainHead = buildInputChain(reader, data.dataFolder, &videoCameras, std::move(setup),
                                *parameters, notes);

    if (!p.odometry.cpuAffinityWorkers.empty()) {
        const std::string cpus = p.odometry.cpuAffinityWorkers;
        std::exception_ptr failure;
        replayQueue->enqueue(
            [cpus, &failure] {
                try {
                    util::setCpuAffinity(cpus);
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            true);
        if (failure) std::rethrow_exception(failure);
    }
}

InternalReplayImpl::~InternalReplayImpl() {
    stopThread(false);
    // Outputs that the session still delivers while it shuts down reach the
    // output handling, which needs the other members.
    std::unique_ptr<api::InternalAPI> ending;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        ending = std::move(session);
    }
    ending.reset();
}

namespace {
// The replay whose callback this thread is running, if any.
thread_local const InternalReplayImpl *callbackReplay = nullptr;
// The replay that this thread was started for by startReplay, if any.
thread_local const InternalReplayImpl *threadReplay = nullptr;
} // namespace

InternalReplayImpl::CallbackScope::CallbackScope(const InternalReplayImpl &replay)
    : previous(callbackReplay) {
    callbackReplay = &replay;
}

InternalReplayImpl::CallbackScope::~CallbackScope() { callbackReplay = previous; }

bool InternalReplayImpl::inOwnCallback() const { return callbackReplay == this; }

InternalReplayImpl::DriverScope::DriverScope(InternalReplayImpl &replay) : replay(replay) {
    if (replay.inOwnCallback()) {
        util::throwError("A replay cannot be driven (runReplay, replayOneLine, startReplay) "
                         "from its own callbacks; call close() there to stop it.");
    }
    std::lock_guard<std::mutex> lock(replay.driverMutex);
    // startReplay's thread drives the replay alone.
    if (replay.threadStarted && threadReplay != &replay) {
        util::throwError("The replay runs on its own thread (startReplay); call close() to "
                         "stop it instead of driving it.");
    }
    const std::thread::id self = std::this_thread::get_id();
    if (replay.driverDepth > 0 && replay.driverThread != self) {
        util::throwError("The replay is already being driven by another thread; drive a replay "
                         "from one thread at a time.");
    }
    replay.driverThread = self;
    ++replay.driverDepth;
}

InternalReplayImpl::DriverScope::~DriverScope() {
    std::lock_guard<std::mutex> lock(replay.driverMutex);
    --replay.driverDepth;
}

void InternalReplayImpl::startReplay() {
    if (inOwnCallback()) {
        util::throwError("A replay cannot be driven (runReplay, replayOneLine, startReplay) "
                         "from its own callbacks; call close() there to stop it.");
    }
    if (replayThread) {
        util::warn("Replay thread already exists!");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(driverMutex);
        if (driverDepth > 0) {
            util::throwError("The replay is already being driven by another thread; drive a "
                             "replay from one thread at a time.");
        }
        threadStarted = true;
    }
    replayThread = std::make_unique<std::thread>([this] {
        threadReplay = this;
        try {
            DriverScope driving(*this);
            while (replayStep()) {
            }
        } catch (const std::exception &e) {
            util::warn("Replay stopped by an error: %s", e.what());
            std::lock_guard<std::mutex> lock(errorMutex);
            threadError = std::current_exception();
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex);
            threadError = std::current_exception();
        }
        threadDone = true;
    });
}

void InternalReplayImpl::runReplay() {
    DriverScope driving(*this);
    while (replayStep()) {
    }
}

bool InternalReplayImpl::replayOneLine() {
    DriverScope driving(*this);
    return replayStep();
}

bool InternalReplayImpl::replayStep() {
    // Once ended, nothing may reach the destroyed session.
    if (finished) return false;
    rethrowLineError();
    running = true;
    InputLine line;
    bool read = false;
    if (!stopRequested) {
        try {
            std::lock_guard<std::mutex> lock(chainMutex);
            read = chainHead->read(line);
        } catch (const std::exception &e) {
            // Leaves the step; the summary keeps the reason.
            std::lock_guard<std::mutex> lock(summaryMutex);
            if (failure.empty()) failure = e.what();
            throw;
        }
    }
    if (!read) {
        endReplay();
        rethrowLineError();
        return false;
    }
    const bool process = processLines;
    auto shared = std::make_shared<InputLine>(std::move(line));
    replayQueue->enqueue([this, shared, process] { runLineTask(*shared, process); });
    rethrowLineError();
    return true;
}

void InternalReplayImpl::runLineTask(const InputLine &line, bool process) {
    // After a failure the replay ends: later lines are not fed.
    if (lineFailed) return;
    CallbackScope inCallbacks(*this);
    try {
        if (process) {
            processLine(line);
        } else {
            if (lineCallback) lineCallback(line);
            const double wait = paceAndCheckGap(line);
            if (lineDoneCallback) lineDoneCallback(line, wait);
        }
    } catch (const std::exception &e) {
        noteLineFailure(e.what());
    } catch (...) {
        noteLineFailure("an unknown error");
    }
}

void InternalReplayImpl::noteLineFailure(const char *what) {
    {
        std::lock_guard<std::mutex> lock(summaryMutex);
        if (failure.empty()) failure = what;
    }
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!lineError) lineError = std::current_exception();
    lineFailed = true;
}

void InternalReplayImpl::endReplay() {
    replayQueue->enqueue([] {}, true);
    // Stops the odometry, which may still deliver final outputs; setters on
    // other threads see the session gone or wait until it is.
    std::unique_ptr<api::InternalAPI> ending;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        ending = std::move(session);
    }
    try {
        ending.reset();
    } catch (const std::exception &e) {
        noteLineFailure(e.what());
    }
    finished = true;
    summarizeEnd();
}

void InternalReplayImpl::rethrowLineError() {
    if (!lineFailed) return;
    if (!finished) endReplay();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        error = std::exchange(lineError, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

void InternalReplayImpl::setPlaybackSpeed(double speed) {
    if (parameters->parameters.odometry.replayWithThreads && speed < 0.0) {
        util::warn("Should use positive playback speed with liveReplay.");
    }
    playbackSpeed.exchange(speed);
}

void InternalReplayImpl::setDryRun(bool dryRun) { processLines = !dryRun; }

void InternalReplayImpl::close() {
    // From a callback the flush and the join would wait for the thread that
    // runs the callback: only request the stop, which takes effect at the
    // next line.
    if (inOwnCallback()) {
        stopRequested = true;
        return;
    }
    stopThread(true);
}

void InternalReplayImpl::stopThread(bool rethrow) {
    replayQueue->enqueue([] {}, true);
    stopRequested = true;
    while (replayThread && running && !finished && !threadDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (replayThread && replayThread->joinable()) {
        replayThread->join();
        replayThread.reset();
    }
    if (!rethrow) return;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        error = std::exchange(threadError, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

void InternalReplayImpl::setVisualizationEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (session) session->setVisualizationEnabled(enabled);
}

void InternalReplayImpl::connectDebugAPI(DebugAPI &debugApi) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (session) session->connectDebugAPI(debugApi);
}

void InternalReplayImpl::toggleInputFilter(int kind) {
    std::lock_guard<std::mutex> lock(chainMutex);
    if (kind == 0) {
        if (!gnssPauseFilter) {
            gnssPauseFilter = createInputFilterGnssPause(chainHead);
            chainHead = gnssPauseFilter;
        }
        gnssPauseFilter->toggle();
    } else if (kind == 1) {
        if (!simulatedOcclusionFilter) {
            simulatedOcclusionFilter =
                createInputFilterSimulatedOcclusion(chainHead, parameters->parameters);
            chainHead = simulatedOcclusionFilter;
        }
        simulatedOcclusionFilter->toggle();
    }
}

double InternalReplayImpl::paceAndCheckGap(const InputLine &line) {
    if (!line.frames) return 0.0;
    if (!pacingAnchor) pacingAnchor = PacingAnchor{line.time, monotonicSeconds(), playbackSpeed};
    PacingAnchor &anchor = *pacingAnchor;
    if (anchor.speed <= 0.0) return 0.0;
    const double wait =
        (line.time - anchor.dataTime) / anchor.speed - (monotonicSeconds() - anchor.wallTime);
    if (wait > 1.0) {
        util::warn("Long gap in the data: %f seconds", wait);
        // Skip the gap: the following lines are paced as if the data had
        // continued without it.
        anchor.dataTime += wait * anchor.speed;
        return wait;
    }
    if (wait > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    return wait > 0.0 ? wait : 0.0;
}

} // namespace odometry
