// The descriptor-based slam::MapPointCreator: key points and descriptors of
// the first tracked image become map points by stereo or depth
// triangulation, by the local map (reprojection search) and by monocular
// triangulation against the previous key frame; new points that duplicate
// existing ones are merged.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/parameters.hpp"
#include "slam/descriptor_tracker_map_point_creator.hpp"
#include "slam/frame_set_images.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_point_marks.hpp"
#include "slam/map_point_creator.hpp"
#include "slam/map_points/reprojection_search.hpp"
#include "slam/map_points/triangulator.hpp"
#include "slam/map_points/vio_map_point_matcher.hpp"
#include "slam/map_search.hpp"
#include "tracker/descriptors/descriptors.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Works in one of three modes, fixed at construction. Camera-list input hands each request that
// has a frame set to descriptorTracker; otherwise a non-zero slamMaxFeatures builds detector and
// triangulator for the descriptor path; with neither, createMapPoints returns without touching the
// map. Most of the vectors and descriptor stores are scratch reused between calls, and some carry
// results from one private method to the next (keyPoints in, matches out), so one instance must
// not run two calls at once.
class DescriptorMapPointCreator : public MapPointCreator {
public:
    // `parameters` is held by reference and `settings` refers into it, so the caller's object must
    // outlive this one. The first frame set needs a first frame: frames.at(0) throws on an empty
    // list, and the check covers a null entry.
    DescriptorMapPointCreator(unsigned *nextMapPointId, const tracker::FrameSet &first,
                              const odometry::Parameters &parameters, DebugPublisher *)
        : parameters(parameters), settings(parameters.slam) {
        first.getVioFrames(frames);
        // Decided once, from the first frame set. Later sets can still lack an image, so
        // createMapPoints counts the bitmaps on each call.
        stereo = frames.size() == 2;
        descriptorBackEnd = Descriptors::create(parameters);
        search = ReprojectionSearch::create(settings);
        mapSearch = MapSearch::create();
        matcher = VioMapPointMatcher::create(stereo, settings);
        first.getVioFrames(frames);
        const tracker::Frame *frame = frames.at(0);
        TERVALO_CHECK(frame);
        if (first.hasCameraListMode()) {
            descriptorTracker = DescriptorTrackerMapPointCreator::create(nextMapPointId, parameters, 0);
        } else if (settings.slamMaxFeatures != 0) {
            triangulator = Triangulator::create(first, nextMapPointId, parameters);
            detector = descriptorBackEnd->createDetector(frame->getWidth(), frame->getHeight(),
                                                         int(settings.slamMaxFeatures), 0.0f, parameters);
        }
    }

