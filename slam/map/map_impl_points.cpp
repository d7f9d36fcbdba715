// The map-point side of the map: map points, the two-way observation index
// with its removal cascade, and the descriptor observations of map points.

#include <algorithm>
#include <cstring>

#include "slam/map/map_impl.hpp"
#include "util/error.hpp"

namespace slam {
const MapPoint &MapImpl::mapPoint(int id) const {
    // A reached slot gives the final answer: a null point means the id has no MapPoint, even if it
    // has observers or descriptors. The container is searched only when the table does not cover
    // the id.
    if (const MapPointSlots::Slot *slot = pointSlots_.find(id)) {
        if (!slot->point) throwMissingMapKey();
        return *slot->point;
    }
    const auto found = mapPoints_.find(id);
    if (found == mapPoints_.end()) throwMissingMapKey();
    return found->second;
}

bool MapImpl::hasMapPoint(int id) const {
    // A slot can exist without a point, for instance when only addObservation has used the id, so
    // the pointer is tested and not just the slot.
    if (const MapPointSlots::Slot *slot = pointSlots_.find(id)) return slot->point != nullptr;
    return mapPoints_.contains(id);
}

MapPointSlots::Slot *MapImpl::reachSlot(int mapPointId) {
    // The largest of the three counts, since an id may have a record in one container and none in
    // another. Callers insert first and then call this, so the new record is already counted.
    const std::size_t records =
        std::max({mapPoints_.size(), mapPointDescriptors_.size(), observersOfMapPoint_.size()});
    // Read before reach(), which may enlarge the table; the old size is where the refill starts.
    const std::size_t reached = pointSlots_.size();
    bool refill = false;
    MapPointSlots::Slot *slot = pointSlots_.reach(mapPointId, records, refill);
    if (refill) {
        // If the table grew from 64 to 128 slots, this fills ids 64 to 127. The slot is then
        // looked up again, now holding whatever records the id already had.
        fillSlots(reached, pointSlots_.size());
        slot = pointSlots_.find(mapPointId);
    }
    return slot;
}

void MapImpl::fillSlots(std::size_t begin, std::size_t end) {
    // Only the newly reached ids: a table that grows in small steps (ids
    // close to its limit) must not rescan every record at each step.
    for (auto it = mapPoints_.lower_bound(int(begin)); it != mapPoints_.end() && std::size_t(it->first) < end; ++it) {
        pointSlots_.at(std::size_t(it->first)).point = &it->second;
    }
    // The other two containers are unordered and cannot be entered at a given id, so each new id
    // is looked up in both. The cost follows the number of new slots, not the number of records.
    // Ids without a record keep the pointer they had.
    for (std::size_t id = begin; id < end; ++id) {
        MapPointSlots::Slot &slot = pointSlots_.at(id);
        if (const auto found = mapPointDescriptors_.find(int(id)); found != mapPointDescriptors_.end()) {
            slot.descriptors = &found->second;
        }
        if (const auto found = observersOfMapPoint_.find(int(id)); found != observersOfMapPoint_.end()) {
            slot.observers = &found->second;
        }
    }
}

MapPoint &MapImpl::mapPoint(int id) {
    // Reuses the const lookup with its throw. Casting const away is valid because this overload
    // runs on a non-const map, which owns the record.
    return const_cast<MapPoint &>(std::as_const(*this).mapPoint(id));
}

// Goes through the batch removal with a set of one. removeMapPoints does not modify removalSet_,
// so it may be passed by reference; an unknown id throws there.
void MapImpl::removeMapPoint(int id) {
    removalSet_.clear();
    removalSet_.insert(id);
    removeMapPoints(removalSet_);
}

void MapImpl::removeMapPoints(const IdSet &ids) {
    // Checked first, so an unknown id leaves the map as it was.
    for (const int mapPointId : ids) indexEntry(observersOfMapPoint_, mapPointId);
    // Collects the key frames while erasing the records, so that each list is filtered once
    // however many of its points go. With point 5 seen by key frames 1 and 2 and point 9 seen by
    // 2, the set is {1, 2}, and list 2 loses both points in one pass.
    affectedKeyFrames_.clear();
    for (const int mapPointId : ids) {
        for (const int keyFrameId : indexEntry(observersOfMapPoint_, mapPointId)) {
            observations_.erase(ObservationKey{keyFrameId, mapPointId});
            affectedKeyFrames_.insert(keyFrameId);
        }
    }
    for (const int keyFrameId : affectedKeyFrames_) {
        std::erase_if(indexEntry(mapPointsOfKeyFrame_, keyFrameId),
                      [&ids](int mapPointId) { return ids.contains(mapPointId); });
    }
    // Comes last because the loop above still reads the observer sets that are erased here.
    for (const int mapPointId : ids) {
        mapPoints_.erase(mapPointId);
        observersOfMapPoint_.erase(mapPointId);
        mapPointDescriptors_.erase(mapPointId);
        // The slot would otherwise keep the addresses of erased records, and reads would follow
        // them instead of reporting the id as missing.
        if (MapPointSlots::Slot *slot = pointSlots_.find(mapPointId)) *slot = MapPointSlots::Slot{};
    }
}

MapPoint &MapImpl::addMapPoint(int id) {
    // The three references stay usable through the later insertions because the containers keep
    // their records in place. For an id already present, the observer set and the descriptors are
    // emptied.
    IdSet &observers = observersOfMapPoint_[id];
    observers.clear();
    MapPointDescriptors &descriptors = mapPointDescriptors_[id];
    descriptors.mapPointId = id;
    descriptors.descriptorSize = 0;
    descriptors.entries.clear();
    descriptors.bytes.clear();
    descriptors.order.clear();
    MapPoint &point = mapPoints_[id];
    point.id = id;
    // Done after all three records exist, so the slot is set in one go. Ids beyond the table get
    // no slot and are served from the containers.
    if (MapPointSlots::Slot *slot = reachSlot(id)) *slot = {&point, &descriptors, &observers};
    return point;
}

Map::ObservationRange MapImpl::keyFrameObservations(int keyFrameId) {
    return keyFrameListRange<ObservationRange>(this, keyFrameId,
                                             indexEntry(mapPointsOfKeyFrame_, keyFrameId));
}

Map::ConstObservationRange MapImpl::keyFrameObservations(int keyFrameId) const {
    return keyFrameListRange<ConstObservationRange>(this, keyFrameId,
                                                  indexEntry(mapPointsOfKeyFrame_, keyFrameId));
}

// Removes the key frame's observations, and with them the map points nobody else sees. If key
// frame 3 sees points 7 and 8 and key frame 4 sees only 7, point 7 stays with observer 4 and point
// 8 is removed.
void MapImpl::removeKeyFrameObservations(int keyFrameId) {
    IdList &list = indexEntry(mapPointsOfKeyFrame_, keyFrameId);
    removalSet_.clear();
    for (const int mapPointId : list) {
        observations_.erase(ObservationKey{keyFrameId, mapPointId});
        IdSet &observers = indexEntry(observersOfMapPoint_, mapPointId);
        observers.erase(keyFrameId);
        // Orphans are gathered here and removed after the loop in one call. Calling removeMapPoint
        // at this point would clear the set being filled.
        if (observers.empty()) removalSet_.insert(mapPointId);
    }
    // The entry itself stays with an empty list, so keyFrameObservations still gives an empty
    // range for this key frame instead of throwing.
    list.clear();
    if (!removalSet_.empty()) removeMapPoints(removalSet_);
}

std::size_t MapImpl::mapPointObservationCount(int mapPointId) const {
    return observingKeyFrames(mapPointId).size();
}

// Observers {9, 2, 5} come back as 2, 5, 9. The result lives in a buffer shared by all calls, so
// the next call overwrites it, even for another map point; copy it to keep it.
const std::vector<int> &MapImpl::sortedObservingKeyFrames(int mapPointId) const {
    const IdSet &observers = observingKeyFrames(mapPointId);
    scratchIds_.assign(observers.begin(), observers.end());
    std::sort(scratchIds_.begin(), scratchIds_.end());
    return scratchIds_;
}

const Map::IdSet &MapImpl::observingKeyFrames(int mapPointId) const {
    if (const MapPointSlots::Slot *slot = pointSlots_.find(mapPointId)) {
        if (!slot->observers) throwMissingIndexKey();
        return *slot->observers;
    }
    return indexEntry(observersOfMapPoint_, mapPointId);
}

const std::vector<int> &MapImpl::keyFrameMapPointIds(int keyFrameId) const {
    return indexEntry(mapPointsOfKeyFrame_, keyFrameId);
}

bool MapImpl::hasObservation(int keyFrameId, int mapPointId) const {
    return observations_.contains(ObservationKey{keyFrameId, mapPointId});
}

const MapPointObservation &MapImpl::observation(int keyFrameId, int mapPointId) const {
    return indexEntry(observations_, ObservationKey{keyFrameId, mapPointId});
}

MapPointObservation &MapImpl::observation(int keyFrameId, int mapPointId) {
    return const_cast<MapPointObservation &>(std::as_const(*this).observation(keyFrameId, mapPointId));
}

// The lookup for callers that expect misses: null instead of the exception observation() throws.
const MapPointObservation *MapImpl::findObservation(int keyFrameId, int mapPointId) const {
    const auto found = observations_.find(ObservationKey{keyFrameId, mapPointId});
    return found == observations_.end() ? nullptr : &found->second;
}

MapPointObservation *MapImpl::findObservation(int keyFrameId, int mapPointId) {
    return const_cast<MapPointObservation *>(
        std::as_const(*this).findObservation(keyFrameId, mapPointId));
}

MapPointObservation &MapImpl::addObservation(int keyFrameId, int mapPointId) {
    // Creates the record, or reuses an existing one with its measurements emptied; the caller
    // fills in the returned record.
    MapPointObservation &record = observations_[ObservationKey{keyFrameId, mapPointId}];
    record.mapPointId = mapPointId;
    record.measurements.clear();
    const auto [observers, added] = observersOfMapPoint_.try_emplace(mapPointId);
    observers->second.insert(keyFrameId);
    // Only a newly created set needs its address stored. An existing one has not moved, and its
    // slot already points to it.
    if (added) {
        if (MapPointSlots::Slot *slot = reachSlot(mapPointId)) slot->observers = &observers->second;
    }
    mapPointsOfKeyFrame_[keyFrameId].push_back(mapPointId);
    return record;
}

void MapImpl::removeObservation(int keyFrameId, int mapPointId) {
    // Both index entries are looked up first, so a missing one leaves the map as it was.
    IdSet &observers = indexEntry(observersOfMapPoint_, mapPointId);
    IdList &list = indexEntry(mapPointsOfKeyFrame_, keyFrameId);
    observers.erase(keyFrameId);
    std::erase(list, mapPointId);
    observations_.erase(ObservationKey{keyFrameId, mapPointId});
    // A map point does not outlive its last observation: when the set runs empty, the point and
    // its descriptors go too. The references above must not be used after this call.
    if (observers.empty()) removeMapPoint(mapPointId);
}

// --- Descriptor observations.

const MapPointDescriptors &MapImpl::descriptorRecord(int mapPointId) const {
    // Same scheme as mapPoint: a reached slot decides, and a null pointer means no record.
    if (const MapPointSlots::Slot *slot = pointSlots_.find(mapPointId)) {
        if (!slot->descriptors) throwMissingDescriptorKey();
        return *slot->descriptors;
    }
    const auto found = mapPointDescriptors_.find(mapPointId);
    if (found == mapPointDescriptors_.end()) throwMissingDescriptorKey();
    return found->second;
}

MapPointDescriptors &MapImpl::descriptorRecord(int mapPointId) {
    return const_cast<MapPointDescriptors &>(std::as_const(*this).descriptorRecord(mapPointId));
}

bool MapImpl::hasMapPointDescriptors(int mapPointId) const {
    // False means the record has no descriptors. An id without any record throws, so this is no
    // test for whether the map point exists.
    return !descriptorRecord(mapPointId).order.empty();
}

DescriptorObservationRange MapImpl::mapPointDescriptors(int mapPointId) const {
    return DescriptorObservationRange(descriptorRecord(mapPointId));
}

void MapImpl::resetMapPointDescriptors(int mapPointId) {
    MapPointDescriptors &record = mapPointDescriptors_[mapPointId];
    // Creates the record if needed and sets only this pointer, leaving the slot's point and
    // observers as they are.
    if (MapPointSlots::Slot *slot = reachSlot(mapPointId)) slot->descriptors = &record;
    record.mapPointId = mapPointId;
    record.entries.clear();
    record.bytes.clear();
    record.order.clear();
    record.descriptorSize = 0;
}

void MapImpl::addMapPointDescriptor(int mapPointId, const DescriptorObservationKey &key,
                                    const std::uint8_t *bytes, std::size_t length) {
    descriptorSize_ = length;
    MapPointDescriptors &record = descriptorRecord(mapPointId);
    const std::size_t entry = record.entries.size();
    record.descriptorSize = length;
    // Descriptors lie back to back, entry i at byte i * length, so each one added to a record must
    // have the same length. With length 32 and two entries present, the buffer grows to 96 bytes
    // and the new one starts at 64. Growing may move the buffer, so bytes must not point into this
    // record.
    record.bytes.resize(length * (entry + 1), 0);
    // With a length of zero nothing is copied, but the key is still recorded below.
    if (length > 0) std::memcpy(record.bytes.data() + entry * length, bytes, length);
    record.entries.push_back(key);
    // Holds indices into entries, so the new descriptor comes last in the order.
    record.order.push_back(entry);
}

void MapImpl::addMapPointDescriptorObservation(int mapPointId,
                                               const DescriptorObservation &observation,
                                               std::size_t length) {
    addMapPointDescriptor(mapPointId, observation.key, observation.descriptor(), length);
}

void MapImpl::copyMapPointDescriptors(int mapPointId, Map &target) const {
    // Throws std::bad_cast if the target is another implementation of Map, before anything is
    // changed.
    MapImpl &other = dynamic_cast<MapImpl &>(target);
    other.descriptorSize_ = descriptorSize_;
    const MapPointDescriptors &source = descriptorRecord(mapPointId);
    MapPointDescriptors &copy = other.mapPointDescriptors_[mapPointId];
    // The slot of the target map, not of this one. Only descriptors are copied: the target gains
    // no map point and no observers for this id.
    if (MapPointSlots::Slot *slot = other.reachSlot(mapPointId)) slot->descriptors = &copy;
    copy.mapPointId = mapPointId;
    copy.descriptorSize = source.descriptorSize;
    copy.entries = source.entries;
    copy.bytes = source.bytes;
    copy.order = source.order;
}

// --- Observation geometry.

bool MapPointObservation::pointFromDepth(const util::SE3 &keyFramePose, const Map &map,
                                         Eigen::Vector3d &out) const {
    // A negative depth means there is none. Zero passes and gives the origin of the ray. Whenever
    // false is returned, out is left untouched.
    if (depth < 0.0f) return false;
    TERVALO_CHECK(!measurements.empty());
    const Measurement &reference = measurements.front();
    const Camera &camera = map.camera(reference.cameraIndex);
    Eigen::Vector3d ray;
    // The depth is applied along the ray of the first measurement only. A camera without a model,
    // or a pixel the model cannot turn into a ray, yields no point.
    if (!camera.model || !camera.model->modelToRay(Eigen::Vector2f(reference.x, reference.y), ray)) {
        return false;
    }
    // Read from the inside out: the scaled ray is a point relative to the camera, the inverse of
    // camera.pose takes it to the key frame, and keyFramePose takes it on from there. A ray (0, 0,
    // 1) with depth 2.5 starts as (0, 0, 2.5).
    out = keyFramePose * (camera.pose.inverse() * (static_cast<double>(depth) * ray));
    return true;
}

} // namespace slam
