/*
 * Turns one odometry input into a key frame of the map: places it, links it to its predecessor,
 * records cameras and motion, and ties feature tracks to map points. addKeyFrame() runs these
 * stages in a fixed order, since the pose feeds the cameras' world poses and those feed the new
 * points and descriptors. Between calls the object remembers the last odometry pose, the motion
 * gathered since the last reset and the pairing of tracks with map points. updateCorrection()
 * works from that odometry pose, and the next key frame's vioPose uses the correction it leaves.
 */
#include "slam/key_frame_creator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <Eigen/Geometry>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "config/parameters.hpp"
#include "slam/frame_set_images.hpp"
#include "slam/map/map.hpp"
#include "slam/map_point_creator.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/map_point_descriptors.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace slam {
namespace {

// Two kinds of state live here. The buffers vioFrames, cameraWorldPoses and keyFrameMapPoints are
// refilled by each addKeyFrame() call and describe only the latest key frame; the track maps, the
// pending link, the correction and the odometry poses carry over from one key frame to the next.
class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(unsigned *nextMapPointId, const tracker::FrameSet &,
                        const odometry::Parameters &parameters, std::unique_ptr<MapPointCreator> creator,
                        const Options &options)
        : parameters(parameters.slam), options(options), nextMapPointId(nextMapPointId),
          mapPointCreator(std::move(creator)) {
        // Kept in camera-list mode too: the creator runs the descriptor tracker there.
        TERVALO_CHECK(nextMapPointId);
    }