    // Detects key points into the key frame's descriptor store, then lets one step after another
    // use them. The local-map search has to come before triangulateMonocular, which reads whatever
    // the search left in the store. With two images, merging comes last because it works on the
    // observations that the earlier steps added.
    void createMapPoints(Map &map, KeyFrame &keyFrame, const Request &request, TrackMap &trackToMapPoint,
                         TrackMap &mapPointToTrack) override {
        if (!request.frameSet) return;
        if (descriptorTracker) {
            descriptorTracker->processSlamDescriptorTracker(map, keyFrame, request.previous != nullptr,
                                                            request.relativeMotion, trackToMapPoint, mapPointToTrack,
                                                            *request.frameSet);
            return;
        }
        if (!detector) return;
        const tracker::FrameSet &frameSet = *request.frameSet;
        frameSet.getVioFrames(frames);
        const tracker::Frame *frame0 = frames.empty() ? nullptr : frames[0];
        // This return comes before createKeyFrameDescriptors, so a key frame without a first image
        // gets no descriptor record here. When such a key frame is the previous one,
        // triangulateMonocular finds no record and returns 0.
        if (!frame0 || !frame0->bitmap) return;
        const std::size_t imageCount = std::size_t(
            std::count_if(frames.begin(), frames.end(), [](const tracker::Frame *f) { return f && f->bitmap; }));

        const Camera &camera = map.camera(request.cameraId);
        FrameDescriptors &frameDescriptors = map.createKeyFrameDescriptors(keyFrame.id);
        CameraDescriptors &store = frameDescriptors.getOrCreateCamera(camera.id);
        detector->detectAndCompute(frame0->bitmap->asMat(), store, nullptr);

        const KeyFrame *previous = request.previous;
        const bool previousHasDescriptors = previous && map.hasKeyFrameDescriptors(previous->id);
        // `stereo` comes from the first frame set, imageCount from this one: a two-camera setup
        // whose second bitmap is missing has imageCount 1 and takes the single-image path.
        if (stereo && imageCount > 1) {
            // A colour/depth pair keeps its depth on the depth member, not on the colour frame.
            const std::shared_ptr<tracker::DepthFrame> depth = findDepthSource(frameSet, depthScratch);
            triangulator->triangulateStereoOrDepth(map, frameSet, camera, map.camera(request.secondCameraId),
                                                   request.focalLength, store, triangulatorOutput, newMapPointIds,
                                                   keyPointToMapPoint, keyFrame,
                                                   depth && depth->hasDepth() ? depth.get() : nullptr);
            if (request.tracks) {
                matcher->matchVioMapPoints(map, frameSet, *request.tracks, store, keyPointToMapPoint, keyFrame,
                                           trackToMapPoint);
            }
            // The matcher above gets the store as detected, together with keyPointToMapPoint. From
            // here on the store holds triangulatorOutput, and the later steps see only that, so
            // moving this line above the matcher would give it a different set of key points.
            store.assign(triangulatorOutput);
            if (previousHasDescriptors && settings.mapPointReprojectionSearch) {
                searchLocalMapByReprojection(map, keyFrame, camera, previous);
            }
            if (settings.mapPointTwoViewTriangulation) triangulateMonocular(map, keyFrame, request);
            for (const auto &[id, other] : map.cameras()) {
                // The first camera is deduplicated in any case, the others only when the request
                // asks for all cameras. Each pass picks observations by the camera of their first
                // measurement.
                if (id == camera.id || request.allCameras) {
                    deduplicateLocalMapByReprojection(map, keyFrame, other, previous, request.mergeIntoNew);
                }
            }
        } else {
            // Only the stereo branch refills these two, so without the clearing the matcher would
            // get key-point links left from an earlier frame set.
            newMapPointIds.clear();
            keyPointToMapPoint.clear();
            if (request.tracks) {
                matcher->matchVioMapPoints(map, frameSet, *request.tracks, store, keyPointToMapPoint, keyFrame,
                                           trackToMapPoint);
            }
            searchLocalMapByReprojection(map, keyFrame, camera, previous);
            triangulateMonocular(map, keyFrame, request);
        }
    }

private:
    // Triangulates what is left in this key frame's store against the previous key frame's store
    // for the same camera. It returns 0 and leaves the map alone when there is no previous key
    // frame, when that one has no descriptors, or when it has none for this camera.
    int triangulateMonocular(Map &map, KeyFrame &keyFrame, const Request &request) {
        const KeyFrame *previous = request.previous;
        if (!previous || !map.hasKeyFrameDescriptors(previous->id)) return 0;
        const Camera &camera = map.camera(request.cameraId);
        const FrameDescriptors &olderDescriptors = map.keyFrameDescriptors(previous->id);
        if (!olderDescriptors.hasCamera(camera.id)) return 0;
        // Copies: the triangulation adds map points, and the stores must not move under it.
        older.assign(olderDescriptors.getCamera(camera.id));
        current.assign(map.keyFrameDescriptors(keyFrame.id).getCamera(camera.id));
        return triangulator->triangulateMonocular(map, camera, request.focalLength, previous->id, keyFrame.id, older,
                                                  current, request.relativeMotion);
    }

