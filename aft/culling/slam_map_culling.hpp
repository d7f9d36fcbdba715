#ifndef TERVALO_AFT_CULLING_SLAM_MAP_CULLING_HPP
#define TERVALO_AFT_CULLING_SLAM_MAP_CULLING_HPP

// aft::SlamMapCulling keeps the AFT SLAM back end's map long-lived and
// bounded: it compresses old stretches of the VIO key-frame chain into one
// VIO factor between the stretch's ends, releases the descriptor stores of
// all but the newest key frame, drops key frames beyond the maximum (close
// neighbours first, else the oldest) and drops weakly observed map points of
// older key frames. Key frames shared with the VIO side are never removed.
//
// Owned by the back end (std::unique_ptr) and run on its thread. The
// parameters and the shared-variable set must outlive it.

#include <memory>

#include "aft/culling/vio_map_culling.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
struct Map;
class DebugPublisher;
} // namespace slam

namespace aft {

class SlamMapCulling {
public:
    virtual ~SlamMapCulling() = default;
    // False when a recovery or a removal failed, or the key-frame chain of a
    // stretch is broken; the map keeps what changed before.
    virtual bool cull(slam::Map &map) = 0;
    virtual void removeWeakMapPoints(slam::Map &map, bool loopClosure) = 0;
    virtual void publishDebug(slam::DebugPublisher &publisher) = 0;
};

// sharedVariables null: no chain compression.
std::unique_ptr<SlamMapCulling> createSlamMapCulling(const odometry::Parameters &parameters,
                                                     const SharedVariables *sharedVariables);

} // namespace aft

#endif