    // The steps depend on each other: linkToPrevious() needs the odometry pose already remembered,
    // the camera poses need both the final mapPose and the cameras, and the map point creator
    // needs the track pairing that addTrackObservations() has updated.
    void addKeyFrame(Map &map, const Slam::Input &input, bool skipVioConstraint) override {
        TERVALO_CHECK(!input.poseTrail.empty() && input.frameSet);
        const Eigen::Matrix4d &newest = input.poseTrail[0].pose;
        // Trail poses map the world into the body; the inverse is the body's pose in the
        // odometry's world.
        const util::SE3 odometryPose = util::SE3::fromMatrix(newest).inverse();

        KeyFrame &keyFrame = *map.createLatestKeyFrame(nextKeyFrameId++);
        placesByOdometry_ =
            !parameters.localMapTrackingEnabled || (!parameters.fixedMap && isMonocular(*input.frameSet));
        if (placesByOdometry_) rememberOdometryPose(map, keyFrame.id, odometryPose);
        keyFrame.frameIndex = input.frameNumber;
        keyFrame.time = input.frameSet->time;
        // Starts at infinity, so the first key frame sets it; min() also copes with a later key
        // frame that carries an earlier time.
        firstKeyFrameTime = std::min(firstKeyFrameTime, keyFrame.time);
        keyFrame.odometrySettling = keyFrame.time - firstKeyFrameTime < ODOMETRY_SETTLING_SECONDS;
        keyFrame.previous = nullptr;
        if (parameters.useAbsolutePosePrior && input.hasAbsolutePose) {
            map.addVioConstraint(keyFrame.id).setAbsolutePose(input.absolutePose);
        }
        lastOdometryPose = odometryPose;
        keyFrame.vioPose = correction_ * odometryPose;
        // The fallback placement. It stands for the first key frame, under skipVioConstraint, and
        // when the trail no longer holds the last key frame's frame; otherwise linkToPrevious()
        // replaces it.
        util::SE3 mapPose = keyFrame.vioPose;
        if (!parameters.fixedMap) map.addVioConstraint(keyFrame.id).setMark(VioConstraint::KIND_POSE_PRIOR);

        util::SE3 relativeMotion;
        if (map.keyFrameCount() > 0 && !skipVioConstraint) {
            KeyFrame &previous = map.keyFramesNewestFirst().begin()->second;
            keyFrame.previous = &previous;
            linkToPrevious(map, input, previous, keyFrame, mapPose, relativeMotion);
        }
        // Must follow linkToPrevious(), which searches the trail for the old number. Set earlier,
        // it would match entry 0 and the relative motion would come out as the identity.
        lastKeyFrameFrameNumber = input.poseTrail[0].frameNumber;
        keyFrame.pose = mapPose;
        if (parameters.slamPlanarMotion) keyFrame.pose.translation().z() = 0.0;

        input.frameSet->getVioFrames(vioFrames);
        TERVALO_CHECK(!vioFrames.empty() && vioFrames[0] && vioFrames[0]->camera);
        // Before fillMotion(), which reads the model of camera 0, and before the loop below, which
        // reads the pose of each camera.
        addCameras(map);
        fillMotion(map, input, keyFrame.id);

        // Computed always: depth tracks need them.
        cameraWorldPoses.clear();
        for (std::size_t i = 0; i < vioFrames.size(); ++i) {
            // A camera's pose carries body coordinates into the camera, so its inverse followed by
            // mapPose carries camera coordinates into the world.
            cameraWorldPoses.push_back(mapPose * map.camera(int(i)).pose.inverse());
        }

        addTrackObservations(map, input, keyFrame);

        // Without a creator, only tracks with a positive depth can start a map point, in
        // addTrackObservations(). If no link was made, relativeMotion is still at its default
        // here.
        if (mapPointCreator) {
            MapPointCreator::Request request;
            request.previous = skipVioConstraint ? nullptr : keyFrame.previous;
            request.frameSet = input.frameSet.get();
            request.tracks = &input.tracks;
            request.cameraId = 0;
            request.secondCameraId = 1;
            request.focalLength = float(vioFrames[0]->camera->getFocalLength());
            request.relativeMotion = relativeMotion;
            mapPointCreator->createMapPoints(map, keyFrame, request, trackToMapPoint, mapPointToTrack);
        }

        // A track keeps its map point only while every key frame observes it.
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (keyFrameMapPoints.contains(it->second)) {
                ++it;
                continue;
            }
            // The reverse entry goes first, while the iterator can still be read; the
            // post-increment then steps off the entry before it is erased.
            mapPointToTrack.erase(it->second);
            trackToMapPoint.erase(it++);
        }
    }

    // Makes the next link start at the last added key frame. Without a reset, the motion of that
    // key frame's link is carried into the next one.
    void resetAccumulation() override {
        pendingLinkPose = util::SE3();
        pendingLinkWeights.fill(0.0f);
    }

    void setNextKeyFrameId(int id) override {
        // Ids may only move forward, so one already given out is not used again: with 5 as the
        // next id, 5 and 9 pass and 4 fails.
        TERVALO_CHECK(id > 0 && id >= nextKeyFrameId);
        nextKeyFrameId = id;
    }

    // Finds the transform that takes the last odometry pose to the given map pose, reduced to the
    // yaw part of its rotation, so the odometry keeps its own tilt. It refers to the latest key
    // frame added, so it belongs after addKeyFrame(). With snap the result applies at once;
    // otherwise the correction moves part of the way.
    void updateCorrection(const util::SE3 &mapPose, bool snap) override {
        const util::SE3 full = mapPose * lastOdometryPose.inverse();
        const Eigen::Matrix3d yaw = util::yawOnlyRotation(full.rotationMatrix());
        Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
        target.block<3, 3>(0, 0) = yaw * lastOdometryPose.rotationMatrix();
        // The position is matched in full even though the rotation is reduced. With no yaw
        // difference, an odometry position of (1, 0, 0) and a map position of (3, 0, 0) give a
        // correction of (2, 0, 0).
        target.block<3, 1>(0, 3) = mapPose.translation();
        const util::SE3 next = util::SE3::fromMatrix(target * lastOdometryPose.inverse().matrix());
        if (snap) {
            correction_ = next;
            return;
        }
        // A blend of 0 keeps the old correction and 1 takes the new one. At 0.1, a translation
        // going from 0 to 10 metres moves to 1 metre on this call.
        const double x = parameters.mapTransformBlend;
        const Eigen::Quaterniond rotation =
            correction_.rotation().normalized().slerp(x, next.rotation().normalized());
        const Eigen::Vector3d translation = (1.0 - x) * correction_.translation() + x * next.translation();
        correction_ = util::SE3::fromTranslationRotation(translation, rotation.normalized());
    }

    int trackIdOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        // -1 means that no current track is paired with the map point.
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

    const util::SE3 &correction() const override { return correction_; }

    bool placesByOdometry() const override { return placesByOdometry_; }

