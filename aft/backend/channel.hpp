#ifndef TERVALO_AFT_BACKEND_CHANNEL_HPP
#define TERVALO_AFT_BACKEND_CHANNEL_HPP

// aft::Channel: carries the AFT VIO side's updates to its SLAM back end and
// the back end's responses back, and owns the back end. Two forms, chosen by
// `asyncSlam` at creation: inline, where the back end runs inside send() on
// the caller's thread; asynchronous, where a worker thread of the channel's
// own runs it, fed through a fixed pool of message slots built once, and
// publishes one response that the VIO side polls.
//
// Owned by the back-end handle (aft::SlamBackEnd); send() and receive() are
// called from one thread, the odometry's "vio" thread. Destruction stops the
// worker, discards the updates still queued (they are never processed) and
// then destroys the back end on the destroying thread, which runs the back
// end's final work there.

#include <functional>
#include <memory>

#include "aft/backend/backend_messages.hpp"
#include "aft/backend/sync_slam.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class Channel {
public:
    using Fill = std::function<void(VioToSlamMessage &)>;
    using Consume = std::function<void(const SlamToVioResponse &)>;

    virtual ~Channel() = default;

    // Takes a message slot (waiting, in 2 ms polls, while every slot is
    // pending), lets `fill` write the update into it on the caller's thread
    // and hands it to the back end. False when the update was dropped because
    // the asynchronous channel has stopped (after a response with reset set,
    // or a failure of the back end); `fill` is then not called.
    virtual bool send(const Fill &fill) = 0;

    // When a response is ready: calls `consume` with it on the caller's
    // thread (it does not change meanwhile), marks it consumed, returns true.
    // Responses are flags, not a queue: of two published before a receive
    // only the newer is seen. When none is ready: false, unless `blocking`;
    // then the asynchronous channel waits for one (false once it has stopped
    // without one), and the inline channel fails an internal check, since
    // nothing could ever arrive.
    // An exception that the back end threw on the worker is rethrown here,
    // once, on the caller's thread.
    virtual bool receive(const Consume &consume, bool blocking) = 0;
};

// Takes ownership of the back end. Throws std::invalid_argument for a bad
// `cpuAffinityWorkers` list and std::system_error when the worker cannot start.
std::unique_ptr<Channel> createChannel(std::unique_ptr<SyncSlam> backEnd, const odometry::Parameters &parameters);

} // namespace aft

#endif
