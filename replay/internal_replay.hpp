#ifndef TERVALO_REPLAY_INTERNAL_REPLAY_HPP
#define TERVALO_REPLAY_INTERNAL_REPLAY_HPP

// The replay's internal interface (per-line callbacks, the session and the
// settings, pass-throughs to the session) and the record behind
// tervalo::Replay::Builder. Threads as for tervalo::Replay; the line
// callbacks run on the processing worker.

#include <functional>
#include <memory>
#include <string>

#include "tervalo/replay.hpp"
#include "tervalo/vio.hpp"

struct CommandLineParameters;

namespace odometry {
struct DebugAPI;
struct InputLine;
} // namespace odometry

namespace api {

class InternalAPI;

struct ReplayBuilderData : public tervalo::Replay::Builder::Data {
    std::string dataFolder;
    // Shares the caller's record.
    tervalo::Vio::Builder vioBuilder{nullptr};
    bool ffmpeg = true;
    bool ignoreFolderConfiguration = false;
    double startTime = 0.0;
    bool startTimeSet = false;
    double stopTime = 0.0;
    bool stopTimeSet = false;
};

// The builder's record; an internal check fails for a builder without one.
ReplayBuilderData &replayBuilderData(tervalo::Replay::Builder &builder);

class InternalReplay : public tervalo::Replay {
public:
    using LineCallback = std::function<void(const odometry::InputLine &)>;
    // The line and its pacing wait in seconds.
    using LineDoneCallback = std::function<void(const odometry::InputLine &, double)>;
    // Builds the session from the prepared Vio builder; tests put a fake here.
    using SessionFactory = std::function<std::unique_ptr<InternalAPI>(tervalo::Vio::Builder &)>;

    // Throws as tervalo::Replay::Builder::build. An empty factory builds the
    // live session (tervalo::Vio::Builder::build).
    static std::unique_ptr<InternalReplay> create(ReplayBuilderData &data,
                                                  const SessionFactory &sessionFactory = {});

    // Called with every line before it is paced.
    virtual void setLineCallback(const LineCallback &callback) = 0;
    // Called with every line after it was handled.
    virtual void setLineDoneCallback(const LineDoneCallback &callback) = 0;
    virtual void setVisualizationEnabled(bool enabled) = 0;
    // The debug interface must outlive the session.
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    // Flips a switch of the input: kind 0 pauses global poses and external
    // velocities, kind 1 darkens every image; other kinds do nothing. The
    // first use of a kind puts its filter at the head of the input chain. Any
    // thread; waits while a line is being read.
    virtual void toggleInputFilter(int kind) = 0;
    // The replay's settings (owned by the replay).
    virtual CommandLineParameters *getParameters() = 0;
    // The session; null once the replay has ended.
    virtual InternalAPI *getVio() = 0;
};

} // namespace api

#endif
