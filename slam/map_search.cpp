/*
 * Answers neighbourhood queries by walking the map's two observation indexes, from key frame to
 * map points and from map point to observing key frames. The local-map query is built on the
 * covisibility query, and the consistency check runs the local-map query for each stored key
 * frame. The map keeps its latest key frame apart from the stored ones, so the check handles it
 * separately. The covisibility and local-map queries fill scratch members while they call back, so
 * a callback must not start either of them on the same instance.
 */
#include "slam/map_search.hpp"

#include <algorithm>
#include <map>

#include "slam/map/map.hpp"
#include "slam/map/map_point_marks.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

class MapSearchImpl : public MapSearch {
public:
    void findNeighborKeyFrames(const Map &map, const KeyFrame &keyFrame,
                               const std::function<void(int)> &callback, int minShared) override {
        neighborCounts.clear();
        for (const int mapPointId : map.keyFrameMapPointIds(keyFrame.id)) {
            for (const int observer : map.observingKeyFrames(mapPointId)) {
                if (observer != keyFrame.id) ++neighborCounts[observer];
            }
        }
        for (const auto &[id, count] : neighborCounts) {
            // If the key frame's three points are also seen by {A, B}, {B} and {B}, A counts 1 and
            // B counts 3, so minShared 3 reports B alone. A key frame that shares nothing has no
            // entry and is not reported even for minShared 0.
            if (count >= minShared) callback(id);
        }
    }

    void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
                                     const std::function<void(int)> &callback, bool includeOwn,
                                     int minShared) override {
        reportedMapPoints.clear();
        // Marking the own points as already reported makes the insert below fail for them, which
        // filters them out without a second set.
        if (!includeOwn) {
            for (const int mapPointId : map.keyFrameMapPointIds(keyFrame.id)) {
                reportedMapPoints.insert(mapPointId);
            }
        }
        findNeighborKeyFrames(
            map, keyFrame,
            [&](int neighborId) {
                // The latest key frame is skipped: its map points are not settled yet.
                if (!map.findKeyFrame(neighborId, false)) return;
                for (const int mapPointId : map.keyFrameMapPointIds(neighborId)) {
                    if (reportedMapPoints.insert(mapPointId)) callback(mapPointId);
                }
            },
            minShared);
    }

    void fullConsistencyCheck(const Map &map) override {
        const KeyFrame *first = nullptr;
        // Trails the loop by one key frame, so that each `previous` pointer can be compared with
        // the frame actually visited before it.
        const KeyFrame *before = nullptr;
        for (const auto &[id, frame] : map.keyFrames()) {
            if (!first) first = &frame;
            TERVALO_CHECK(frame.id == id);
            for (const int mapPointId : map.keyFrameMapPointIds(id)) {
                TERVALO_CHECK(map.hasMapPoint(mapPointId));
                TERVALO_CHECK(map.hasObservation(id, mapPointId));
            }
            findSecondNeighborMapPoints(
                map, frame, [&](int mapPointId) { TERVALO_CHECK(map.hasMapPoint(mapPointId)); },
                true, 1);
            if (const KeyFrame *previous = frame.previous) {
                TERVALO_CHECK(previous->id < frame.id);
                TERVALO_CHECK(!(frame.time < previous->time));
                TERVALO_CHECK(&map.keyFrame(previous->id, false) == previous);
                TERVALO_CHECK(&frame != first);
                TERVALO_CHECK(previous == before);
            } else {
                TERVALO_CHECK(&frame == first);
            }
            before = &frame;
        }

        const KeyFrame *latest = map.latestKeyFrame();
        if (latest) {
            for (const int mapPointId : map.keyFrameMapPointIds(latest->id)) {
                TERVALO_CHECK(map.hasMapPoint(mapPointId));
                TERVALO_CHECK(map.hasObservation(latest->id, mapPointId));
            }
            if (const KeyFrame *previous = latest->previous) {
                TERVALO_CHECK(&map.keyFrame(previous->id, false) == previous);
                // The latest key frame must hang on the last stored one; it may lack a predecessor
                // only while nothing is stored.
                TERVALO_CHECK(previous == before);
            } else {
                TERVALO_CHECK(map.keyFrameCount() == 0);
            }
        }

        for (const auto &[id, point] : map.mapPoints()) {
            TERVALO_CHECK(point.id == id);
            TERVALO_CHECK(&map.mapPoint(id) == &point);
            for (const int observer : map.observingKeyFrames(id)) {
                TERVALO_CHECK(map.findKeyFrame(observer, false) ||
                              (latest && latest->id == observer));
                const std::vector<int> &list = map.keyFrameMapPointIds(observer);
                // The reverse direction of the index: an observer has to list the point exactly
                // once, so a missing entry and a duplicate both fail.
                TERVALO_CHECK(std::count(list.begin(), list.end(), id) == 1);
            }
        }
    }

    std::vector<const KeyFrame *> followingKeyFrames(const Map &map, const KeyFrame &keyFrame,
                                                     std::size_t limit) override {
        std::vector<const KeyFrame *> following;
        if (limit == 0) return following;
        for (const auto &[id, frame] : map.keyFrames()) {
            if (id <= keyFrame.id) continue;
            following.push_back(&frame);
            // Stopping early yields the closest following ids only because keyFrames() runs in
            // ascending id.
            if (following.size() >= limit) break;
        }
        return following;
    }

    const KeyFrame *nearestKeyFrame(const Map &map, const std::vector<int> &ids,
                                    const KeyFrame &keyFrame, float radius) override {
        if (radius < 0.0f || ids.empty() || !keyFrame.frameData) return nullptr;
        const Eigen::Vector3d center = centroid(keyFrame);
        const KeyFrame *best = nullptr;
        // Starts as the squared radius and shrinks to the best squared distance so far. With
        // radius 2 and centroids 3, 1.5 and 1.5 away, it goes 4, 2.25, 2.25 and the first of the
        // equal pair wins. A radius of 0 finds nothing, as the comparison is strict.
        float bound = radius * radius;
        for (const int id : ids) {
            if (id == keyFrame.id) continue;
            const KeyFrame &candidate = map.keyFrame(id, true);
            if (!candidate.frameData) continue;
            const auto distance = static_cast<float>((centroid(candidate) - center).squaredNorm());
            if (distance < bound) {
                best = &candidate;
                bound = distance;
            }
        }
        return best;
    }

private:
    // Brings the centroid from key-frame to world coordinates. It dereferences frameData, so
    // callers test that for null first.
    static Eigen::Vector3d centroid(const KeyFrame &keyFrame) {
        return keyFrame.pose * keyFrame.frameData->centroid.cast<double>();
    }

    // Key-frame id to shared map points; ordered, so neighbours come out sorted.
    std::map<int, int> neighborCounts;
    MapPointMarks reportedMapPoints;
};

} // namespace

std::unique_ptr<MapSearch> MapSearch::create() { return std::make_unique<MapSearchImpl>(); }

} // namespace slam
