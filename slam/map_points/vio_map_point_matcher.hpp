#ifndef TERVALO_SLAM_MAP_POINTS_VIO_MAP_POINT_MATCHER_HPP
#define TERVALO_SLAM_MAP_POINTS_VIO_MAP_POINT_MATCHER_HPP

// slam::VioMapPointMatcher: gives the descriptors of a new key frame's key
// points to the map points of the odometry's feature tracks. Each track whose
// map point the key frame observes takes the nearest still free level-0 key
// point of the first camera within vioMapPointMatchRadius pixels (negative:
// disabled). With two cameras that key point has just become a stereo map
// point of its own, which is merged into the track's map point; with one
// camera its descriptors are added to the track's map point. Owned by the
// map-point creator; SLAM thread only.

#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/map_points/track_observation.hpp"

namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class FrameSet;
}

namespace slam {

struct Map;
struct KeyFrame;
class CameraDescriptors;

class VioMapPointMatcher {
public:
    using IdMap = absl::flat_hash_map<int, int>;

    // The settings must outlive the matcher.
    static std::unique_ptr<VioMapPointMatcher> create(bool twoCameras, const odometry::ParametersSlam &parameters);

    virtual ~VioMapPointMatcher() = default;

    // `keyPointToMapPoint`: the map point that this key frame's stereo or
    // depth triangulation created from each key point (used with two
    // cameras). Returns the number of key points matched.
    virtual int matchVioMapPoints(Map &map, const tracker::FrameSet &frameSet,
                                  const std::vector<TrackObservation> &tracks, const CameraDescriptors &descriptors,
                                  const IdMap &keyPointToMapPoint, KeyFrame &keyFrame,
                                  const IdMap &trackToMapPoint) = 0;
};

} // namespace slam

#endif