private:
    // Measures the motion since the last key frame within the current trail, joins it to the
    // pending motion and stores the sum as a link. mapPose and relativeMotion are outputs, and
    // both stay untouched when the last key frame's frame has dropped out of the trail.
    void linkToPrevious(Map &map, const Slam::Input &input, const KeyFrame &previous, const KeyFrame &keyFrame,
                        util::SE3 &mapPose, util::SE3 &relativeMotion) {
        const auto &trail = input.poseTrail;
        // The trail runs from the newest entry back. With frame numbers 30, 29, 28, 27 and a last
        // key frame at 28, r becomes 2.
        std::size_t r = 0;
        while (r < trail.size() && trail[r].frameNumber != lastKeyFrameFrameNumber) ++r;
        if (r == trail.size()) {
            std::fprintf(stderr, "Tervalo WARN: missing key frame in pose trail, skipping VIO constraint\n");
            return;
        }
        // Maps body coordinates at the last key frame into body coordinates now; the odometry's
        // world frame cancels out.
        relativeMotion = util::SE3::fromMatrix(trail[0].pose * trail[r].pose.inverse());
        // Normalising the rotation keeps rounding from building up in the product that
        // pendingLinkPose carries on.
        const util::SE3 step =
            util::SE3::fromTranslationRotation(relativeMotion.translation(), relativeMotion.rotation().normalized());
        // The older motion is applied first, so the order matters. The link maps the start of the
        // accumulation into the new key frame.
        const util::SE3 link = step * pendingLinkPose;

        KeyFrameLink::Weights weights{};
        const std::size_t steps = std::max<std::size_t>(r, 1);
        for (std::size_t i = 0; i < steps && i < trail.size(); ++i) {
            for (std::size_t k = 0; k < weights.size(); ++k) weights[k] += float(trail[i].stepWeights[k]);
        }
        pendingLinkWeights = weights;
        pendingLinkPose = link;
        // The step maps the new body into the previous one, and previous.pose takes that into the
        // map.
        mapPose = previous.pose * placementStep(previous.id, keyFrame.id, link);
        map.addLink(previous.id, keyFrame.id).setRelativePose(link, weights);
    }

    // The motion that carries the previous key frame's map pose to the new
    // key frame's. The link re-measures the previous pose in the current
    // trail: the best relative motion, the guess that local-map tracking
    // refines against the map. Without that tracking nothing bounds a chain
    // of such re-measurements, which adds up the filter's later refinements
    // as drift (in tilt too) away from the odometry's own trajectory; there
    // the step is the odometry's move between the poses it reported when
    // each key frame was added, so only map corrections move the key frames.
    util::SE3 placementStep(int previousId, int keyFrameId, const util::SE3 &link) {
        if (!placesByOdometry_) return link.inverse();
        const auto previous = odometryPoses.find(previousId);
        // The previous key frame has no entry if it was added while local-map tracking placed the
        // key frames; the link then serves instead.
        if (previous == odometryPoses.end()) return link.inverse();
        // Both poses come from the odometry's world, which cancels out. Unrotated poses at x = 4
        // and x = 5 give a step of 1, so a previous map pose at x = 10 leads to 11.
        return previous->second.inverse() * odometryPoses.at(keyFrameId);
    }

    // One camera and no depth: the map points this session makes are the
    // odometry's own depth estimates, placed by the chain of key frames that
    // local-map tracking would place the next one by. Tracking against them
    // adds that visual-only chain's drift (heading, scale) to poses the
    // odometry knows better from the IMU, so such key frames follow the
    // odometry. A fixed (loaded) map's points are no such chain.
    bool isMonocular(const tracker::FrameSet &frameSet) {
        return trackingImageCount(frameSet, scratchFrames) < 2 && !hasDepth(frameSet, scratchFrames);
    }

    // Only the newest committed key frame can become a predecessor: older
    // poses are done with.
    void rememberOdometryPose(const Map &map, int keyFrameId, const util::SE3 &odometryPose) {
        // With 7 as the newest key frame in the map and 9 being added, entries 7 and 8 stay and 6
        // and below go. In an empty map only the new id is needed.
        const int oldestNeeded = map.keyFrameCount() > 0 ? map.keyFramesNewestFirst().begin()->first : keyFrameId;
        for (auto it = odometryPoses.begin(); it != odometryPoses.end();) {
            if (it->first < oldestNeeded) {
                // Step past the entry before erasing it, as erasing invalidates its iterator.
                odometryPoses.erase(it++);
            } else {
                ++it;
            }
        }
        odometryPoses[keyFrameId] = odometryPose;
    }

    void addCameras(Map &map) {
        const Eigen::Matrix4d firstImuToCamera = vioFrames[0]->getExtrinsics();
        for (std::size_t i = 0; i < vioFrames.size(); ++i) {
            // A camera is set up once; one the map already has keeps its model, lens and pose.
            if (map.hasCamera(int(i)) || !vioFrames[i]) continue;
            Camera &camera = map.addCamera(int(i));
            camera.model = Camera::createModel(parameters, vioFrames[i]->camera);
            camera.setLens(vioFrames[i]->camera);
            // The body is the first camera: carry its coordinates into camera i.
            camera.pose = util::SE3::fromMatrix(vioFrames[i]->getExtrinsics() * firstImuToCamera.inverse());
        }
    }

    void fillMotion(Map &map, const Slam::Input &input, int keyFrameId) {
        KeyFrameMotion &motion = map.createKeyFrameMotion(keyFrameId);
        motion.angularVelocity = input.angularVelocity;
        motion.linearVelocity = input.velocity;
        // Zero in both fields means no row-dependent timing, and they stay so when the option is
        // off or the read-out time is not positive.
        motion.referenceRow = 0.0f;
        motion.timePerRow = 0.0f;
        const tracker::Frame &first = *vioFrames[0];
        const float readout = float(first.getRollingShutter().first);
        if (options.rollingShutterMotion && readout > 0.0f) {
            const int width = first.getWidth();
            const int height = first.getHeight();
            const Eigen::Vector2f centerAndScale = map.camera(0).model->verticalCenterAndScale(width, height);
            motion.referenceRow = centerAndScale.x();
            // The read-out time over the height is the time of one pixel row, and the scale
            // carries it into the model's vertical units. A read-out of 0.02 s over 500 rows with
            // a scale of 250 gives 0.01 s.
            motion.timePerRow = readout * centerAndScale.y() / float(height);
        }
    }

    // Goes through the tracks in input order, gathers the measurements of each in a temporary
    // observation, then finds or creates its map point. The map is touched only once the track has
    // a measurement and an id not yet used in this key frame.
    void addTrackObservations(Map &map, const Slam::Input &input, KeyFrame &keyFrame) {
        keyFrameMapPoints.clear();
        const DescriptorObservationStore &descriptors = input.trackDescriptors;
        // Descriptor entries are matched to tracks by position, so a different count rules them
        // out for the whole key frame.
        const bool withDescriptors = descriptors.entryCount() == input.tracks.size();
        for (std::size_t t = 0; t < input.tracks.size(); ++t) {
            const TrackObservation &track = input.tracks[t];
            // Slot 0 is required: a track seen only in slot 1 is passed over.
            if (!track.observed(0)) continue;
            MapPointObservation prepared;
            prepared.depth = track.depth;
            bool hasPoint = false;
            Eigen::Vector3d point = Eigen::Vector3d::Zero();
            for (int slot = 0; slot < 2; ++slot) {
                if (slot == 1 && !options.useSecondSlot) break;
                if (!track.observed(slot)) continue;
                const int c = track.cameraIndex[slot];
                Eigen::Vector2f model;
                if (map.camera(c).model->pixelToModel(track.pixel[slot], model)) {
                    prepared.measurements.push_back({c, model.x(), model.y()});
                }
                if (slot == 0 && track.depth > 0.0f) {
                    Eigen::Vector3d ray;
                    if (vioFrames.at(c)->camera->pixelToRay(track.pixel[0].cast<double>(), ray)) {
                        // Only slot 0 places a point. With the camera at the origin, unrotated, a
                        // ray (0, 0, 1) and depth 2 give (0, 0, 2).
                        point = cameraWorldPoses.at(c) * (ray * double(track.depth));
                        hasPoint = true;
                    }
                }
            }
            // Leaving here spends no id and keeps the track's old point out of keyFrameMapPoints,
            // so the sweep at the end of addKeyFrame() unpairs the two.
            if (prepared.measurements.empty()) continue;
            // With useSecondSlot on, slot 1 adds a measurement of its own and the flag stays
            // false.
            prepared.hasMeasuredDepth = track.observed(0) && track.observed(1) && track.depth > 0.0f &&
                                        !options.useSecondSlot;

            int mapPointId = -1;
            const auto found = trackToMapPoint.find(track.id);
            if (found != trackToMapPoint.end()) {
                if (map.hasMapPoint(found->second)) {
                    mapPointId = found->second;
                } else {
                    // The point has left the map, so the track gets a new id below. Its old
                    // trackToMapPoint entry is overwritten if a new point can be placed.
                    mapPointToTrack.erase(found->second);
                }
            }
            // The id is drawn before it is known whether a point can be placed, so a track without
            // usable depth spends one and the numbering can have gaps.
            if (mapPointId < 0) mapPointId = int((*nextMapPointId)++);
            // Two tracks may lead to the same map point; the first in input order gives the
            // observation and later ones are skipped.
            if (!keyFrameMapPoints.insert(mapPointId).second) continue;
            // A point already in the map keeps its position; the new depth goes only into the
            // observation.
            if (!map.hasMapPoint(mapPointId)) {
                if (!hasPoint) continue;
                map.addMapPoint(mapPointId).position = point;
                trackToMapPoint[track.id] = mapPointId;
                mapPointToTrack[mapPointId] = track.id;
            }
            MapPointObservation &observation = map.addObservation(keyFrame.id, mapPointId);
            observation.depth = prepared.depth;
            observation.hasMeasuredDepth = prepared.hasMeasuredDepth;
            observation.measurements = prepared.measurements;

            if (withDescriptors) addDescriptors(map, descriptors, t, track, mapPointId);
        }
    }

    // Adds the track's descriptors to its map point, each with the viewing direction and scale at
    // which it was seen. Both slots take part whatever useSecondSlot says, since that option
    // governs only the measurements.
    void addDescriptors(Map &map, const DescriptorObservationStore &descriptors, std::size_t t,
                        const TrackObservation &track, int mapPointId) {
        const DescriptorObservationStore::Entry &entry = descriptors.entries()[t];
        for (int slot = 0; slot < 2; ++slot) {
            if (!track.observed(slot) || !entry.views[slot].present) continue;
            const std::uint64_t index = entry.views[slot].observation;
            const int c = track.cameraIndex[slot];
            // A copy, so filling in the direction and scale leaves the input's store unchanged.
            DescriptorObservationKey key = descriptors.observations().at(index);
            const Eigen::Vector3f v =
                (map.mapPoint(mapPointId).position - cameraWorldPoses.at(c).translation()).cast<float>();
            const float n = v.norm();
            // At zero distance there is no direction to normalise, and the zero vector is kept
            // rather than divided by 0.
            const Eigen::Vector3f direction = n > 0.0f ? Eigen::Vector3f(v / n) : v;
            key.direction = {direction.x(), direction.y(), direction.z()};
            const float focal = float(vioFrames.at(c)->camera->getFocalLength());
            // Distance over focal length times feature size, as a logarithm: distance 4, focal
            // length 400 and size 10 give log(0.001), about -6.9.
            key.logScale = std::log(n / (focal * key.size));
            map.addMapPointDescriptorObservation(
                mapPointId, DescriptorObservationView(key, descriptors.descriptor(index)), descriptors.descriptorLength());
        }
    }

    // Refers into the Parameters object given to create(), which must outlive this one.
    const odometry::ParametersSlam &parameters;
    Options options;
    // A counter owned elsewhere; it must stay valid for as long as key frames are added.
    unsigned *nextMapPointId;
    int nextKeyFrameId = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    // The frame that linkToPrevious() looks for in the next trail.
    int lastKeyFrameFrameNumber = -1;
    double firstKeyFrameTime = std::numeric_limits<double>::infinity();
    // The motion from the start of the accumulation to the last linked key frame, replaced by each
    // new link and cleared by resetAccumulation().
    util::SE3 pendingLinkPose;
    KeyFrameLink::Weights pendingLinkWeights{};
    // Carries odometry poses into the map's frame; only updateCorrection() changes it.
    util::SE3 correction_;
    util::SE3 lastOdometryPose;
    // Where key frames follow the odometry: the odometry pose of each key frame that
    // may still become a predecessor, by key frame id.
    absl::flat_hash_map<int, util::SE3> odometryPoses;
    // The two maps mirror each other, so an entry added to or removed from one needs the same
    // change in the other.
    MapPointCreator::TrackMap trackToMapPoint;
    MapPointCreator::TrackMap mapPointToTrack;
    absl::flat_hash_set<int> keyFrameMapPoints;
    // Borrowed pointers, refilled from the input's frame set. Their positions are the camera
    // indices that tracks and cameraWorldPoses use.
    std::vector<const tracker::Frame *> vioFrames;
    TrackingFrames scratchFrames;
    // Of the latest key frame: placed by the odometry's motion, not by local-map tracking.
    bool placesByOdometry_ = false;
    std::vector<util::SE3> cameraWorldPoses;
};

} // namespace

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::create(unsigned *nextMapPointId, const tracker::FrameSet &first,
                                                         const odometry::Parameters &parameters,
                                                         std::unique_ptr<MapPointCreator> mapPointCreator,
                                                         const Options &options) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, first, parameters, std::move(mapPointCreator),
                                                 options);
}

} // namespace slam
