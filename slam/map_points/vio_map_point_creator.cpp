/*
 * Gives odometry feature tracks lasting map points and records how each new key frame sees them.
 * For a track, processTracks gathers its usable measurements and, if it has no point yet, places
 * one from the track's depth, from a stereo pair, or from the widest baseline among earlier views.
 * Views that cannot be placed wait in pendingObservations and are attached once a later key frame
 * yields a position. The caller holds the two id maps, which are pruned at the end of a call to
 * the tracks still present. Calls must follow key frame order, since the waiting views carry over
 * from one call to the next.
 */
#include "slam/map_points/vio_map_point_creator.hpp"

#include <cmath>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/weighted_midpoint.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "tracker/frame/frame.hpp"

namespace slam {
namespace {

using Measurement = MapPointObservation::Measurement;

// A key frame's measurements of a track that had no map point at the time. It holds the key
// frame's id instead of a pointer, because the key frame may have left the map before the view is
// used.
struct PendingView {
    int keyFrameId = 0;
    std::vector<Measurement> measurements;
};

// The pending views are the working state that matters between calls; the other containers are
// refilled during a call and kept for their capacity.
class VioMapPointCreatorImpl : public VioMapPointCreator {
public:
    VioMapPointCreatorImpl(unsigned *nextMapPointId, const odometry::Parameters &parameters, int reserved)
        : parameters(parameters), nextMapPointId(nextMapPointId), reserved(reserved) {}

    // After the per-track loop come three clean-up passes that drop whatever belongs to tracks
    // missing from this key frame. A track therefore has to be present in `tracks` at each call to
    // keep its point.
    void processTracks(Map &map, const KeyFrame &keyFrame, IdMap &trackToMapPoint, IdMap &mapPointToTrack,
                       std::vector<TrackKeyPointLink> &newLinks, const std::vector<const tracker::Frame *> &frames,
                       const std::vector<TrackObservation> &tracks,
                       const DescriptorObservationStore &trackDescriptors) override {
        // Returns before the clean-up as well, so the id maps and pending views stay as they were.
        if (!parameters.slam.vioMapPointsEnabled) return;
        cameraPoses.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Takes camera coordinates into the map frame: the inverse camera pose leads to the
            // body, then the key frame pose to the map. Entry i belongs to frame i, so frame order
            // must equal camera index order.
            cameraPoses.push_back(keyFrame.pose * map.camera(int(i)).pose.inverse());
        }
        touchedMapPoints.clear();
        seenTracks.clear();
        // Descriptors are looked up by the track's position in the list, so they are used only if
        // the store has exactly one entry per track.
        const bool withDescriptors = trackDescriptors.entryCount() == tracks.size();

        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const TrackObservation &track = tracks[t];
            // Recorded before any skip, so a track with no usable measurement this time still
            // counts as alive and keeps its point and its pending views.
            seenTracks.insert(track.id);
            entries.clear();
            bool hasDepthPosition = false;
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            for (int s = 0; s < 2; ++s) {
                if (!track.observed(s)) continue;
                const Camera &camera = map.camera(track.cameraIndex[s]);
                Eigen::Vector2f model;
                if (!camera.model->pixelToModel(track.pixel[s], model)) continue;
                // The depth belongs to slot 0, so slot 1 cannot supply a position. If the ray
                // fails, the measurement is still kept and the point may be placed by
                // triangulation.
                if (s == 0 && track.depth > 0.0f) {
                    const std::size_t i = std::size_t(track.cameraIndex[0]);
                    Eigen::Vector3d ray;
                    if (frames.at(i)->camera->pixelToRay(track.pixel[0].cast<double>(), ray)) {
                        // Depth is a distance along the ray: a unit ray (0.6, 0, 0.8) with depth 5
                        // gives (3, 0, 4) in the camera frame, which the camera pose then moves
                        // into the map.
                        position = cameraPoses.at(i) * (ray * double(track.depth));
                        hasDepthPosition = true;
                    }
                }
                entries.push_back({camera.id, model.x(), model.y()});
            }
            if (entries.empty()) continue;

