#ifndef TERVALO_API_REPLAY_HPP
#define TERVALO_API_REPLAY_HPP

// tervalo::Replay plays a recording folder (data.jsonl, per-camera videos or
// PNG folders, calibration.json, vio_config.yaml) into a live session built
// through the caller's tervalo::Vio::Builder, paced to the recorded times,
// and hands the session's outputs to the caller. Made only by
// Replay::builder(...) ... build(); the caller owns it (std::unique_ptr), and
// destroying it stops the replay and its session.
//
// Threads: the reading thread (the caller of replayOneLine or runReplay, or
// the thread of startReplay) reads the lines; a processing worker paces them
// and feeds the session, so the session's inputs come from one thread in line
// order. Output callbacks run on the session's delivery thread; they may be
// set from any thread, also while the replay runs. Set the speed before
// driving the replay; close may be called from any thread. One thread drives
// a replay at a time: a second concurrent driver, or driving from inside the
// replay's own callbacks, throws std::runtime_error. Builders are small values sharing one data record, like
// the Vio builder, and have no lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tervalo/bitmap.hpp"
#include "tervalo/camera_pose.hpp"
#include "tervalo/vio.hpp"
#include "tervalo/vio_output.hpp"

namespace tervalo {

// A camera image that belongs to an output, with the camera's pose.
struct Frame {
    // The camera index; 2 for the auxiliary RGB camera.
    int index = 0;
    CameraPose cameraPose;
    // Null when no image is available. The frame's own copy.
    std::shared_ptr<Bitmap> image;
};

// What a replay did, for telling a run that produced nothing (or stopped
// producing) from one that worked.
struct ReplaySummary {
    // The data ended (or a stop was requested) and the session is gone.
    bool ended = false;
    // A line failed (bad data, a session error), or the cameras contributed
    // nothing (no visual update ever succeeded); `problem` holds why.
    bool failed = false;
    // Outputs the session delivered.
    std::size_t outputs = 0;
    // Frames lines and IMU samples that reached the session.
    std::size_t framesFed = 0;
    std::size_t imuSamplesFed = 0;
    // data.jsonl lines that carried nothing usable (counted by kind in the warnings).
    std::size_t skippedLines = 0;
    // Empty after a normal run; otherwise why the replay failed, delivered no
    // output, or why its outputs ceased before the data ended.
    std::string problem;
};

class Replay {
public:
    class Builder;
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using ExtendedOutputCallback = std::function<void(
        std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

    // `vioBuilder` is shared, not copied: the replay writes its configuration,
    // calibration and prepared settings into it and builds its session with it.
    static Builder builder(const std::string &dataFolder, Vio::Builder vioBuilder);

    // Stops the replay (close) and destroys the session.
    virtual ~Replay();

    // runReplay on a new thread; a second call only warns.
    virtual void startReplay() = 0;
    // Reads and processes every line, then ends the replay (the session is
    // destroyed). An error of a line leaves here after the replay has ended.
    virtual void runReplay() = 0;
    // One line; false once the data has ended (the replay has then ended).
    virtual bool replayOneLine() = 0;
    // 1 paces the lines to their recorded times, 2 twice as fast; 0 or
    // below runs as fast as possible. Read once, at the first frame.
    virtual void setPlaybackSpeed(double speed) = 0;
    // Lines are read and paced but reach no session.
    virtual void setDryRun(bool dryRun) = 0;
    virtual void setOutputCallback(const OutputCallback &callback) = 0;
    // Each output with the camera frames it was made from.
    virtual void setExtendedOutputCallback(const ExtendedOutputCallback &callback) = 0;
    // Waits for the lines handed over so far, stops reading and joins the
    // replay thread. A failure of that thread is rethrown here (once).
    // Called from one of the replay's own callbacks it only requests the
    // stop; the driving and callback setters may be called from any thread.
    virtual void close() = 0;
    // What the replay has done so far; final once `ended` is set. When the
    // replay ends with a problem, it is also printed as a warning.
    virtual ReplaySummary getSummary() const = 0;
};

class Replay::Builder {
public:
    // The shared record of the settings.
    class Data {
    public:
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    // Videos may be decoded through ffmpeg (default true).
    Builder setFfmpeg(bool ffmpeg);
    // Do not read the folder's vio_config.yaml.
    Builder setIgnoreFolderConfiguration(bool ignore);
    // Seconds after the first camera frame.
    Builder setStartTime(double seconds);
    Builder setStopTime(double seconds);

    // A new replay with its session; every failure throws.
    std::unique_ptr<Replay> build();

    std::shared_ptr<Data> data;
};

} // namespace tervalo

#endif
