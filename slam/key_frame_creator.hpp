#ifndef TERVALO_SLAM_KEY_FRAME_CREATOR_HPP
#define TERVALO_SLAM_KEY_FRAME_CREATOR_HPP

// slam::KeyFrameCreator: turns one SLAM input into the map's new latest key
// frame (poses from the odometry's pose trail, the odometry link to the
// previous key frame, the rig's cameras, map points from depth-carrying
// tracks with their observations and descriptors, the motion record) and
// keeps the odometry-to-map correction. Owned by the synchronous SLAM; used
// on the SLAM thread only.

#include <memory>

#include "slam/map_point_creator.hpp"
#include "slam/slam.hpp"
#include "util/se3.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

struct KeyFrameCreatorOptions {
    // Slot 1 of a track adds a measurement to the observation.
    bool useSecondSlot = true;
    // Fill the motion record's rolling-shutter row data.
    bool rollingShutterMotion = true;
};

class KeyFrameCreator {
public:
    using Options = KeyFrameCreatorOptions;

    // `nextMapPointId` is the SLAM's shared map-point id counter and outlives
    // the creator. `mapPointCreator` may be null (only depth tracks make map
    // points); in camera-list mode it runs the descriptor tracker.
    static std::unique_ptr<KeyFrameCreator> create(unsigned *nextMapPointId, const tracker::FrameSet &first,
                                                   const odometry::Parameters &parameters,
                                                   std::unique_ptr<MapPointCreator> mapPointCreator,
                                                   const Options &options = {});

    virtual ~KeyFrameCreator() = default;

    // Adds the latest key frame. With `skipVioConstraint` (or an empty map)
    // it gets no predecessor and no odometry link.
    virtual void addKeyFrame(Map &map, const Slam::Input &input, bool skipVioConstraint) = 0;
    // Forgets the motion carried over from the last link.
    virtual void resetAccumulation() = 0;
    // Ids only grow: an id not above 0 or below the current next id fails a check.
    virtual void setNextKeyFrameId(int id) = 0;
    // Moves the correction towards the one that puts the newest key frame at
    // `mapPose` (heading and position only), by the `mapTransformBlend` factor
    // unless `snap`.
    virtual void updateCorrection(const util::SE3 &mapPose, bool snap) = 0;
    // The odometry track that created the map point, or -1.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;
    // Odometry-to-map correction.
    virtual const util::SE3 &correction() const = 0;
    // The latest key frame is placed by the odometry's own motion since its
    // predecessor, and local-map tracking must leave it there: without
    // `localMapTrackingEnabled`, and on a rig of one camera without depth
    // that builds its own map (not `fixedMap`).
    virtual bool placesByOdometry() const = 0;
};

} // namespace slam

#endif
