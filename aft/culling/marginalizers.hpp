#ifndef TERVALO_AFT_CULLING_MARGINALIZERS_HPP
#define TERVALO_AFT_CULLING_MARGINALIZERS_HPP

// The two marginalisers of map culling, which fold a removed key frame into
// the map's dense prior (one prior and its key-frame list per map):
// - SimpleMarginalizer removes the oldest key frame and puts its information
//   on the key frame that follows it;
// - FullMarginalizer keeps the first estimates of everything that ever took
//   part in a marginalisation in a private map (the FEJ map) and computes
//   every prior there, so the prior's linearisation point never moves. With a
//   stereo pair, a point it marginalised once takes the observations made
//   since into each later prior too.
// Both leave the map as it was when they fail: the new prior is computed and
// converted before anything of the map changes.
//
// Owned (std::unique_ptr) by the key-frame remover and run on the thread
// that owns the map. The parameters given to create() must outlive them.
// importMissingMapContent is the back end's import of a VIO update.

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
struct Map;
struct KeyFrame;
} // namespace slam

namespace aft {
namespace mapCullingHelpers {

class SimpleMarginalizer {
public:
    static std::unique_ptr<SimpleMarginalizer> create(const odometry::Parameters &parameters);
    virtual ~SimpleMarginalizer() = default;
    // `removed` has no previous key frame; nextId follows it; boundId is not
    // read. False (map unchanged) when the marginalisation or the
    // conversion of its prior fails.
    virtual bool marginalize(slam::Map &map, const slam::KeyFrame &removed, int nextId, int boundId) = 0;
};

class FullMarginalizer {
public:
    static std::unique_ptr<FullMarginalizer> create(const odometry::Parameters &parameters);
    virtual ~FullMarginalizer() = default;
    // Called for key frames with id <= boundId; nextId is -1 when none
    // follows. False (map and FEJ map unchanged) on failure.
    virtual bool marginalize(slam::Map &map, const slam::KeyFrame &removed, int nextId, int boundId) = 0;
    // Rebuilds the FEJ map from the map's dense prior after the map was
    // changed from outside (a back-end response); drops from the map the key
    // frames up to the prior's newest that the prior does not list, and the
    // constraints ending at such key frames.
    virtual void resetFromMap(slam::Map &map) = 0;
};

} // namespace mapCullingHelpers

// Adds to `target` every camera, map point (with its descriptors) and
// stored key frame (with its constraint from the previous key frame, state,
// constraint list and observations) of `source` that it lacks; records the
// target holds are never overwritten.
void importMissingMapContent(slam::Map &target, const slam::Map &source);

} // namespace aft

#endif
