#ifndef TERVALO_AFT_CULLING_KEY_FRAME_REMOVER_HPP
#define TERVALO_AFT_CULLING_KEY_FRAME_REMOVER_HPP

// aft::mapCullingHelpers::KeyFrameRemover: removes one key frame from a map,
// keeping as much of its information as the configuration allows: full
// marginalisation over the first-estimate map, simple marginalisation of the
// oldest key frame, merging its two odometry constraints, or plain removal.
// Also the two small map functions of map culling: the distinctness test and
// the reset of the oldest key frame's reference pose.
//
// The VIO map culling and the SLAM map culling own one each
// (std::unique_ptr); it runs on the thread that owns the map. The
// parameters given to create() must outlive it.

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

class KeyFrameRemover {
public:
    // marginalize: whether marginalisers exist (the simple one unless the
    // IMU is off, the full one only with aftFullMarginalization).
    static std::unique_ptr<KeyFrameRemover> create(bool marginalize, const odometry::Parameters &parameters);
    virtual ~KeyFrameRemover() = default;
    // nextId: the key frame after `removed`, -1 when none; boundId: key
    // frames up to it go to the full marginaliser, -1 for none. False when a
    // marginaliser or the merger failed (the map is then unchanged).
    virtual bool remove(slam::Map &map, const slam::KeyFrame &removed, int nextId, int boundId) = 0;
    virtual void resetFromMap(slam::Map &map) = 0;
};

// True when `keyFrame` is to stay: it has loop closures, carries the first
// absolute pose sample, or no older key frame with id >= minId lies within
// maxDistance (metres) and maxAngleDegrees of viewing direction.
bool isKeyFrameDistinct(const slam::Map &map, const slam::KeyFrame &keyFrame, float maxDistance, float maxAngleDegrees,
                        int minId);
// The oldest stored key frame's reference (odometry) pose becomes its estimate.
void resetOldestReferencePose(slam::Map &map);

} // namespace mapCullingHelpers
} // namespace aft

#endif
