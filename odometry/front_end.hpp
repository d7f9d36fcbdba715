#ifndef TERVALO_ODOMETRY_FRONT_END_HPP
#define TERVALO_ODOMETRY_FRONT_END_HPP

// odometry::FrontEnd, the optional output front end. It keeps the newest
// back-end output, integrates the IMU samples that arrived since to predict
// the pose at trigger times (every IMU sample or the input time of every
// frame set), softens the jump a new back-end output would cause, and queues
// the predicted outputs until the caller drains them with popOutput.
//
// Owned by the control object. Thread-safe: IMU samples and triggers come
// from the input threads, back-end outputs from the processing thread, and
// popOutput from the thread that delivers outputs. Two locks, taken in the
// order input lock, ready lock; popOutput takes only the ready lock, so
// draining never waits for prediction work. Every emitted output owns its
// pose trail and point cloud when it changed them.

#include <cstdint>
#include <memory>

namespace odometry {

struct ImuSample;
struct Output;
struct Parameters;

class FrontEnd {
public:
    // Keeps a copy of the parameters.
    static std::unique_ptr<FrontEnd> create(const Parameters &parameters);

    virtual ~FrontEnd() = default;
    virtual void addImu(const ImuSample &sample) = 0;
    // A back-end output, whose time is its frame's stamp; its pose is taken
    // to be at that time less the current offset (the IMU clock), and applied
    // once the IMU stream is `outputDelaySeconds` beyond that.
    virtual void addOutput(const Output &output) = 0;
    // Replaces everything waiting for popOutput with the last emitted output
    // marked lost (status 3), and drops triggers until the next back-end
    // output is applied.
    virtual void onTrackingLost() = 0;
    // The camera time shift: subtracted from frame-trigger and back-end
    // output times to get IMU-clock times.
    virtual void setTimeOffset(double offset) = 0;
    // Predicts at time - offset; the output carries `time`.
    virtual void addFrameTrigger(double time, std::int32_t tag) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    // Moves the oldest emitted output into `out`; false (out untouched) when
    // none is waiting.
    virtual bool popOutput(Output &out) = 0;
};

} // namespace odometry

#endif
