/*
 * Sends one snapshot of a map to a debug sink. publishDebugMap first sends the camera, frames and
 * map, then the loop closure, key frames, map points and observations, and ends with finish().
 * Each key frame goes through publishDebugKeyFrame, which adds its poses, links, closures and
 * landmark sightings; the caller supplies the flags that depend on the adjuster, the prior and
 * sharing. Both functions do nothing without a sink or camera 0.
 */
#include "aft/backend/debug_map_publishing.hpp"

#include <absl/container/flat_hash_set.h>

#include "aft/backend/debug_map_sink.hpp"
#include "slam/map/map.hpp"
#include "slam/map_search.hpp"
#include "tracker/frame/frame_set.hpp"

namespace aft {

void publishDebugKeyFrame(slam::DebugPublisher *publisher, const slam::Map &map, slam::MapSearch &search,
                          const slam::KeyFrame &keyFrame, std::uint32_t flags) {
    DebugMapSink *sink = asDebugMapSink(publisher);
    if (!sink || !map.hasCamera(0)) return;
    const util::SE3 cameraInverse = map.camera(0).pose.inverse();
    const int id = keyFrame.id;
    for (const slam::VioConstraint &entry : map.vioConstraints(id)) {
        if (entry.kind == slam::VioConstraint::KIND_ABSOLUTE_POSE) sink->addAbsolutePose(entry.sample, keyFrame.pose.matrix());
        // Must be settled before addKeyFrame below, which takes the finished flags.
        if (entry.kind == slam::VioConstraint::KIND_IMU_PRIOR) flags |= 0x200;
    }
    sink->addKeyFrame(id, keyFrame.time, (keyFrame.pose * cameraInverse).matrix(), flags);
    if (map.hasKeyFrameImuState(id)) {
        // The nine values are three blocks of three, passed on in their stored order and narrowed
        // to float.
        const Eigen::Matrix<float, 9, 1> state = map.keyFrameImuState(id).velocityAndBiases.cast<float>();
        sink->addKeyFrameState(id, state.head<3>(), state.segment<3>(3), state.tail<3>());
    }
    // The last argument tells link kinds apart: 0 for the previous key frame, 1 for neighbours and
    // 2 for a loop closure.
    if (keyFrame.previous && map.hasLink(keyFrame.previous->id, id)) sink->addLink(id, keyFrame.previous->id, 0);
    search.findNeighborKeyFrames(
        map, keyFrame, [&](int other) { if (other < id) sink->addLink(other, id, 1); }, 1);
    if (keyFrame.frameData) sink->addKeyFrameData(id, keyFrame.frameData);
    for (const auto &[otherId, closure] : map.loopClosures(id)) {
        // A closure whose other key frame is no longer found is skipped, as its position is needed
        // to draw the line.
        if (const slam::KeyFrame *other = map.findKeyFrame(otherId, true)) {
            sink->addKeyFrameLink(keyFrame.pose.translation(), other->pose.translation(), closure.score);
        }
    }
    for (const slam::LandmarkObservation &observation : map.keyFrameLandmarkObservations(id)) {
        if (!map.hasLandmark(observation.tagId)) continue;
        sink->addLandmarkObservation(map.landmark(observation.tagId).pose.matrix(), observation.pose.matrix(),
                                     observation.poseConsistent ? 1 : 0);
    }
}

void publishDebugMap(slam::DebugPublisher *publisher, const slam::Map &map, const slam::KeyFrame &published,
                     const DebugMapSources &sources) {
    DebugMapSink *sink = asDebugMapSink(publisher);
    if (!sink) return;
    const std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();
    // Both early returns come before the first call on the sink, so a snapshot is not begun and
    // then left without finish().
    if (!map.hasCamera(0)) return;
    const util::SE3 cameraInverse = map.camera(0).pose.inverse();
    sink->setCameraTransform(cameraInverse);
    if (const tracker::FrameSet *frameSet = sources.frameSet) {
        if (!frameSet->frames.empty()) sink->setFrameSetImages(frameSet->frames, frameSet->frameNumber);
        std::vector<const tracker::Frame *> vioFrames;
        frameSet->getVioFrames(vioFrames);
        sink->setFrames(vioFrames, published.id);
    }
    sink->setMap(map);
    if (sources.culling) sources.culling->publishDebug(*publisher);

    // Collected once up front, so that the map-point loop needs just a set lookup per point.
    absl::flat_hash_set<int> secondNeighbours;
    search->findSecondNeighborMapPoints(
        map, published, [&](int id) { secondNeighbours.insert(id); }, true, 1);

    if (const DebugLoopClosure *closure = sources.loopClosure) {
        if (sources.loopClosureFound) sink->setLoopClosure(closure->stats);
        if (const slam::KeyFrame *matched = closure->matchedKeyFrame) {
            // The link needs both ends in the map, whereas the implied pose below is sent even if
            // one is absent.
            if (map.findKeyFrame(published.id, false) && map.findKeyFrame(matched->id, false)) {
                sink->addLink(published.id, matched->id, 2);
            }
            std::uint32_t all = 2047;
            // Shows where the closure would put the published key frame, as an extra entry under
            // id -2 beside the real one. The value 2047 is 0x7FF, so all eleven low flag bits are
            // set.
            sink->addKeyFrame(-2, published.time, (closure->pose * cameraInverse).matrix(), all);
        }
    }

    absl::flat_hash_set<int> priorKeyFrames;
    if (map.hasMarginalizationPrior()) {
        for (const slam::VariableId &v : map.marginalizationPriorVariables()) priorKeyFrames.insert(v.id);
    }
    const slam::BundleAdjuster *adjuster = sources.bundleAdjuster;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        std::uint32_t flags = 0;
        // Without an adjuster the two adjustment bits stay clear.
        if (adjuster && adjuster->containsKeyFrame(id)) flags |= 1;
        if (adjuster && adjuster->isKeyFrameFixed(id)) flags |= 2;
        if (keyFrame.frameIndex < 0) flags |= 0x20;
        if (sources.sharedVariables && sources.sharedVariables->contains({slam::VariableId::KEY_FRAME, id})) {
            flags |= 0x40;
        }
        if (priorKeyFrames.contains(id)) flags |= 0x80;
        publishDebugKeyFrame(publisher, map, *search, keyFrame, flags);
    }
    // A published key frame that the loop above did not cover is sent separately, marked pending.
    if (!map.findKeyFrame(published.id, false)) publishDebugKeyFrame(publisher, map, *search, published, 4);

    for (const auto &[id, point] : map.mapPoints()) {
        // These bits have their own meanings, separate from the key-frame flags: a point seen by
        // one key frame and having descriptors starts with 1 + 8 = 9.
        std::uint32_t flags = 0;
        if (map.mapPointObservationCount(id) < 2) flags |= 1;
        if (adjuster && adjuster->containsMapPoint(id)) flags |= 2;
        if (adjuster && adjuster->isMapPointFixed(id)) flags |= 4;
        if (map.hasMapPointDescriptors(id)) flags |= 8;
        if (map.hasObservation(published.id, id)) flags |= 0x10;
        if (secondNeighbours.contains(id)) flags |= 0x20;
        if (sources.keyFrameCreator && sources.keyFrameCreator->queryExtension(id, 0, 0)) flags |= 0x40;
        // An empty function tests false, so the bit stays clear instead of the call throwing.
        if (sources.reRecognized && sources.reRecognized(id)) flags |= 0x80;
        sink->addMapPoint(id, point.position, flags);
    }
    if (sources.observations) {
        for (const slam::MapOptimizer::DebugObservation &observation : *sources.observations) {
            sink->addDebugObservation(observation);
        }
    }
    sink->finish();
}

} // namespace aft
