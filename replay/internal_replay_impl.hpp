#ifndef TERVALO_REPLAY_INTERNAL_REPLAY_IMPL_HPP
#define TERVALO_REPLAY_INTERNAL_REPLAY_IMPL_HPP

// InternalReplayImpl, the one implementation of api::InternalReplay, shared
// by the replay's sources only: construction and the replay loop
// (replay.cpp), the processing of one line (replay_dispatch.cpp) and the
// output handling (replay_outputs.cpp).
//
// Threads: the reading thread runs the loop and reads the input chain; the
// worker of "replayQueue" runs processLine (pacing state, dispatch buffers);
// the session's delivery thread runs handleOutput (RGB state, bitmap pools).
// The frame-set buffer is shared between the session's threads under its
// mutex; the loop flags and the speed are atomics. The session is destroyed
// on the reading thread only after every task has finished.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "api/camera_impl.hpp"
#include "api/internal_api.hpp"
#include "config/command_line_parameters.hpp"
#include "replay/input_filter.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_line.hpp"
#include "replay/internal_replay.hpp"
#include "replay/latency_statistics.hpp"
#include "replay/replay_notes.hpp"
#include "replay/video_input.hpp"
#include "tervalo/input_frame_set.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/timing_stats.hpp"

namespace tracker {
class Undistorter;
}

namespace odometry {

class InternalReplayImpl : public api::InternalReplay {
public:
    InternalReplayImpl(api::ReplayBuilderData &data, const SessionFactory &sessionFactory);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override;
    void setDryRun(bool dryRun) override;
    void setOutputCallback(const OutputCallback &callback) override;
    void setExtendedOutputCallback(const ExtendedOutputCallback &callback) override;
    void close() override;
    tervalo::ReplaySummary getSummary() const override;

    void setLineCallback(const LineCallback &callback) override { lineCallback = callback; }
    void setLineDoneCallback(const LineDoneCallback &callback) override {
        lineDoneCallback = callback;
    }
    void setVisualizationEnabled(bool enabled) override;
    void connectDebugAPI(DebugAPI &debugApi) override;
    void toggleInputFilter(int kind) override;
    CommandLineParameters *getParameters() override { return parameters.get(); }
    api::InternalAPI *getVio() override {
        std::lock_guard<std::mutex> lock(sessionMutex);
        return session.get();
    }

private:
    // Data time and monotonic wall time of the first paced line, and the
    // speed in force then.
    struct PacingAnchor {
        double dataTime = 0.0;
        double wallTime = 0.0;
        double speed = 1.0;
    };

    // Marks the thread as the replay's driver while it lives; refuses a
    // second concurrent driver and driving from the replay's own callbacks.
    class DriverScope {
    public:
        explicit DriverScope(InternalReplayImpl &replay);
        ~DriverScope();
        DriverScope(const DriverScope &) = delete;
        DriverScope &operator=(const DriverScope &) = delete;

    private:
        InternalReplayImpl &replay;
    };
    // Marks the thread as running one of the replay's callbacks while it lives.
    class CallbackScope {
    public:
        explicit CallbackScope(const InternalReplayImpl &replay);
        ~CallbackScope();

    private:
        const InternalReplayImpl *previous;
    };
    bool inOwnCallback() const;

    // Replay loop (replay.cpp).
    bool replayStep();
    void runLineTask(const InputLine &line, bool process);
    // Keeps the exception being handled as the replay's failure (the first one wins).
    void noteLineFailure(const char *what);
    void endReplay();
    // Ends the replay and rethrows the first error of a line task, once.
    void rethrowLineError();
    void stopThread(bool rethrow);
    // Seconds waited (or skipped) before the line is fed.
    double paceAndCheckGap(const InputLine &line);

    // Line dispatch (replay_dispatch.cpp).
    void processLine(const InputLine &line);
    void feedSensors(const InputLine &line);
    void feedFrames(const InputLine &line);
    void feedFrameSet(const InputLine &line, int frameNumber);
    void feedFramesRecord(const InputLine &line, int frameNumber);
    void feedDepthFromEntry(const InputLine &line, int frameNumber);
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &image);

    // Why the replay failed, delivered nothing or stopped delivering; empty
    // when it ran normally (replay_summary.cpp).
    std::string describeProblem(const std::string &error) const;
    void summarizeEnd();

