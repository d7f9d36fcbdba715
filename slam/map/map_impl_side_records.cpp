// Cameras, AprilTag landmarks and their detections, and the per-key-frame
// side records of the map.

#include <algorithm>

#include "slam/map/map_impl.hpp"

namespace slam {
// --- Cameras.

Camera &MapImpl::addCamera(int id) {
    // Subscripting makes a default camera for a new id and finds the stored one for a known id, so
    // adding an id again keeps its other fields.
    Camera &camera = cameras_[id];
    camera.id = id;
    return camera;
}

Camera &MapImpl::camera(int id) { return storedRecord(cameras_, id); }
const Camera &MapImpl::camera(int id) const { return storedRecord(cameras_, id); }

// --- Landmarks.

Landmark &MapImpl::landmark(int tagId) { return storedRecord(landmarks_, tagId); }
const Landmark &MapImpl::landmark(int tagId) const { return storedRecord(landmarks_, tagId); }

Landmark &MapImpl::addLandmark(int tagId) {
    Landmark &landmark = landmarks_[tagId];
    landmark.id = tagId;
    // The subscript also creates the observer entry, so a new landmark has an empty set to look up
    // before its first observation.
    observersOfLandmark_[tagId].clear();
    return landmark;
}

void MapImpl::removeLandmark(int tagId) {
    // This member set is scratch space: emptied on entry, then filled with the key frames whose
    // lists mention the tag.
    affectedKeyFrames_.clear();
    for (const int keyFrameId : indexEntry(observersOfLandmark_, tagId)) {
        affectedKeyFrames_.insert(keyFrameId);
    }
    // A list holds a tag once per camera that saw it, so entries go by tag alone: removing tag 5
    // from (5,0), (5,1), (7,0) leaves (7,0).
    for (const int keyFrameId : affectedKeyFrames_) {
        std::erase_if(indexEntry(landmarksOfKeyFrame_, keyFrameId),
                      [tagId](const LandmarkEntry &entry) { return entry.first == tagId; });
    }
    landmarks_.erase(tagId);
    // The loops above start from this observer set, so its entry may go only after the lists have
    // been purged.
    observersOfLandmark_.erase(tagId);
}

// Each list entry is a (tag id, camera index) pair that completes the observation's key, so a tag
// seen by two cameras of the key frame comes up twice.
Map::LandmarkObservationRange MapImpl::keyFrameLandmarkObservations(int keyFrameId) {
    return keyFrameListRange<LandmarkObservationRange>(this, keyFrameId,
                                                     indexEntry(landmarksOfKeyFrame_, keyFrameId));
}

Map::ConstLandmarkObservationRange MapImpl::keyFrameLandmarkObservations(int keyFrameId) const {
    return keyFrameListRange<ConstLandmarkObservationRange>(this, keyFrameId,
                                                          indexEntry(landmarksOfKeyFrame_, keyFrameId));
}

// Counts observing key frames, not single records: a tag seen by cameras 0 and 1 of one key frame
// counts once.
std::size_t MapImpl::landmarkObservationCount(int tagId) const {
    return indexEntry(observersOfLandmark_, tagId).size();
}

bool MapImpl::hasLandmarkObservation(int keyFrameId, int tagId, int cameraIndex) const {
    return landmarkObservations_.contains(LandmarkObservationKey{keyFrameId, tagId, cameraIndex});
}

LandmarkObservation &MapImpl::landmarkObservation(int keyFrameId, int tagId, int cameraIndex) {
    return indexEntry(landmarkObservations_, LandmarkObservationKey{keyFrameId, tagId, cameraIndex});
}

const LandmarkObservation &MapImpl::landmarkObservation(int keyFrameId, int tagId,
                                                        int cameraIndex) const {
    return indexEntry(landmarkObservations_, LandmarkObservationKey{keyFrameId, tagId, cameraIndex});
}

// Creates or reuses the record, then indexes it both ways. For cameras 0 and 1 of one key frame,
// the observer set gets one id and the key frame's list two entries. The landmark itself is not
// created here; addLandmark has to run first, because it empties the observer set that this method
// fills.
LandmarkObservation &MapImpl::addLandmarkObservation(int keyFrameId, int tagId, int cameraIndex) {
    LandmarkObservation &record =
        landmarkObservations_[LandmarkObservationKey{keyFrameId, tagId, cameraIndex}];
    record.tagId = tagId;
    record.cameraIndex = cameraIndex;
    observersOfLandmark_[tagId].insert(keyFrameId);
    landmarksOfKeyFrame_[keyFrameId].emplace_back(tagId, cameraIndex);
    return record;
}

void MapImpl::removeLandmarkObservations(int keyFrameId, int tagId) {
    IdSet &observers = indexEntry(observersOfLandmark_, tagId);
    LandmarkList &list = indexEntry(landmarksOfKeyFrame_, keyFrameId);
    observers.erase(keyFrameId);
    std::erase_if(list, [tagId](const LandmarkEntry &entry) { return entry.first == tagId; });
    // A landmark does not outlive its last observer. removeLandmark erases the set that
    // `observers` refers to, so the reference must not be used after this call.
    if (observers.empty()) removeLandmark(tagId);
}

// --- Constraint lists.

Map::VioConstraintRange MapImpl::vioConstraints(int keyFrameId) const {
    const auto found = vioConstraints_.find(keyFrameId);
    // The range holds iterators into the list, so the empty case needs a member that outlives the
    // call; a local vector would leave them dangling.
    const std::vector<VioConstraint> &list =
        found == vioConstraints_.end() ? emptyVioConstraints_ : found->second;
    return {list.cbegin(), list.cend()};
}

VioConstraint &MapImpl::addVioConstraint(int keyFrameId) {
    // The first constraint of a key frame creates its list. A later addition may reallocate that
    // list, so finish with the returned reference before adding another.
    return vioConstraints_[keyFrameId].emplace_back();
}

const VioConstraint *MapImpl::findVioConstraint(int keyFrameId, int kind) const {
    const auto found = vioConstraints_.find(keyFrameId);
    if (found == vioConstraints_.end()) return nullptr;
    // The earliest added constraint of the kind wins. The pointer leads into the list itself and
    // does not survive additions or removals there.
    for (const VioConstraint &constraint : found->second) {
        if (constraint.kind == kind) return &constraint;
    }
    return nullptr;
}

VioConstraint *MapImpl::findVioConstraint(int keyFrameId, int kind) {
    // as_const selects the const overload; without it this method would call itself forever.
    // Casting const away is legal because this object is not const here.
    return const_cast<VioConstraint *>(std::as_const(*this).findVioConstraint(keyFrameId, kind));
}

void MapImpl::removeVioConstraintsOfKind(int keyFrameId, int kind) {
    const auto found = vioConstraints_.find(keyFrameId);
    if (found == vioConstraints_.end()) return;
    // Later constraints move down to fill the gaps, which invalidates pointers from
    // findVioConstraint. The list may end up empty but stays stored, and vioConstraints gives an
    // empty range either way.
    std::erase_if(found->second,
                  [kind](const VioConstraint &constraint) { return constraint.kind == kind; });
}

// --- Frame descriptors, motion and inertial records.

FrameDescriptors &MapImpl::keyFrameDescriptors(int keyFrameId) {
    return storedRecord(keyFrameDescriptors_, keyFrameId);
}
const FrameDescriptors &MapImpl::keyFrameDescriptors(int keyFrameId) const {
    return storedRecord(keyFrameDescriptors_, keyFrameId);
}
KeyFrameMotion &MapImpl::keyFrameMotion(int keyFrameId) {
    return storedRecord(keyFrameMotions_, keyFrameId);
}
const KeyFrameMotion &MapImpl::keyFrameMotion(int keyFrameId) const {
    return storedRecord(keyFrameMotions_, keyFrameId);
}
KeyFrameImuState &MapImpl::keyFrameImuState(int keyFrameId) {
    return storedRecord(keyFrameImuStates_, keyFrameId);
}
const KeyFrameImuState &MapImpl::keyFrameImuState(int keyFrameId) const {
    return storedRecord(keyFrameImuStates_, keyFrameId);
}

} // namespace slam
