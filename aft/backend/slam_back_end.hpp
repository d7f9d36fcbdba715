#ifndef TERVALO_AFT_BACKEND_SLAM_BACK_END_HPP
#define TERVALO_AFT_BACKEND_SLAM_BACK_END_HPP

// aft::SlamBackEnd: the AFT VIO side's handle on its SLAM back end. It owns
// the channel (which owns the back end), decides which slice of the VIO map
// goes into each update (all cameras, the key frames from the last sent one
// on, the map points of the new key frames), and applies the back end's
// responses to the VIO map: poses and states of shared key frames, an
// optional dense prior, an optional alignment transform, and the set of
// variables the VIO side treats as shared.
//
// Owned by the VIO side through std::unique_ptr; every operation runs on the
// odometry's "vio" thread. The VIO map never leaves that thread: updates and
// responses carry copies. Destruction destroys the channel, which stops its
// worker and then destroys the back end (final adjustment, map saving).

#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "aft/backend/sync_slam.hpp"
#include "slam/map/absolute_pose_sample.hpp"
#include "slam/map/map.hpp"
#include "slam/map/variable_id.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {
class DebugPublisher;
}
namespace tracker {
class FrameSet;
}

namespace aft {

class SlamBackEnd {
public:
    using AbsolutePoseSamples = absl::flat_hash_map<int, slam::AbsolutePoseSample>;

    virtual ~SlamBackEnd() = default;

    // Applies a response of the back end to `vioMap` when one is ready and
    // returns whether it did. Nothing is asked before the first update has
    // been sent. With asyncSlamResults the channel is polled on every call;
    // without it only calls with `blocking` ask, and they wait for the
    // response. `reset` is set (and nothing applied) when the back end
    // answered that it failed.
    virtual bool fetchResponses(slam::Map &vioMap, bool blocking, bool &reset) = 0;

    // Sends the key frames from the last sent one on (the first updates with
    // a key frame, slamStartKeyFrames of them, are only counted). The frame
    // set travels when the update ends with the map's newest key frame; the
    // absolute pose samples of key frames in the update move into it, and the
    // table is emptied. True once any update has been accepted by the channel.
    virtual bool sendUpdates(slam::Map &vioMap, std::shared_ptr<tracker::FrameSet> &frameSet,
                             AbsolutePoseSamples &absolutePoseSamples) = 0;

    // The variables currently shared with the back end.
    virtual absl::flat_hash_set<slam::VariableId> &sharedVariables() = 0;
    // Key frames whose state the last applied response overwrote, in the
    // response map's order; the VIO side holds them fixed.
    virtual const std::vector<slam::VariableId> &updatedKeyFrames() const = 0;
};

// The handle over the given back end. The parameters are copied. The first
// key frame of the back end's map gets the zero-mean velocity-and-biases
// prior unless `learntStart` says that the VIO side's states are already
// estimates (the window ran alone before the back end joined).
std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               std::unique_ptr<SyncSlam> backEnd, bool learntStart = false);
// The handle over a new AFT SLAM back end (createSyncSlam) that publishes
// its debug map to `debugPublisher` (may be null; it outlives the handle).
std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               slam::DebugPublisher *debugPublisher, bool learntStart = false);

} // namespace aft

#endif