    // Outputs (replay_outputs.cpp).
    void installOutputHook();
    void handleOutput(const std::shared_ptr<const tervalo::VioOutput> &output);
    void appendFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet);
    std::shared_ptr<const tervalo::Frame> rgbFrame(const tervalo::VioOutput &output);
    void addFrameSetFrames(const tervalo::VioOutput &output,
                           std::vector<std::shared_ptr<const tervalo::Frame>> &frames);

    // Destroyed last: the reader keeps a pointer to it.
    std::shared_ptr<CommandLineParameters> parameters;
    std::atomic<bool> processLines{true};
    std::unique_ptr<std::thread> replayThread;
    std::unique_ptr<util::BoundedProcessingQueue> replayQueue;
    std::atomic<double> playbackSpeed{1.0};
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};
    // The replay thread has left runReplay (normally or by an error).
    std::atomic<bool> threadDone{false};
    // startReplay made the replay thread; only that thread drives from then on.
    std::atomic<bool> threadStarted{false};
    // The thread inside replayOneLine or runReplay, and how deep.
    std::mutex driverMutex;
    std::thread::id driverThread;
    int driverDepth = 0;
    LineCallback lineCallback;
    LineDoneCallback lineDoneCallback;
    OutputCallback outputCallback;
    ExtendedOutputCallback extendedOutputCallback;
    // Guards the two callbacks: set on the caller's thread, called on output threads.
    std::mutex callbackMutex;

    // The first failure of a line task, and of the replay thread.
    std::mutex errorMutex;
    std::atomic<bool> lineFailed{false};
    std::exception_ptr lineError;
    std::exception_ptr threadError;

    std::unique_ptr<VideoInput> rgbVideo;
    std::shared_ptr<api::InternalAPI::CameraImpl> rgbCamera;
    Eigen::Matrix4d rgbToPrimary = Eigen::Matrix4d::Identity();
    std::unique_ptr<tracker::Undistorter> rgbUndistorter;
    std::shared_ptr<tervalo::Camera> rgbPinholeCamera;
    // The RGB video has no more frames.
    bool rgbVideoEnded = false;

    std::mutex frameSetMutex;
    std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> bitmapPools;
    std::deque<std::shared_ptr<const tracker::FrameSet>> frameSetBuffer;
    std::unique_ptr<LatencyStatistics> latencyStatistics;

    // Guards the session pointer against its destruction at the end of the
    // data while a setter on another thread passes something on to it.
    mutable std::mutex sessionMutex;
    std::unique_ptr<api::InternalAPI> session;
    std::shared_ptr<InputI> reader;
    int rgbFrameCounter = 1;
    // The frame-reading filter keeps a pointer to it.
    std::vector<int> videoCameras;
    // Guards the chain head: a switch replaces it while lines are read.
    std::mutex chainMutex;
    std::shared_ptr<InputFilter> chainHead;
    std::shared_ptr<InputFilterGnssPause> gnssPauseFilter;
    std::shared_ptr<InputFilterSimulatedOcclusion> simulatedOcclusionFilter;
    std::unique_ptr<util::TimingStats> replayTiming;
    std::optional<PacingAnchor> pacingAnchor;

    // Dispatch buffers, reused by every frames line.
    tracker::FrameSet frameSet;
    std::vector<tervalo::InputFrameSetEntry> recordEntries;
    std::vector<std::vector<tervalo::FreakDescriptorRecord>> recordDescriptors;
    std::vector<tervalo::FreakDescriptorList> recordDescriptorLists;
    std::atomic<bool> depthFromFrameEntry{false};
    std::atomic<bool> depthAligned{false};

    std::vector<const tracker::Frame *> vioCameraFrames;

    // What reached the session and what came back, for the summary.
    std::atomic<std::uint64_t> framesFed{0};
    std::atomic<std::uint64_t> imuSamplesFed{0};
    std::atomic<std::uint64_t> gyroscopesFed{0};
    std::atomic<std::uint64_t> accelerometersFed{0};
    std::atomic<std::uint64_t> outputsDelivered{0};
    std::atomic<double> lastFrameTime{0.0};
    std::atomic<double> lastImuTime{0.0};
    std::atomic<double> lastOutputTime{0.0};
    std::atomic<int> lastFrameNumber{-1};
    std::atomic<int> lastOutputFrame{-1};
    std::atomic<bool> lastOutputLost{false};
    // Filled by the frame-reading filter.
    std::shared_ptr<ReplayNotes> notes = std::make_shared<ReplayNotes>();
    // What the cameras gave the session; kept past the session's end. May be null.
    std::shared_ptr<const VisualEvidence> visualEvidence;
    mutable std::mutex summaryMutex;
    // The first error that left the replay (a line that could not be read or
    // processed, or the session's end).
    std::string failure;
    std::string endProblem;
    bool summarized = false;
    // No visual update ever succeeded in a run whose frames spanned more
    // than the tracking-quality window: the run failed.
    bool camerasContributedNothing = false;
};

} // namespace odometry

#endif
