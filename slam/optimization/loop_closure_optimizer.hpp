#ifndef TERVALO_SLAM_OPTIMIZATION_LOOP_CLOSURE_OPTIMIZER_HPP
#define TERVALO_SLAM_OPTIMIZATION_LOOP_CLOSURE_OPTIMIZER_HPP

// slam::LoopClosureOptimizer: accepts or rejects a detected loop closure. The
// chain of key frames from the current one back to the recognised old one is
// optimised in a private working copy with the old side held fixed (the
// matched old map points stay free, held by the old key frames that saw
// them); the result is accepted only when no key frame's down direction
// turned by more than the tilt limit, every odometry link stayed consistent
// and, with landmarks, enough landmark detections agree. Accepted results are
// written back into the map (unless the check-only setting slamFlagA is set,
// which changes nothing in the map). A second operation does the same for a
// loop closed by landmarks over the whole map.
//
// The synchronous SLAM and the AFT back end own one each and call it on their
// worker thread; the deduplicator, the parameters and the debug publisher
// (may be null) outlive it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "slam/debug_publisher.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct KeyFrame;
class Deduplicator;
class MapOptimizer;

class LoopClosureOptimizer {
public:
    using Stats = DebugPublisher::CurrentLoopClosureStats;

    static std::unique_ptr<LoopClosureOptimizer> create(Deduplicator *deduplicator,
                                                        const odometry::Parameters &parameters,
                                                        DebugPublisher *publisher);

    virtual ~LoopClosureOptimizer() = default;

    // Every key frame of the map optimised against its landmarks; true when
    // accepted and written back. The second argument is not read.
    virtual bool optimizeLandmarkLoopClosure(Map &map, const void *unused, Stats &stats) = 0;
    // The loop from `current` back to the key frame targetKeyFrameId. icpPose:
    // current's pose measured by ICP (null for a loop found by map-point
    // matches, (current's map point, old map point) pairs, which are merged
    // into the old points on acceptance). apply: write accepted results back
    // (and require the minimum chain length). maxIdGap > 0 ends the chain at
    // a gap of key-frame ids. Throws "Tervalo error: <label>detached loop
    // closure" when the chain ends without a predecessor.
    virtual bool optimizeLoopClosure(Map &map, KeyFrame &current, const int &targetKeyFrameId,
                                     const util::SE3 *icpPose, const std::vector<std::pair<int, int>> &matches,
                                     bool apply, int maxIdGap, Stats &stats) = 0;
};

// True when no relative-pose odometry constraint of the optimiser's last
// problem is inconsistent.
bool checkOdometryLinksAreValid(const Map &map, MapOptimizer &optimizer, const std::string &label);

} // namespace slam

#endif
