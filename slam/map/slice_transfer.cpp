// Copying a slice into a working map and applying optimised results back.

#include "slam/map/slice_transfer.hpp"

#include <algorithm>
#include <cmath>

#include "slam/map/map.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

constexpr double DEGREES_PER_RADIAN = 180.0 / 3.14159265358979323846;

bool isFixed(const MapSlice &slice, std::int32_t kind, int id) {
    return slice.fixedVariables.contains(VariableId{kind, id});
}

// First of two passes: creates every variable of the slice, so that copyKeyFrameData can ask the
// destination which ends of a relation exist.
void copyVariables(const MapSlice &slice, const Map &source, Map &destination) {
    for (const VariableId &variable : slice.variables) {
        switch (variable.kind) {
        case VariableId::KEY_FRAME: {
            KeyFrame &copy = destination.addKeyFrame(variable.id);
            copy = source.keyFrame(variable.id, true);
            // The assignment also copied a pointer into the source map. It stays null until
            // copyKeyFrameData finds the predecessor's copy in the destination.
            copy.previous = nullptr;
            break;
        }
        case VariableId::MAP_POINT:
            destination.addMapPoint(variable.id) = source.mapPoint(variable.id);
            if (source.hasMapPointDescriptors(variable.id)) {
                source.copyMapPointDescriptors(variable.id, destination);
            }
            break;
        case VariableId::CAMERA:
            source.camera(variable.id).assign(destination.addCamera(variable.id));
            break;
        default:
            break;
        }
    }
}

// Second pass, for one key frame: copies what hangs on it, and relations to a key frame or map
// point only when the destination holds the other end. The predecessor is read from the original,
// since the copy's pointer was cleared.
void copyKeyFrameData(const MapSlice &slice, const Map &source, Map &destination, KeyFrame &copy) {
    const int id = copy.id;
    const KeyFrame &original = source.keyFrame(id, true);
    const bool fixed = isFixed(slice, VariableId::KEY_FRAME, id);

    if (original.previous) {
        const int previousId = original.previous->id;
        copy.previous = destination.findKeyFrame(previousId, false);
        if (copy.previous && source.hasLink(previousId, id)) {
            destination.addLink(previousId, id) = source.link(previousId, id);
        }
    }

    for (const int mapPointId : source.keyFrameMapPointIds(id)) {
        if (!destination.hasMapPoint(mapPointId)) continue;
        if (fixed && isFixed(slice, VariableId::MAP_POINT, mapPointId)) continue;
        destination.addObservation(id, mapPointId) = source.observation(id, mapPointId);
    }

    if (!fixed) {
        for (const LandmarkObservation &observation : source.keyFrameLandmarkObservations(id)) {
            // Several key frames or cameras may see one tag; the first observation brings the
            // landmark over and later ones reuse it.
            if (!destination.hasLandmark(observation.tagId)) {
                destination.addLandmark(observation.tagId) = source.landmark(observation.tagId);
            }
            destination.addLandmarkObservation(id, observation.tagId, observation.cameraIndex) =
                observation;
        }
    }

    for (const auto &[otherId, loopClosure] : source.loopClosures(id)) {
        if (!destination.findKeyFrame(otherId, false)) continue;
        if (fixed && isFixed(slice, VariableId::KEY_FRAME, otherId)) continue;
        destination.addLoopClosure(id, otherId) = loopClosure;
    }

    for (const VioConstraint &constraint : source.vioConstraints(id)) {
        destination.addVioConstraint(id) = constraint;
    }
    if (source.hasKeyFrameDescriptors(id)) {
        destination.createKeyFrameDescriptors(id) = source.keyFrameDescriptors(id);
    }
    if (source.hasKeyFrameMotion(id)) {
        destination.createKeyFrameMotion(id) = source.keyFrameMotion(id);
    }
    if (source.hasKeyFrameImuState(id)) {
        destination.createKeyFrameImuState(id) = source.keyFrameImuState(id);
    }
}

// Whether the key frame moved by at least one of the thresholds from its
// target pose to its source pose. A NaN angle counts as not moved.
bool keyFrameChanged(const KeyFrame &sourceKeyFrame, const KeyFrame &targetKeyFrame,
                     const SliceUpdate &update) {
    // The source pose seen from the target key frame. Its translation is as long as the distance
    // between the two positions, so the test does not depend on where the map's origin lies.
    const util::SE3 delta = targetKeyFrame.pose.inverse() * sourceKeyFrame.pose;
    const double translation = update.translationThreshold;
    if (delta.translation().squaredNorm() >= translation * translation) return true;
    // The cosine of the turn is (trace - 1) / 2. For a nearly unturned key frame rounding can lift
    // it just above 1, where acos gives NaN and the comparison below is false.
    const double angle =
        std::acos((delta.rotationMatrix().trace() - 1.0) * 0.5) * DEGREES_PER_RADIAN;
    return angle >= update.rotationThresholdDegrees;
}

