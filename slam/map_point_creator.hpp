#ifndef TERVALO_SLAM_MAP_POINT_CREATOR_HPP
#define TERVALO_SLAM_MAP_POINT_CREATOR_HPP

// slam::MapPointCreator: adds map points to a new key frame beyond those the
// odometry's depth-carrying tracks give (stereo, triangulation, local-map
// matches). Owned by the key-frame creator and called on the SLAM thread.
// The key-frame creator works without one (no creator: only depth tracks
// make map points).

#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/slam_input.hpp"
#include "util/se3.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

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

    virtual ~MapPointCreator() = default;

    // May add map points and observations of `keyFrame`; keeps the track
    // associations (track id to map-point id and back) up to date.
    virtual void createMapPoints(Map &map, KeyFrame &keyFrame, const Request &request, TrackMap &trackToMapPoint,
                                 TrackMap &mapPointToTrack) = 0;
};

} // namespace slam

#endif
