/*
 * Sends one snapshot of the map to a debug publisher, between beginMap and endMap. The key frames
 * come first, each with its edges, cloud, loop closures and absolute poses, then the map points,
 * the observations of the last adjustment and the landmarks. The flags are worked out on the spot
 * from the map, the bundle adjuster and a set of second-neighbour points gathered beforehand. The
 * map itself is taken as const and is not changed.
 */
#include "slam/sync_slam_debug.hpp"

#include <absl/container/flat_hash_set.h>

#include "slam/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map_search.hpp"
#include "slam/optimization/bundle_adjuster.hpp"

namespace slam {
namespace {

using Flags = DebugPublisher::Flags;

void publishKeyFrame(DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &keyFrame,
                     Flags flags) {
    publisher.publishKeyFrame(keyFrame.id, keyFrame.time, keyFrame.pose.matrix(), flags);
    if (keyFrame.previous) {
        publisher.publishKeyFrameEdge(keyFrame.id, keyFrame.previous->id, DebugPublisher::EDGE_PREDECESSOR);
    }
    mapSearch.findNeighborKeyFrames(
        map, keyFrame,
        [&](int id) {
            // Reports a neighbour edge from its higher-id end only, so that two key frames which
            // find each other do not give two edges: 7 reports its edge to 4, while 4 skips 7.
            if (id < keyFrame.id) publisher.publishKeyFrameEdge(id, keyFrame.id, DebugPublisher::EDGE_NEIGHBOR);
        },
        1);
    if (keyFrame.frameData) publisher.publishKeyFramePointCloud(keyFrame.id, keyFrame.frameData);
    for (const auto &entry : map.loopClosures(keyFrame.id)) {
        const LoopClosure &loop = entry.second;
        const KeyFrame *a = map.findKeyFrame(loop.keyFrameId, true);
        const KeyFrame *b = map.findKeyFrame(loop.otherKeyFrameId, true);
        // A closure is drawn only when both of its key frames can be found, since the line needs
        // both positions.
        if (a && b) publisher.publishLoopClosure(a->pose.translation(), b->pose.translation(), loop.score);
    }
    for (const VioConstraint &c : map.vioConstraints(keyFrame.id)) {
        if (c.kind != VioConstraint::KIND_ABSOLUTE_POSE) continue;
        publisher.publishAbsolutePose(c.sample.position, c.sample.hasOrientation, c.sample.positionCovariance,
                                      keyFrame.pose.matrix());
    }
}

} // namespace

void publishDebugMap(DebugPublisher &publisher, const Map &map, const KeyFrame &keyFrame,
                     const BundleAdjuster &bundleAdjuster, MapSearch &mapSearch,
                     const std::vector<const tracker::Frame *> &vioFrames,
                     const std::vector<MapOptimizer::DebugObservation> &observations) {
    publisher.beginMap();
    publisher.publishMap(map);
    publisher.publishVioFrames(vioFrames, keyFrame.id);

    // Collected once, so that the loop over all map points below needs just a set lookup for each.
    absl::flat_hash_set<int> secondNeighbors;
    mapSearch.findSecondNeighborMapPoints(
        map, keyFrame, [&](int id) { secondNeighbors.insert(id); }, true, 1);
    if (map.findVioConstraint(keyFrame.id, VioConstraint::KIND_POSE_PRIOR)) {
        Flags flags;
        flags.set(DebugPublisher::KEY_FRAME_VIO_POSE);
        // The odometry's pose of this key frame goes out under the id -2, as an entry separate
        // from the key frame itself, which follows under its own id. It bypasses the helper above
        // and so carries no edges or cloud.
        publisher.publishKeyFrame(-2, keyFrame.time, keyFrame.vioPose.matrix(), flags);
    }

    bool committed = false;
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &k = entry.second;
        // Compares addresses, not ids, so the caller must pass the map's own object: a copy of a
        // committed key frame would be published a second time as the latest one.
        if (&k == &keyFrame) committed = true;
        Flags flags;
        flags.set(DebugPublisher::KEY_FRAME_OPTIMIZED, bundleAdjuster.containsKeyFrame(k.id));
        flags.set(DebugPublisher::KEY_FRAME_FIXED, bundleAdjuster.isKeyFrameFixed(k.id));
        flags.set(DebugPublisher::KEY_FRAME_ANCHOR, bundleAdjuster.isGaugeKeyFrame(k.id));
        publishKeyFrame(publisher, map, mapSearch, k, flags);
    }
    // A key frame that is not committed is missing from keyFrames(), so it is sent here, marked as
    // the latest and without the optimiser flags.
    if (!committed) {
        Flags flags;
        flags.set(DebugPublisher::KEY_FRAME_LATEST);
        publishKeyFrame(publisher, map, mapSearch, keyFrame, flags);
    }

    for (const auto &entry : map.mapPoints()) {
        const int id = entry.first;
        Flags flags;
        flags.set(DebugPublisher::MAP_POINT_SINGLE_VIEW, map.mapPointObservationCount(id) < 2);
        flags.set(DebugPublisher::MAP_POINT_OPTIMIZED, bundleAdjuster.containsMapPoint(id));
        flags.set(DebugPublisher::MAP_POINT_FIXED, bundleAdjuster.isMapPointFixed(id));
        flags.set(DebugPublisher::MAP_POINT_DESCRIBED, map.hasMapPointDescriptors(id));
        flags.set(DebugPublisher::MAP_POINT_IN_NEW_KEY_FRAME, map.hasObservation(keyFrame.id, id));
        flags.set(DebugPublisher::MAP_POINT_SECOND_NEIGHBOR, secondNeighbors.contains(id));
        publisher.publishMapPoint(id, entry.second.position, flags);
    }
    // These were copied when the last adjustment ran. The key frames or map points they name may
    // have been dropped or culled since.
    for (const MapOptimizer::DebugObservation &o : observations) {
        publisher.publishOptimizerObservation(o.keyFrameId, o.mapPointId, o.cameraId);
    }
    for (const auto &entry : map.landmarks()) publisher.publishLandmark(entry.second.pose.matrix());
    publisher.endMap();
}

} // namespace slam
