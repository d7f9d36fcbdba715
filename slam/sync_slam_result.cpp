/*
 * Fills a result whose map points and key frames refer to each other by list index. Points are
 * collected first, because the key frame loop walks that finished list to look up observations and
 * records both directions of each link. An unplaced key frame ends the work early with its pose
 * alone in the first entry.
 */
#include "slam/sync_slam_result.hpp"

#include <stdexcept>

#include "slam/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

Slam::KeyFramePose keyFramePose(const KeyFrame &keyFrame) {
    Slam::KeyFramePose entry;
    entry.time = keyFrame.time;
    entry.frameNumber = keyFrame.frameIndex;
    // The published pose is the inverse of the one the map stores.
    entry.pose = keyFrame.pose.inverse().matrix();
    return entry;
}

Slam::MapPointOutput mapPointOutput(int id, int trackId, const Eigen::Vector3d &position) {
    Slam::MapPointOutput output;
    output.id = id;
    output.trackId = trackId;
    output.position = position;
    return output;
}

} // namespace

void fillSlamResult(const Map &map, const KeyFrame &keyFrame, bool placed, const KeyFrameCreator &keyFrameCreator,
                    bool wholeMap, Slam::Result &result) {
    // Runs ahead of the placed test, so whole-map points are listed even when the key frame was
    // not placed.
    if (wholeMap) {
        for (const auto &entry : map.mapPoints()) {
            result.mapPoints.push_back(
                mapPointOutput(entry.first, keyFrameCreator.trackIdOfMapPoint(entry.first), entry.second.position));
        }
    }
    TERVALO_CHECK(!result.keyFrames.empty());
    result.placed = placed;
    if (!placed) {
        result.keyFrames[0] = keyFramePose(keyFrame);
        return;
    }
    if (!wholeMap) {
        for (int id : map.keyFrameMapPointIds(keyFrame.id)) {
            const int trackId = keyFrameCreator.trackIdOfMapPoint(id);
            // A described point seen by one key frame is kept with track id 7, say, but dropped
            // with -1.
            if ((map.mapPointObservationCount(id) > 1 || trackId != -1) && map.hasMapPointDescriptors(id)) {
                result.mapPoints.push_back(mapPointOutput(id, trackId, map.mapPoint(id).position));
            }
        }
    }
    // Drops the initial entry so that the new key frame lands at index 0 and slot matches the list
    // index.
    result.keyFrames.clear();
    const KeyFrame *k = &keyFrame;
    for (std::size_t slot = 0; k && slot < 5; ++slot, k = k->previous) {
        Slam::KeyFramePose entry = keyFramePose(*k);
        for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
            const MapPointObservation *observation = map.findObservation(k->id, result.mapPoints[i].id);
            if (!observation) continue;
            if (observation->measurements.empty()) throw std::out_of_range("invalid vector subscript");
            const MapPointObservation::Measurement &m = observation->measurements.front();
            Eigen::Vector2d normalized;
            // A point that the camera model cannot normalize gets no link in either direction.
            if (!map.camera(m.cameraIndex).model->modelToNormalized(Eigen::Vector2f(m.x, m.y), normalized)) continue;
            // The size is read before the push below, so it is the index of the observation about
            // to be added: with two present, the pair is (slot, 2).
            result.mapPoints[i].keyFrameObservations.emplace_back(slot, entry.observations.size());
            entry.observations.push_back({i, float(normalized.x()), float(normalized.y())});
        }
        result.keyFrames.push_back(std::move(entry));
    }
}

} // namespace slam
