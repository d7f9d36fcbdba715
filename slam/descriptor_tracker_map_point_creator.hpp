#ifndef TERVALO_SLAM_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP
#define TERVALO_SLAM_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP

// slam::DescriptorTrackerMapPointCreator: map points of a key frame when the
// frames carry descriptor features (camera-list mode). A descriptor tracker
// runs over the key frames' tracked frames, predicting where a track's map
// point (or a point at the assumed depth) will appear, and its tracks become
// map points through a VIO map-point creator. With key-point links on, the
// new points that stand for the same (camera, key point) as the key frame's
// own points are merged into them. Owned by the map-point creator; SLAM
// thread only.

#include <memory>

#include <absl/container/flat_hash_map.h>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

struct Map;
struct KeyFrame;

class DescriptorTrackerMapPointCreator {
public:
    using IdMap = absl::flat_hash_map<int, int>;

    // `nextMapPointId` (the SLAM's shared counter) and the parameters outlive
    // the creator; `reserved` goes to the VIO map-point creator.
    static std::unique_ptr<DescriptorTrackerMapPointCreator> create(unsigned *nextMapPointId,
                                                                    const odometry::Parameters &parameters,
                                                                    int reserved);

    virtual ~DescriptorTrackerMapPointCreator() = default;

    // `olderToNew` maps the previous key frame's body coordinates into the
    // new key frame's. Returns 1.
    virtual unsigned long long processSlamDescriptorTracker(Map &map, KeyFrame &keyFrame, bool hasPrevious,
                                                            const util::SE3 &olderToNew, IdMap &trackToMapPoint,
                                                            IdMap &mapPointToTrack,
                                                            const tracker::FrameSet &frameSet) = 0;
};

} // namespace slam

#endif
