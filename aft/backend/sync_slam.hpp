#ifndef TERVALO_AFT_BACKEND_SYNC_SLAM_HPP
#define TERVALO_AFT_BACKEND_SYNC_SLAM_HPP

// aft::SyncSlam: the AFT SLAM back end as the channel sees it: one update in,
// one response out. Owned by the channel (aft::Channel), which calls it from
// exactly one thread at a time (its worker, or the VIO thread when inline)
// and destroys it last; its destructor does the final work (final bundle
// adjustment, saving the map).

#include <memory>

#include "aft/backend/backend_messages.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
}

namespace aft {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;
    // Imports the update and fills `response` (its reset flag reports failure).
    virtual void process(VioToSlamMessage &message, SlamToVioResponse &response) = 0;
};

// The AFT SLAM back end: imports each update into its own map, attaches the
// frames of new key frames, searches for loop closures, culls its map, runs
// local or loop-closure adjustment and answers with the shared key frames.
// The parameters are copied; the publisher (may be null) outlives it.
// Unsupported options throw as aft::SyncSlamBase says.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         slam::DebugPublisher *debugPublisher);

} // namespace aft

#endif