            int id;
            const auto known = trackToMapPoint.find(track.id);
            if (known != trackToMapPoint.end()) {
                id = known->second;
            } else {
                // The id is drawn before it is known whether the point can be placed. If placing
                // fails the number is not stored for the track, so ids may have gaps and must not
                // be taken as a count.
                id = int((*nextMapPointId)++);
            }

            // Also true for a known track whose point has since been removed from the map; the
            // point is then placed again under its old id. A point that still exists keeps its
            // position here.
            if (!map.hasMapPoint(id)) {
                bool placed = hasDepthPosition;
                if (!placed) {
                    // A known depth comes first. Otherwise two measurements are triangulated
                    // against each other, and a single one needs an earlier view from the same
                    // camera. A failed stereo attempt does not fall back to the earlier views.
                    placed = entries.size() >= 2 ? triangulateStereo(map, keyFrame, position)
                                                 : triangulateWidestBaseline(map, keyFrame, track.id, position);
                }
                if (!placed) {
                    // The copy of entries is needed because the list is cleared for the next
                    // track.
                    pendingObservations[track.id].push_back({keyFrame.id, entries});
                    continue;
                }
                // The point must exist before attachPending adds observations to it, and the links
                // are written only now, so an unplaced track never appears in either map.
                map.addMapPoint(id).position = position;
                trackToMapPoint[track.id] = id;
                mapPointToTrack[id] = track.id;
                attachPending(map, track.id, id, position);
            }

            // Should two tracks lead to the same point, only the first adds its observation in
            // this key frame.
            if (!touchedMapPoints.insert(id).second) continue;
            if (trackKeyPointLinks) {
                for (int s = 0; s < 2; ++s) {
                    if (track.cameraIndex[s] < 0) continue;
                    if (track.keyPointIndex[s] < 0) break;
                    if (track.observed(s)) newLinks.push_back({track.cameraIndex[s], track.keyPointIndex[s], id});
                }
            }
            MapPointObservation &observation = map.addObservation(keyFrame.id, id);
            observation.mapPointId = id;
            observation.depth = track.depth;
            // Needs both conditions: a depth whose ray was valid, and one that was measured. A
            // depth estimated by the odometry is stored but not marked as measured.
            observation.hasMeasuredDepth = hasDepthPosition && track.depthMeasured;
            observation.measurements = entries;

            if (withDescriptors) addDescriptors(map, frames, track, trackDescriptors.getEntry(t), id,
                                                trackDescriptors.descriptorLength());
        }

        // Tracks that ended before they got a point will not get one: drop their views.
        for (auto it = pendingObservations.begin(); it != pendingObservations.end();) {
            // The iterator is advanced before the element is erased, because erasing from this
            // hash map invalidates the erased position and returns no successor.
            if (!seenTracks.contains(it->first)) {
                pendingObservations.erase(it++);
            } else {
                ++it;
            }
        }
        // Rebuilt with a different meaning: the points of all tracks still present. The set from
        // the main loop lacks tracks skipped for having no measurement. If track 12 owns point 40
        // but was not observed now, 40 is added here and its link survives.
        touchedMapPoints.clear();
        for (const int track : seenTracks) {
            const auto found = trackToMapPoint.find(track);
            if (found != trackToMapPoint.end()) touchedMapPoints.insert(found->second);
        }
        for (auto it = mapPointToTrack.begin(); it != mapPointToTrack.end();) {
            if (!touchedMapPoints.contains(it->first)) {
                mapPointToTrack.erase(it++);
            } else {
                ++it;
            }
        }
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            // Only the link ends with the track; the map point and its observations are left in
            // the map.
            if (!seenTracks.contains(it->first)) {
                trackToMapPoint.erase(it++);
            } else {
                ++it;
            }
        }
    }

