// The key-frame side of the map (the latest key frame, removal, links, loop
// closures), its map-wide state and its factory.

#include <cmath>
#include <stdexcept>

#include "slam/map/map_impl.hpp"
#include "util/error.hpp"

namespace slam {

// Holds key frames in an ordered map, with the newest one in a separate record that counts only
// while a flag is set. That record is created, then either committed into the map or removed, and
// lookups consult it when the caller passes includeLatest. Observations, links, loop closures and
// side records are indexed by key-frame id, so they stay valid when the record itself is copied.
// Removal therefore has an order: repair the chain and its links, drop the observations, drop the
// side data, and erase the record last.
void throwMissingMapKey() { throw std::out_of_range("invalid map<K, T> key"); }
void throwMissingIndexKey() { throw std::out_of_range("invalid unordered_map<K, T> key"); }
void throwMissingDescriptorKey() {
    throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
}

namespace {

bool poseHasNaN(const util::SE3 &pose) {
    return pose.translation().hasNaN() || pose.rotation().coeffs().hasNaN();
}

} // namespace

std::unique_ptr<Map> Map::create() { return std::make_unique<MapImpl>(); }

// The latest record is only flagged absent. Its previous pointer may still name an erased key
// frame, so it must not be read until createLatestKeyFrame has reset it.
void MapImpl::clear() {
    keyFrames_.clear();
    hasLatestKeyFrame_ = false;
    mapPoints_.clear();
    cameras_.clear();
    landmarks_.clear();
    loopClosures_.clear();
    links_.clear();
    vioConstraints_.clear();
    keyFrameDescriptors_.clear();
    keyFrameMotions_.clear();
    keyFrameImuStates_.clear();
    observersOfMapPoint_.clear();
    mapPointsOfKeyFrame_.clear();
    observations_.clear();
    mapPointDescriptors_.clear();
    pointSlots_.clear();
    observersOfLandmark_.clear();
    landmarksOfKeyFrame_.clear();
    landmarkObservations_.clear();
    marginalizationPriorVariables_.clear();
    calibrationOptimized_ = false;
    alignmentState_ = 0;
}

// --- Key frames.

KeyFrame *MapImpl::latestKeyFrame() { return hasLatestKeyFrame_ ? &latestKeyFrame_ : nullptr; }

const KeyFrame *MapImpl::latestKeyFrame() const {
    return hasLatestKeyFrame_ ? &latestKeyFrame_ : nullptr;
}

void MapImpl::resetKeyFrame(KeyFrame &record, int id) {
    record = KeyFrame();
    record.id = id;
    // operator[] creates the list when it is missing. Each key frame needs both lists, even empty
    // ones: removeKeyFrameData throws when the landmark list is absent. Only the key frame's own
    // side of the index is emptied here, not the observer sets, so the id should be new to the
    // map.
    mapPointsOfKeyFrame_[id].clear();
    landmarksOfKeyFrame_[id].clear();
}

// The returned pointer is the address of a member, the same on each call, so the next call
// overwrites what an earlier pointer refers to.
KeyFrame *MapImpl::createLatestKeyFrame(int id) {
    hasLatestKeyFrame_ = true;
    resetKeyFrame(latestKeyFrame_, id);
    return &latestKeyFrame_;
}

void MapImpl::removeLatestKeyFrame() {
    TERVALO_CHECK(hasLatestKeyFrame_);
    const int id = latestKeyFrame_.id;
    // Must run before removeKeyFrameData, which erases the map-point list that names these
    // observations.
    removeKeyFrameObservations(id);
    if (latestKeyFrame_.previous) removeLink(latestKeyFrame_.previous->id, id);
    removeKeyFrameData(latestKeyFrame_);
    hasLatestKeyFrame_ = false;
}

// Only the record is copied, because everything else is found by id. Pointers from
// latestKeyFrame() do not follow the key frame; use the returned reference. A stored key frame
// with the same id would be overwritten.
KeyFrame &MapImpl::commitLatestKeyFrame() {
    TERVALO_CHECK(hasLatestKeyFrame_);
    KeyFrame &stored = keyFrames_[latestKeyFrame_.id];
    stored = latestKeyFrame_;
    hasLatestKeyFrame_ = false;
    return stored;
}

const KeyFrame *MapImpl::findKeyFrame(int id, bool includeLatest) const {
    // The latest key frame takes precedence over a stored one with the same id.
    if (includeLatest && hasLatestKeyFrame_ && latestKeyFrame_.id == id) return &latestKeyFrame_;
    const auto found = keyFrames_.find(id);
    return found == keyFrames_.end() ? nullptr : &found->second;
}

KeyFrame *MapImpl::findKeyFrame(int id, bool includeLatest) {
    return const_cast<KeyFrame *>(std::as_const(*this).findKeyFrame(id, includeLatest));
}

const KeyFrame &MapImpl::keyFrame(int id, bool includeLatest) const {
    const KeyFrame *found = findKeyFrame(id, includeLatest);
    if (!found) throwMissingMapKey();
    return *found;
}

KeyFrame &MapImpl::keyFrame(int id, bool includeLatest) {
    return const_cast<KeyFrame &>(std::as_const(*this).keyFrame(id, includeLatest));
}

void MapImpl::removeKeyFrame(int id, bool includeLatest) {
    if (includeLatest && hasLatestKeyFrame_ && latestKeyFrame_.id == id) {
        removeLatestKeyFrame();
        return;
    }
    const auto stored = keyFrames_.find(id);
    if (stored == keyFrames_.end()) throwMissingMapKey();
    KeyFrame &removed = stored->second;

    // The successor is the key frame whose previous is the removed one: the
    // latest key frame, or else the next stored key frame.
    KeyFrame *successor = nullptr;
    // Comparing addresses works because previous points at the stored node itself, which does not
    // move while the key frame exists.
    if (hasLatestKeyFrame_ && latestKeyFrame_.previous == &removed) {
        successor = &latestKeyFrame_;
    } else if (const auto next = std::next(stored);
               next != keyFrames_.end() && next->second.previous == &removed) {
        successor = &next->second;
    }
    KeyFrame *predecessor = removed.previous;
    // Example: in the chain 4, 5, 6 with a link (4, 5) but none (5, 6), removing 5 makes 4 the
    // previous of 6 and drops (4, 5). With both links present the check below fails before
    // anything has changed.
    const bool linkToSuccessor = successor && hasLink(id, successor->id);
    const bool linkFromPredecessor = predecessor && hasLink(predecessor->id, id);
    // Dropping both links would lose the odometry between the neighbours;
    // mergeLinksAndRemoveKeyFrame is the way to remove such a key frame.
    TERVALO_CHECK(!(linkToSuccessor && linkFromPredecessor));

    if (successor) {
        // Must precede the erase, or the successor would point at a destroyed record. The value is
        // null when the removed key frame started the chain.
        successor->previous = predecessor;
        if (linkToSuccessor) removeLink(id, successor->id);
    }
    if (linkFromPredecessor) removeLink(predecessor->id, id);
    removeKeyFrameObservations(id);
    removeKeyFrameData(removed);
    // Comes last because `removed` refers into this node and is read by the calls above.
    keyFrames_.erase(stored);
}

KeyFrame &MapImpl::addKeyFrame(int id) {
    KeyFrame &record = keyFrames_[id];
    resetKeyFrame(record, id);
    return record;
}

// `id` may be the latest key frame, but the target must be a stored one: the latest record is
// reused, so a pointer to it would end up naming a different key frame.
void MapImpl::setPreviousKeyFrame(int id, int previousId) {
    keyFrame(id, true).previous = &storedRecord(keyFrames_, previousId);
}

void MapImpl::removeLandmarkObservationRecords(int keyFrameId) {
    // Detection records are few (AprilTags), so a scan is cheap; it also
    // catches records whose list entries earlier removals dropped.
    if (landmarkObservations_.empty()) return;
    for (auto it = landmarkObservations_.begin(); it != landmarkObservations_.end();) {
        if (it->first.keyFrameId == keyFrameId) {
            // The post-increment moves the iterator on before its element is erased, so the loop
            // does not advance from an erased position.
            landmarkObservations_.erase(it++);
        } else {
            ++it;
        }
    }
}

void MapImpl::removeKeyFrameData(const KeyFrame &record) {
    const int id = record.id;
    const auto list = landmarksOfKeyFrame_.find(id);
    if (list == landmarksOfKeyFrame_.end()) throwMissingIndexKey();

    // Landmarks seen only by this key frame go; the others lose it.
    landmarksToRemove_.clear();
    // Tags are sorted into two sets before anything is changed, since removeLandmark edits the key
    // frames' lists and would disturb the loop over this one. A tag seen by two cameras has two
    // entries but is handled once. Example for key frame 5: a tag observed by {3, 5} is detached,
    // a tag observed by {5} is removed.
    landmarksToDetach_.clear();
    for (const auto &[tag, camera] : list->second) {
        const auto observers = observersOfLandmark_.find(tag);
        if (observers == observersOfLandmark_.end()) throwMissingIndexKey();
        (observers->second.size() >= 2 ? landmarksToDetach_ : landmarksToRemove_).insert(tag);
    }
    for (const int tag : landmarksToRemove_) removeLandmark(tag);
    for (const int tag : landmarksToDetach_) {
        IdSet &observers = observersOfLandmark_.at(tag);
        observers.erase(id);
        std::erase_if(list->second, [tag](const LandmarkEntry &entry) { return entry.first == tag; });
        if (observers.empty()) removeLandmark(tag);
    }
    removeLandmarkObservationRecords(id);

    loopClosures_.erase(id);
    // A closure is stored under its first key frame only, so those naming this one as the other
    // end are found by visiting each remaining list.
    for (auto &[other, closures] : loopClosures_) closures.erase(id);

    vioConstraints_.erase(id);
    keyFrameDescriptors_.erase(id);
    keyFrameMotions_.erase(id);
    keyFrameImuStates_.erase(id);
    mapPointsOfKeyFrame_.erase(id);
    landmarksOfKeyFrame_.erase(list);
}

// --- Links and loop closures.

KeyFrameLink &MapImpl::addLink(int first, int second) { return links_[LinkKey(first, second)]; }

KeyFrameLink &MapImpl::link(int first, int second) {
    return storedRecord(links_, LinkKey(first, second));
}

const KeyFrameLink &MapImpl::link(int first, int second) const {
    return storedRecord(links_, LinkKey(first, second));
}

KeyFrameLink *MapImpl::findLink(int first, int second) {
    const auto found = links_.find(LinkKey(first, second));
    return found == links_.end() ? nullptr : &found->second;
}

const KeyFrameLink *MapImpl::findLink(int first, int second) const {
    const auto found = links_.find(LinkKey(first, second));
    return found == links_.end() ? nullptr : &found->second;
}

LoopClosure &MapImpl::addLoopClosure(int keyFrameId, int otherKeyFrameId) {
    LoopClosure &record = loopClosure(keyFrameId, otherKeyFrameId);
    record.keyFrameId = keyFrameId;
    record.otherKeyFrameId = otherKeyFrameId;
    return record;
}

bool MapImpl::hasLoopClosure(int keyFrameId, int otherKeyFrameId) const {
    const auto found = loopClosures_.find(keyFrameId);
    return found != loopClosures_.end() && found->second.contains(otherKeyFrameId);
}

// Inserts at both levels when the record is missing, so test for presence with hasLoopClosure
// instead.
LoopClosure &MapImpl::loopClosure(int keyFrameId, int otherKeyFrameId) {
    return loopClosures_[keyFrameId][otherKeyFrameId];
}

Map::Range<Map::LoopClosureMap> MapImpl::loopClosures(int keyFrameId) {
    const auto found = loopClosures_.find(keyFrameId);
    // A shared empty map stands in for a missing entry, so asking for closures does not insert one
    // and the iterators still belong to a live container.
    LoopClosureMap &closures = found == loopClosures_.end() ? emptyLoopClosures_ : found->second;
    return {closures.begin(), closures.end()};
}

Map::ConstRange<Map::LoopClosureMap> MapImpl::loopClosures(int keyFrameId) const {
    const auto found = loopClosures_.find(keyFrameId);
    const LoopClosureMap &closures =
        found == loopClosures_.end() ? emptyLoopClosures_ : found->second;
    return {closures.cbegin(), closures.cend()};
}

double firstCamerasBaseline(const Map &map) {
    // Also guards the increment below, which needs a second camera. The two cameras compared are
    // those with the lowest ids.
    if (map.cameraCount() < 2) return 0.0;
    auto camera = map.cameras().begin();
    const util::SE3 first = camera->second.pose;
    const util::SE3 second = (++camera)->second.pose;
    return (second * first.inverse()).translation().norm();
}

// Both lookups come first, so a missing link throws before the map is changed. `middle` must be a
// stored key frame, not the latest one.
void mergeLinksAndRemoveKeyFrame(int first, int middle, int last, Map &map) {
    const KeyFrameLink &before = map.link(first, middle);
    const KeyFrameLink &after = map.link(middle, last);
    // Built locally because `before` and `after` refer to records that are erased below. The
    // composition follows from later = earlier * relative.inverse(): last = first *
    // before.inverse() * after.inverse() = first * (after * before).inverse().
    KeyFrameLink merged;
    KeyFrameLink::Weights weights;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        weights[i] = before.weights[i] + after.weights[i];
    }
    // Links map the earlier body frame into the later one, so the later
    // link applies after the earlier one.
    merged.setRelativePose(after.relativePose * before.relativePose, weights);
    // Both links must go before removeKeyFrame, whose check rejects a key frame linked on both
    // sides. That call then makes `first` the previous key frame of `last`, when the chain ran
    // through `middle`.
    map.removeLink(first, middle);
    map.removeLink(middle, last);
    map.removeKeyFrame(middle, false);
    // Overwrites the whole record, so a link already stored under (first, last) keeps none of its
    // earlier payloads.
    map.addLink(first, last).moveFrom(merged);
}

// --- Map-wide state.

bool MapImpl::hasNaN() const {
    for (const auto &[id, point] : mapPoints_) {
        if (point.position.hasNaN()) return true;
    }
    // Only the map pose is tested; a NaN in vioPose goes unreported.
    for (const auto &[id, keyFrame] : keyFrames_) {
        if (poseHasNaN(keyFrame.pose)) return true;
    }
    // The flag is tested first because a removed or committed latest record keeps its old pose.
    return hasLatestKeyFrame_ && poseHasNaN(latestKeyFrame_.pose);
}

} // namespace slam
