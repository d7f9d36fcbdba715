/*
 * Turns the output of a descriptor tracker into map points for a new key frame. On each call the
 * tracker follows features from the previous key frame, with predicted pixels computed from the
 * map and the two poses; its tracks are converted and passed to the VIO map-point creator, which
 * works with the caller's two track/map-point tables. Without a previous key frame the tracking
 * step is skipped and the creator gets empty tracks. If trackKeyPointLinks is set, new points that
 * share a camera and key point with the key frame's own links are then merged into the points of
 * those links. The pose matrices and the two `current` pointers are state set just before tracking
 * for the prediction callback.
 */
#include "slam/descriptor_tracker_map_point_creator.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "config/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"

namespace slam {
namespace {

// Orders links by camera, then key point; the map point is left out, so links to one key point
// compare as equal. The unsigned casts place a negative index, should one occur, after the
// non-negative ones.
bool linkBefore(const TrackKeyPointLink &a, const TrackKeyPointLink &b) {
    if (a.cameraIndex != b.cameraIndex) return std::uint64_t(a.cameraIndex) < std::uint64_t(b.cameraIndex);
    return std::uint64_t(a.keyPointIndex) < std::uint64_t(b.keyPointIndex);
}

// In the two-element arrays slot 0 is the feature's own camera and slot 1 its stereo partner; the
// depth is a single value for both.
TrackObservation toTrackObservation(const tracker::Feature &feature) {
    TrackObservation track;
    track.id = feature.id;
    track.cameraIndex = {{feature.cameraIndex, feature.stereoCameraIndex}};
    track.status = {{feature.status, feature.stereoStatus}};
    track.pixel = {{Eigen::Vector2f(feature.pixel.x, feature.pixel.y),
                    Eigen::Vector2f(feature.stereoPixel.x, feature.stereoPixel.y)}};
    track.depth = feature.depth;
    track.keyPointIndex = {{feature.featureIndex, feature.stereoFeatureIndex}};
    return track;
}

class DescriptorTrackerMapPointCreatorImpl : public DescriptorTrackerMapPointCreator {
public:
    DescriptorTrackerMapPointCreatorImpl(unsigned *nextMapPointId, const odometry::Parameters &parameters,
                                         int reserved)
        : parameters(parameters), deduplicator(Deduplicator::create(parameters.slam)),
          vioCreator(VioMapPointCreator::create(nextMapPointId, parameters, reserved)) {}

    unsigned long long processSlamDescriptorTracker(Map &map, KeyFrame &keyFrame, bool hasPrevious,
                                                    const util::SE3 &olderToNew, IdMap &trackToMapPoint,
                                                    IdMap &mapPointToTrack,
                                                    const tracker::FrameSet &frameSet) override {
        frameSet.getVioFrames(frames);
        // A TrackObservation has two camera slots, so later frames are dropped before the overlaps
        // are computed and the tracker runs.
        if (frames.size() > 2) frames.resize(2);
        // Built on the first call, because the overlap rectangles and the camera-list mode come
        // from a frame set. Later calls keep this tracker and its overlaps.
        if (!tracker) {
            const std::vector<tracker::OverlapRect> overlaps = tracker::findOverlapRects(frameSet, frames);
            tracker = tracker::DescriptorTracker::create(frameSet.getCameraListMode(), false, overlaps, parameters);
        }
        // Cleared by hand because process does not run without a previous key frame; tracks of the
        // last call would otherwise be turned into points again.
        output.tracks.clear();
        output.descriptors.clear();
        if (hasPrevious) {
            bodyToWorld = keyFrame.pose.matrix();
            worldToBody = bodyToWorld.inverse();
            // pose maps body to world, so pose * olderToNew maps the older body to world, and the
            // inverse goes back. Without rotation, a pose at x = 5 and an olderToNew shift of -1
            // put the older body at x = 4.
            worldToOlder = ((keyFrame.pose * olderToNew).inverse()).matrix();
            // Borrowed from the arguments for predict, which runs only as the callback of process;
            // both have to be set before that call.
            currentTrackToMapPoint = &trackToMapPoint;
            currentMap = &map;
            tracker->process(
                frames,
                [this](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
                       const tracker::Frame *from, const tracker::Frame *to, int sourceFlag, int targetFlag,
                       std::vector<tracker::Feature::Point> &predicted) {
                    predict(points, trackIds, from, to, sourceFlag, targetFlag, predicted);
                },
                frameSet.sequenceNumber, output, nullptr);
        }
        tracks.clear();
        for (const tracker::Feature &feature : output.tracks) tracks.push_back(toTrackObservation(feature));
        newLinks.clear();
        vioCreator->processTracks(map, keyFrame, trackToMapPoint, mapPointToTrack, newLinks, frames, tracks,
                                  output.descriptors);
        if (trackKeyPointLinks && hasPrevious) pairDuplicates(map, keyFrame, trackToMapPoint,
                                                                              mapPointToTrack);
        return 1;
    }

private:
    // Where each source point will appear in the target frame: its map
    // point's position when the track has one, else the point at the assumed
    // depth along its ray; its own pixel when that fails.
    void predict(const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
                 const tracker::Frame *from, const tracker::Frame *to, int sourceFlag, int targetFlag,
                 std::vector<tracker::Feature::Point> &predicted) const {
        predicted.clear();
        // Extrinsics map body to camera, so their inverse leads from the source camera to its body
        // and the pose leads on to world. A non-zero flag selects the older key frame's pose.
        const Eigen::Matrix4d source = (sourceFlag ? worldToOlder.inverse() : bodyToWorld) * from->getExtrinsics().inverse();
        const Eigen::Matrix4d target = to->getExtrinsics() * (targetFlag ? worldToOlder : worldToBody);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Pushed before any step that can fail, so each `continue` leaves the point's own
            // pixel in place and predicted keeps one entry per input point, in order.
            predicted.push_back(points[i]);
            Eigen::Vector3d world;
            const auto mapPoint = i < trackIds.size() ? currentTrackToMapPoint->find(trackIds[i])
                                                      : currentTrackToMapPoint->end();
            // A track without an id, without a map point, or whose map point the map does not hold
            // falls back to the assumed depth.
            if (mapPoint != currentTrackToMapPoint->end() && currentMap->hasMapPoint(mapPoint->second)) {
                world = currentMap->mapPoint(mapPoint->second).position;
            } else {
                Eigen::Vector3d ray;
                if (!from->camera || !from->camera->pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray)) continue;
                world = (source * (parameters.tracker.assumedFeatureDepth * ray).homogeneous()).head<3>();
            }
            Eigen::Vector2d pixel;
            if (!to->camera || !to->camera->rayToPixel((target * world.homogeneous()).head<3>(), pixel)) continue;
            predicted.back().x = float(pixel.x());
            predicted.back().y = float(pixel.y());
        }
    }

