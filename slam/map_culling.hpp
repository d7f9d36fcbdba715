#ifndef TERVALO_SLAM_MAP_CULLING_HPP
#define TERVALO_SLAM_MAP_CULLING_HPP

// slam::MapCulling: keeps the SLAM map small by removing weakly supported map
// points, descriptor records no longer needed and the oldest key frames above
// the key-frame limit. Owned by the synchronous SLAM; used on the SLAM thread
// only (it keeps scratch space, so it is not re-entrant).

#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;
struct KeyFrame;

class MapCulling {
public:
    static std::unique_ptr<MapCulling> create(const odometry::ParametersSlam &parameters);
    virtual ~MapCulling() = default;

    // For a key frame that just became the predecessor of the newest one:
    // removes its map points that only it observes and that have no
    // descriptors, and its frame-descriptor record.
    virtual void cullKeyFrame(Map &map, const KeyFrame &keyFrame) = 0;

    // Removes the single-view described map points of the key frame
    // `mapCullingDelay` places behind the newest, and the oldest key frame when
    // the committed key frames exceed `slamMaxKeyFrames` (0: no limit).
    // Returns whether a key frame was removed.
    virtual bool cullMap(Map &map) = 0;
};

} // namespace slam

#endif
