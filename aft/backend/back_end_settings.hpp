#ifndef TERVALO_AFT_BACKEND_BACK_END_SETTINGS_HPP
#define TERVALO_AFT_BACKEND_BACK_END_SETTINGS_HPP

// The settings of the exchange between the AFT VIO side and its SLAM back end,
// derived in one place so that the handle, the channel and the response
// computer agree. Stateless; any thread.

#include <cstddef>
#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace aft {

// A key frame stays shared with the back end only when it has more than this
// many map points in common with the newest shared key frame (the prior
// mode's offer) or at least this many (the back end's choice).
constexpr std::uint32_t SHARED_MAP_POINT_THRESHOLD = 10;

// Message slots of the asynchronous channel: slamQueueSize when results are
// polled (asyncSlamResults), else 1. A queue size of 0, the default, gives
// one slot so that the default settings work.
std::size_t channelCapacity(const odometry::Parameters &parameters);

// Most key frames the two sides share at once: the camera trail less the
// synchronisation interval less one, worked out signed and never below 0
// (a trail shorter than the interval must not wrap round to a huge limit).
int sharedKeyFrameLimit(const odometry::Parameters &parameters);

} // namespace aft

#endif
