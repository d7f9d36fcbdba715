/*
 * Adapts slam::MapPointCreator to the function-object slot of a key-frame creator. Each call packs
 * its frame set, reference key frame, focal length and relative pose into a request, runs the
 * creator and reports the growth of the key frame's map-point list. Copies of the function object
 * share one creator, so they also share its construction on first use.
 */
#include "aft/backend/descriptor_map_points.hpp"

#include <memory>

#include "slam/map_point_creator.hpp"

namespace aft {

decltype(KeyFrameMapPointCreators::fromDescriptors) descriptorMapPointCreator(unsigned *nextMapPointId,
                                                                              const odometry::Parameters &parameters,
                                                                              slam::DebugPublisher *debugPublisher) {
    // Shared so that the function object stays copyable.
    auto creator = std::make_shared<std::unique_ptr<slam::MapPointCreator>>();
    const odometry::Parameters *settings = &parameters;
    return [creator, nextMapPointId, settings, debugPublisher](
               slam::Map &map, slam::KeyFrame &keyFrame, const slam::KeyFrame *reference,
               const tracker::FrameSet &frameSet, const KeyFrameInput *, const slam::Camera &, float focalLength,
               TrackMapPointMap &trackToMapPoint, TrackMapPointMap &mapPointToTrack,
               const util::SE3 &relativePose) -> int {
        // Later calls reuse this instance, even when they bring another frame set.
        if (!*creator) *creator = slam::MapPointCreator::create(nextMapPointId, frameSet, *settings, debugPublisher);
        slam::MapPointCreator::Request request;
        request.previous = reference;
        request.frameSet = &frameSet;
        request.cameraId = 0;
        request.secondCameraId = 1;
        request.focalLength = focalLength;
        request.relativeMotion = relativePose;
        request.mergeIntoNew = true;
        request.allCameras = true;
        const std::size_t before = map.keyFrameMapPointIds(keyFrame.id).size();
        (*creator)->createMapPoints(map, keyFrame, request, trackToMapPoint, mapPointToTrack);
        const std::size_t after = map.keyFrameMapPointIds(keyFrame.id).size();
        // The sizes are unsigned, so a list that shrank needs the guard: 40 before and 55 after
        // gives 15, while 55 before and 52 after gives 0 instead of a wrapped difference.
        return after > before ? static_cast<int>(after - before) : 0;
    };
}

} // namespace aft
