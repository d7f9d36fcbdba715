#ifndef TERVALO_SLAM_MAP_POINTS_VIO_MAP_POINT_CREATOR_HPP
#define TERVALO_SLAM_MAP_POINTS_VIO_MAP_POINT_CREATOR_HPP

// slam::VioMapPointCreator: turns the feature tracks handed over with a key
// frame into map points and observations. A track gets its map point once a
// position is known (its own depth, its two views in a stereo pair, or the
// widest-baseline earlier key frame that saw it); until then its views wait
// aside and are attached when the point is made. It keeps the caller's
// two-way track/map-point association current and attaches a descriptor
// observation for every view that carries one. Owned by the descriptor-
// tracker map-point creator (or the AFT back end); SLAM thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/map_points/track_observation.hpp"
#include "tracker/descriptors/descriptor_tracker_frame_record.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class Frame;
}

namespace slam {

struct Map;
struct KeyFrame;
class DescriptorObservationStore;

// A track view made of a detected key point, and the map point it fed.
using TrackKeyPointLink = DescriptorTrackerFrameRecord;

class VioMapPointCreator {
public:
    using IdMap = absl::flat_hash_map<int, int>;

    // `nextMapPointId` is the SLAM's shared counter; it and the parameters
    // outlive the creator. `reserved` is kept for the caller and not read.
    static std::unique_ptr<VioMapPointCreator> create(unsigned *nextMapPointId, const odometry::Parameters &parameters,
                                                      int reserved);

    virtual ~VioMapPointCreator() = default;

    // `frames`: the key frame's tracked frames (index = the tracks' camera
    // index). `trackDescriptors` is used when it holds one entry per track.
    // Views of tracks absent from this call that never got a map point are
    // dropped.
    virtual void processTracks(Map &map, const KeyFrame &keyFrame, IdMap &trackToMapPoint, IdMap &mapPointToTrack,
                               std::vector<TrackKeyPointLink> &newLinks,
                               const std::vector<const tracker::Frame *> &frames,
                               const std::vector<TrackObservation> &tracks,
                               const DescriptorObservationStore &trackDescriptors) = 0;
};

} // namespace slam

#endif