private:
    // The same camera-to-map transform as in cameraPoses, but for any key frame, which the pending
    // views need.
    util::SE3 cameraPose(const Map &map, const KeyFrame &keyFrame, int cameraId) const {
        return keyFrame.pose * map.camera(cameraId).pose.inverse();
    }

    // Two views, each with its camera's pose in the map; the point in the map frame.
    bool triangulateTwoViews(const Map &map, const util::SE3 &firstPose, const Measurement &first,
                             const util::SE3 &secondPose, const Measurement &second, int secondModelCamera,
                             Eigen::Vector3d &point) const {
        Eigen::Vector3d r1, r2;
        if (!map.camera(first.cameraIndex).model->modelToRay(Eigen::Vector2f(first.x, first.y), r1)) return false;
        if (!map.camera(secondModelCamera).model->modelToRay(Eigen::Vector2f(second.x, second.y), r2)) return false;
        // Both rays are in their own camera's frame, so the second camera is expressed relative to
        // the first. The midpoint comes out in the first camera's frame, and firstPose lifts it
        // into the map.
        const util::SE3 secondToFirst = firstPose.inverse() * secondPose;
        Eigen::Vector3d x;
        if (!triangulateWeightedMidpoint(r1, r2, secondToFirst.rotationMatrix(), secondToFirst.translation(),
                                         parameters.odometry.minTriangulationDistance,
                                         parameters.odometry.maxTriangulationDistance, x)) {
            return false;
        }
        point = firstPose * x;
        return true;
    }

    // Requires two entries in the member list, which the caller checks. Both were taken in the
    // same key frame, so the baseline is the distance between the two cameras.
    bool triangulateStereo(const Map &map, const KeyFrame &keyFrame, Eigen::Vector3d &point) const {
        const Measurement &a = entries[0];
        const Measurement &b = entries[1];
        return triangulateTwoViews(map, cameraPose(map, keyFrame, a.cameraIndex), a,
                                   cameraPose(map, keyFrame, b.cameraIndex), b, b.cameraIndex, point);
    }

    // Pairs the current measurement with the pending view whose camera centre is farthest away,
    // since a longer baseline fixes the distance better. Returns false on a track's first key
    // frame, when nothing is pending yet.
    bool triangulateWidestBaseline(const Map &map, const KeyFrame &keyFrame, int trackId,
                                   Eigen::Vector3d &point) const {
        const auto pending = pendingObservations.find(trackId);
        if (pending == pendingObservations.end()) return false;
        const Measurement &current = entries[0];
        const util::SE3 currentPose = cameraPose(map, keyFrame, current.cameraIndex);
        const PendingView *best = nullptr;
        util::SE3 bestPose;
        double bestDistance2 = 0.0;
        for (const PendingView &view : pending->second) {
            // Only the first measurement of a view is considered, and it must come from the
            // current camera, because the pose and the camera model below are both taken from that
            // camera.
            if (view.measurements.empty() || view.measurements[0].cameraIndex != current.cameraIndex) continue;
            const KeyFrame *other = map.findKeyFrame(view.keyFrameId, true);
            if (!other) continue;
            const util::SE3 pose = cameraPose(map, *other, current.cameraIndex);
            const double d2 = (pose.translation() - currentPose.translation()).squaredNorm();
            // Squared distances order the views just as well as distances. With centres 0.1, 0.4
            // and 0.3 away the values are 0.01, 0.16 and 0.09, so the second view wins; on a tie
            // the earlier one stays.
            if (!best || d2 > bestDistance2) {
                best = &view;
                bestPose = pose;
                bestDistance2 = d2;
            }
        }
        // The first eligible view is accepted even at distance zero, so the best may still have no
        // baseline, and then there is no depth to recover.
        if (!best || bestDistance2 == 0.0) return false;
        return triangulateTwoViews(map, currentPose, current, bestPose, best->measurements[0], current.cameraIndex,
                                   point);
    }

    // Gives a newly placed point the observations collected while it had no position. Key frames
    // that have since left the map are skipped.
    void attachPending(Map &map, int trackId, int id, const Eigen::Vector3d &position) {
        const auto pending = pendingObservations.find(trackId);
        if (pending == pendingObservations.end()) return;
        for (const PendingView &view : pending->second) {
            const KeyFrame *other = map.findKeyFrame(view.keyFrameId, true);
            if (!other || view.measurements.empty()) continue;
            MapPointObservation &observation = map.addObservation(other->id, id);
            observation.mapPointId = id;
            observation.measurements = view.measurements;
            observation.hasMeasuredDepth = false;
            const util::SE3 pose = cameraPose(map, *other, view.measurements[0].cameraIndex);
            // Now that the position is known, the depth can be computed as the distance to the
            // centre of the camera behind the view's first measurement.
            observation.depth = float((position - pose.translation()).norm());
        }
        // The views have been handed over; leaving them would attach them again if the point ever
        // had to be placed anew.
        pendingObservations.erase(pending);
    }

    // Stores the viewing direction and scale with each descriptor. It reads the point's position
    // from the map and the poses in cameraPoses, so it must run after both are set for this key
    // frame.
    void addDescriptors(Map &map, const std::vector<const tracker::Frame *> &frames, const TrackObservation &track,
                        const DescriptorObservationStore::Views &views, int id, std::size_t length) {
        for (int s = 0; s < 2; ++s) {
            if (!track.observed(s) || !views[std::size_t(s)]) continue;
            const DescriptorObservationStore::View &view = *views[std::size_t(s)];
            const std::size_t i = std::size_t(track.cameraIndex[s]);
            // Points from the camera centre to the map point, in map axes, so directions from
            // different key frames can be compared.
            const Eigen::Vector3f d = (map.mapPoint(id).position - cameraPoses.at(i).translation()).cast<float>();
            const float l = d.norm();
            const float f = float(frames.at(i)->camera->getFocalLength());
            DescriptorObservationKey key = view.key;
            // Distance over focal length times key point size: 4 / (500 * 2) = 0.004, stored as
            // its natural logarithm, about -5.52.
            const float j = l / (f * key.size);
            // The negated test catches zero and also NaN, as from 0 / 0. The logarithm would not
            // be finite there, so a zero direction and a scale of -1 are stored instead.
            if (!(j > 0.0f)) {
                key.direction = {0.0f, 0.0f, 0.0f};
                key.logScale = -1.0f;
            } else {
                const Eigen::Vector3f v = d.squaredNorm() > 0.0f ? Eigen::Vector3f(d / l) : d;
                key.direction = {v.x(), v.y(), v.z()};
                key.logScale = std::log(j);
            }
            map.addMapPointDescriptorObservation(id, DescriptorObservationView(key, view.descriptor), length);
        }
    }

    const odometry::Parameters &parameters;
    // Record which detected key point fed each map point (off by default).
    bool trackKeyPointLinks = false;
    unsigned *nextMapPointId;
    int reserved;
    // Keyed by track id. An entry ends when its track gets a point or is missing from a key frame,
    // which keeps the map from growing without bound.
    absl::flat_hash_map<int, std::vector<PendingView>> pendingObservations;
    absl::flat_hash_set<int> touchedMapPoints;
    absl::flat_hash_set<int> seenTracks;
    std::vector<util::SE3> cameraPoses;
    // Measurements of the track being processed. Both triangulation helpers read this member
    // instead of taking it as an argument, so it must be filled before they are called.
    std::vector<Measurement> entries;
};

} // namespace

// The counter and the parameters are kept by pointer and reference, so both must outlive the
// returned object.
std::unique_ptr<VioMapPointCreator> VioMapPointCreator::create(unsigned *nextMapPointId,
                                                               const odometry::Parameters &parameters, int reserved) {
    return std::make_unique<VioMapPointCreatorImpl>(nextMapPointId, parameters, reserved);
}

} // namespace slam