    // Matches the query entries against the local map (the map points of
    // the key frames sharing points with the previous key frame, or with
    // this one when it is the first) that the key frame does not observe yet.
    void searchLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const KeyFrame *previous) {
        candidateMapPoints.clear();
        const KeyFrame &reference = previous ? *previous : keyFrame;
        mapSearch->findSecondNeighborMapPoints(
            map, reference, [&](int id) { candidateMapPoints.push_back(id); }, previous != nullptr, 1);
        // The key frame's own points, marked once: the filter runs per
        // candidate, and a probe of the observation index per candidate is a
        // cache miss each.
        observed.clear();
        for (const int id : map.keyFrameMapPointIds(keyFrame.id)) observed.insert(id);
        // The caller fills keyPoints beforehand. In the result queryIdx is an index into
        // keyPoints, while trainIdx is a map point id and not a position in candidateMapPoints;
        // both callers depend on this.
        search->searchByReprojection(
            map, keyFrame, camera, candidateMapPoints, keyPoints,
            [&](const MapPoint &p) { return !observed.contains(p.id); }, true, matches);
    }

    // Turns local-map matches into observations of this key frame. Two index spaces meet here:
    // match.queryIdx counts query entries in keyPoints, and keyPointOfEntry leads from an entry
    // back to its key point in queryStore. With keyPointOfEntry {0, 0, 1}, a match of entry 1
    // marks key point 0, and only key point 1 stays in the store.
    int searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const Camera &camera, const KeyFrame *previous) {
        keyPoints.clear();
        keyPointOfEntry.clear();
        entryMatched.clear();
        CameraDescriptors &store = map.keyFrameDescriptors(keyFrame.id).getOrCreateCamera(camera.id);
        queryStore.assign(store);
        appendKeyPointQueries(queryStore, keyPoints, &keyPointOfEntry);
        // Holds one flag per key point of queryStore, not per query entry, hence the detour
        // through keyPointOfEntry when a flag is set.
        entryMatched.assign(queryStore.size(), 0);
        searchLocalMap(map, keyFrame, camera, previous);
        const int keyFrameId = keyFrame.id;

        int count = 0;
        for (const cv::DMatch &match : matches) {
            const KeyPointWithDescriptorObservation &entry = keyPoints.at(std::size_t(match.queryIdx));
            Eigen::Vector2f model;
            // A pixel the camera model cannot convert adds no observation and sets no flag, so its
            // key point stays in the store for triangulation.
            if (!camera.model->pixelToModel(Eigen::Vector2f(entry.x, entry.y), model)) continue;
            MapPointObservation &observation = map.addObservation(keyFrameId, match.trainIdx);
            observation.mapPointId = match.trainIdx;
            // The match supplies a direction but no distance, so the depth is -1 and marked as not
            // measured. The measurement below is in model coordinates, not pixels.
            observation.depth = -1.0f;
            observation.hasMeasuredDepth = false;
            observation.measurements.assign(1, {camera.id, model.x(), model.y()});
            entryMatched.at(std::size_t(keyPointOfEntry.at(std::size_t(match.queryIdx)))) = 1;
            ++count;
        }
        // Matched key points leave the store, so later triangulations skip them.
        store.clear();
        // queryStore is the copy taken before the search, so it survives the clear. Flags {0, 1,
        // 0, 1} put key points 0 and 2 back, now at positions 0 and 1: store indices from before
        // this loop no longer apply.
        for (std::size_t i = 0; i < queryStore.size(); ++i) {
            if (!entryMatched[i]) store.appendKeyPoint(queryStore, i);
        }
        return count;
    }

    // Folds points that fewer than two key frames observe together with matching local-map points.
    // With mergeIntoNew, this key frame's point d survives and takes over the position and
    // observations of the local-map point o; otherwise this key frame's observation moves from d
    // to o.
    int deduplicateLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const Camera &camera,
                                          const KeyFrame *previous, bool mergeIntoNew) {
        keyPoints.clear();
        for (const MapPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
            if (observation.measurements.empty() || observation.measurements[0].cameraIndex != camera.id) continue;
            Eigen::Vector2f pixel;
            const auto &m = observation.measurements[0];
            if (!camera.model->modelToPixel(Eigen::Vector2f(m.x, m.y), pixel)) continue;
            if (map.mapPointObservationCount(observation.mapPointId) >= 2) continue;
            for (const DescriptorObservationView &o : map.mapPointDescriptors(observation.mapPointId)) {
                KeyPointWithDescriptorObservation entry;
                entry.x = pixel.x();
                entry.y = pixel.y();
                // keyPointIndex carries a map point id here, which the match loop reads back as d.
                // A point with several descriptors gives several entries with the same id.
                entry.keyPointIndex = observation.mapPointId;
                entry.observation = o;
                keyPoints.push_back(entry);
            }
        }
        if (keyPoints.empty()) return 0;
        searchLocalMap(map, keyFrame, camera, previous);
        const int keyFrameId = keyFrame.id;

        int count = 0;
        for (const cv::DMatch &match : matches) {
            const int d = keyPoints.at(std::size_t(match.queryIdx)).keyPointIndex;
            const int o = match.trainIdx;
            // Earlier matches may have used up either side. If 57 was moved to 12, a second match
            // of 57 with 20 fails the hasObservation test; if 12 was merged into 57 and removed,
            // another match with 12 fails hasMapPoint.
            if (!map.hasObservation(keyFrameId, d) || d == o || !map.hasMapPoint(o)) continue;
            if (mergeIntoNew) {
                map.mapPoint(d).position = map.mapPoint(o).position;
                // The ids are copied first, so the loop does not walk the map's own list while it
                // adds observations.
                observers.assign(map.sortedObservingKeyFrames(o).begin(), map.sortedObservingKeyFrames(o).end());
                for (const int e : observers) {
                    const MapPointObservation copy = map.observation(e, o);
                    MapPointObservation &added = map.addObservation(e, d);
                    added = copy;
                    // The copied record still names o, so the id has to be rewritten to agree with
                    // the point it is now filed under.
                    added.mapPointId = d;
                }
                map.removeMapPoint(o);
            } else {
                const MapPointObservation copy = map.observation(keyFrameId, d);
                MapPointObservation &added = map.addObservation(keyFrameId, o);
                added = copy;
                added.mapPointId = o;
                map.removeObservation(keyFrameId, d);
            }
            ++count;
        }
        return count;
    }

    const odometry::Parameters &parameters;
    const odometry::ParametersSlam &settings;
    bool stereo = false;
    std::unique_ptr<Descriptors> descriptorBackEnd;
    std::unique_ptr<ReprojectionSearch> search;
    // Null in camera-list mode and when slamMaxFeatures is 0. The triangulator is set together
    // with it, so the one test in createMapPoints covers both.
    std::unique_ptr<Descriptors::Detector> detector;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Triangulator> triangulator;
    std::unique_ptr<DescriptorTrackerMapPointCreator> descriptorTracker;
    std::unique_ptr<VioMapPointMatcher> matcher;
    std::vector<const tracker::Frame *> frames;
    TrackingFrames depthScratch;
    std::vector<int> candidateMapPoints;
    MapPointMarks observed;
    std::vector<int> newMapPointIds;
    Triangulator::KeyPointMap keyPointToMapPoint;
    std::vector<cv::DMatch> matches;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    CameraDescriptors queryStore;
    std::vector<int> keyPointOfEntry;
    std::vector<int> entryMatched;
    std::vector<int> observers;
    CameraDescriptors triangulatorOutput;
    CameraDescriptors older;
    CameraDescriptors current;
};

} // namespace

std::unique_ptr<MapPointCreator> MapPointCreator::create(unsigned *nextMapPointId, const tracker::FrameSet &first,
                                                         const odometry::Parameters &parameters,
                                                         DebugPublisher *debugPublisher) {
    return std::make_unique<DescriptorMapPointCreator>(nextMapPointId, first, parameters, debugPublisher);
}

} // namespace slam
