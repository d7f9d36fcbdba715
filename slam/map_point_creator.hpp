#ifndef TERVALO_SLAM_MAP_POINT_CREATOR_HPP
#define TERVALO_SLAM_MAP_POINT_CREATOR_HPP

// slam::MapPointCreator: adds map points to a new key frame beyond those the
// odometry's depth-carrying tracks give (stereo, triangulation, local-map
// matches). Owned by the key-frame creator and called on the SLAM thread.
// The key-frame creator works without one (no creator: only depth tracks
// make map points).

#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/slam_input.hpp"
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
class DebugPublisher;

class MapPointCreator {
public:
    using TrackMap = absl::flat_hash_map<int, int>;

    struct Request {
        // Null when the key frame has no odometry predecessor.
        const KeyFrame *previous = nullptr;
        const tracker::FrameSet *frameSet = nullptr;
        const std::vector<TrackObservation> *tracks = nullptr;
        int cameraId = 0;
        int secondCameraId = 1;
        // Mean focal length of the first VIO frame's camera.
        float focalLength = 0.0f;
        // Odometry motion from the predecessor to the key frame (identity without a link).
        util::SE3 relativeMotion;
        bool mergeIntoNew = false;
        bool allCameras = false;
    };

    // The descriptor-based creator: key points detected in the first tracked
    // image, stereo or depth triangulation, the VIO matcher, local-map
    // search, monocular triangulation and deduplication. `nextMapPointId`
    // (the SLAM's shared counter) and the parameters outlive it; the
    // publisher may be null. A frame set without tracked frames throws
    // std::out_of_range.
    static std::unique_ptr<MapPointCreator> create(unsigned *nextMapPointId, const tracker::FrameSet &first,
                                                   const odometry::Parameters &parameters,
                                                   DebugPublisher *debugPublisher);

    virtual ~MapPointCreator() = default;

    // May add map points and observations of `keyFrame`; keeps the track
    // associations (track id to map-point id and back) up to date.
    virtual void createMapPoints(Map &map, KeyFrame &keyFrame, const Request &request, TrackMap &trackToMapPoint,
                                 TrackMap &mapPointToTrack) = 0;
};

} // namespace slam

#endif