    // Walks both sorted link lists in step and pairs entries with equal camera and key point. With
    // own links (0,3), (0,7) and new links (0,5), (0,7), it skips (0,3), then (0,5), and pairs the
    // two (0,7) entries.
    void pairDuplicates(Map &map, const KeyFrame &keyFrame, IdMap &trackToMapPoint, IdMap &mapPointToTrack) {
        ownLinks = ownLinksOf(map, keyFrame);
        std::stable_sort(ownLinks.begin(), ownLinks.end(), linkBefore);
        std::stable_sort(newLinks.begin(), newLinks.end(), linkBefore);
        used.clear();
        pairs.clear();
        std::size_t a = 0, b = 0;
        while (a < ownLinks.size() && b < newLinks.size()) {
            if (linkBefore(ownLinks[a], newLinks[b])) {
                ++a;
            } else if (linkBefore(newLinks[b], ownLinks[a])) {
                ++b;
            } else {
                const int c = ownLinks[a].mapPointId, m = newLinks[b].mapPointId;
                // The own link may name a point that has left the map, and mergeMapPoints throws
                // on an unknown point to keep. `used` limits a point to one pair, so no point is
                // kept in one pair and dropped in another.
                if (map.hasMapPoint(c) && !used.contains(m) && !used.contains(c)) {
                    // c goes in as queryIdx, the point to keep, and m as trainIdx, the point to
                    // drop. Swapping them would remove the key frame's older link target.
                    pairs.emplace_back(c, m, -1, std::numeric_limits<float>::max());
                    // m is about to be removed, so its track leaves both tables; the track id must
                    // be read before the first erase.
                    const int track = mapPointToTrack.at(m);
                    mapPointToTrack.erase(m);
                    trackToMapPoint.erase(track);
                    used.insert(m);
                    used.insert(c);
                }
                ++a;
                ++b;
            }
        }
        if (!pairs.empty()) deduplicator->mergeMapPoints(map, pairs);
    }

    // The key frame's own (camera, key point) links, kept with its descriptors.
    static std::vector<TrackKeyPointLink> ownLinksOf(const Map &map, const KeyFrame &keyFrame) {
        if (!map.hasKeyFrameDescriptors(keyFrame.id)) return {};
        // Returned by value: pairDuplicates sorts its own copy and leaves the order stored in the
        // map unchanged.
        return map.keyFrameDescriptors(keyFrame.id).getSecondStore();
    }

    const odometry::Parameters &parameters;
    // Pair the new points with the key frame's own key-point links (off by default).
    bool trackKeyPointLinks = false;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<VioMapPointCreator> vioCreator;
    // Shares its name with the namespace; `tracker::` still finds the namespace because lookup
    // before `::` ignores variables.
    std::unique_ptr<tracker::DescriptorTracker> tracker;
    std::vector<const tracker::Frame *> frames;
    tracker::DescriptorTracker::Output output;
    std::vector<TrackObservation> tracks;
    std::vector<TrackKeyPointLink> newLinks;
    std::vector<TrackKeyPointLink> ownLinks;
    absl::flat_hash_set<int> used;
    std::vector<cv::DMatch> pairs;
    Eigen::Matrix4d bodyToWorld = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d worldToBody = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d worldToOlder = Eigen::Matrix4d::Identity();
    const IdMap *currentTrackToMapPoint = nullptr;
    const Map *currentMap = nullptr;
};

} // namespace

std::unique_ptr<DescriptorTrackerMapPointCreator> DescriptorTrackerMapPointCreator::create(
    unsigned *nextMapPointId, const odometry::Parameters &parameters, int reserved) {
    return std::make_unique<DescriptorTrackerMapPointCreatorImpl>(nextMapPointId, parameters, reserved);
}

} // namespace slam