// Moves the observed map points of a changed key frame that nothing has
// written or claimed yet.
void moveObservedMapPoints(int keyFrameId, bool fixed, const util::SE3 &newPose,
                           const util::SE3 &correction, SliceUpdate &update) {
    Map &target = *update.target;
    for (const MapPointObservation &observation :
         std::as_const(target).keyFrameObservations(keyFrameId)) {
        const int mapPointId = observation.mapPointId;
        // The insertion is the claim: it fails for an id already in the set, be it a point of the
        // slice or one that an earlier key frame took, so no point is moved twice.
        if (!update.handledMapPoints.insert(mapPointId).second) continue;
        // A fixed key frame (only with both thresholds 0) claims without moving.
        if (fixed) continue;
        Eigen::Vector3d &position = target.mapPoint(mapPointId).position;
        if (update.moveRigidly) {
            // The correction is new pose times inverse old pose, so the point keeps its place
            // relative to the key frame: it goes into the old frame and out through the new one.
            position = correction * position;
        } else {
            // The new pose is passed in because the target key frame still holds its old one at
            // this stage.
            observation.pointFromDepth(newPose, *update.source, position);
        }
        ++update.movedMapPoints;
    }
}

} // namespace

void copySliceToMap(const MapSlice &slice, const Map &source, Map &destination) {
    // Clearing the destination first would destroy the source.
    TERVALO_CHECK(&source != &destination);
    destination.clear();
    copyVariables(slice, source, destination);
    // Needs all variables in place: a predecessor or loop partner not yet created would be taken
    // for one outside the slice, and its link or loop closure dropped.
    for (auto &[id, copy] : destination.keyFrames()) {
        copyKeyFrameData(slice, source, destination, copy);
    }
}

void applySliceResults(const MapSlice &slice, SliceUpdate &update) {
    TERVALO_CHECK(update.source && update.target);
    Map &source = *update.source;
    Map &target = *update.target;

    update.handledMapPoints.clear();
    // Has to finish before any key frame is handled. It enters all map points of the slice, fixed
    // ones too, as handled, so that no changed key frame drags them away from their optimised or
    // fixed positions.
    for (const VariableId &variable : slice.variables) {
        if (variable.kind != VariableId::MAP_POINT) continue;
        update.handledMapPoints.insert(variable.id);
        if (!isFixed(slice, VariableId::MAP_POINT, variable.id)) {
            // Copied through a temporary: source and target may be one map.
            const Eigen::Vector3d position = source.mapPoint(variable.id).position;
            target.mapPoint(variable.id).position = position;
        }
    }

    update.movedMapPoints = 0;
    update.changedKeyFrames = 0;
    const bool testChange = update.translationThreshold * update.translationThreshold > 0.0f ||
                            update.rotationThresholdDegrees > 0.0f;
    for (const VariableId &variable : slice.variables) {
        if (variable.kind != VariableId::KEY_FRAME) continue;
        const int id = variable.id;
        const KeyFrame &sourceKeyFrame = source.keyFrame(id, true);
        KeyFrame &targetKeyFrame = target.keyFrame(id, true);
        const bool fixed = isFixed(slice, VariableId::KEY_FRAME, id);

        // When source and target are one map, both poses are the same, so with both thresholds
        // above 0 no key frame counts as changed. With both at 0 the rigid correction is the
        // identity, and only placing from depth can shift points.
        const bool changed =
            !testChange || (!fixed && keyFrameChanged(sourceKeyFrame, targetKeyFrame, update));
        if (changed) {
            const util::SE3 correction = sourceKeyFrame.pose * targetKeyFrame.pose.inverse();
            if (!fixed) ++update.changedKeyFrames;
            moveObservedMapPoints(id, fixed, sourceKeyFrame.pose, correction, update);
        }

        // Loop closures are carried over for each key frame of the slice, whether or not it is
        // fixed or counted as changed.
        for (const auto &[otherId, loopClosure] : source.loopClosures(id)) {
            if (target.hasLoopClosure(id, otherId)) {
                target.loopClosure(id, otherId).score = std::clamp(loopClosure.score, 0.0, 1.0);
            } else {
                target.addLoopClosure(id, otherId) = loopClosure;
            }
        }

        // Written last, because the change test and the correction above compare against the
        // target's old pose. A move below the thresholds is still written; only the dragging of
        // points is skipped.
        const util::SE3 pose = sourceKeyFrame.pose;
        targetKeyFrame.pose = pose;
    }
}

} // namespace slam
