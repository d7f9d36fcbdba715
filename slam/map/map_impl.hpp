/*
 * Keeps the state of a SLAM map in containers keyed by id: key frames, cameras, map points,
 * landmarks, links, loop closures and per-key-frame records. Key frames and map points are joined
 * by an index that runs both ways, with one observation record per pair, so adding or removing an
 * observation has to change three containers together. The const reads of a map point, its
 * observers and its descriptors first ask a slot table that holds record addresses, and turn to
 * the containers for ids the table does not reach. Small templates at the end turn a failed lookup
 * into an exception or build a range over a key frame's list.
 */
#ifndef TERVALO_SLAM_MAP_MAP_IMPL_HPP
#define TERVALO_SLAM_MAP_MAP_IMPL_HPP

// slam::MapImpl, the one implementation of slam::Map. Private to the map's
// sources (map_impl*.cpp); everything else uses slam::Map. See map.hpp for
// ownership and threading.

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "slam/map/fnv1a_hash.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_point_slots.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"

namespace slam {

// A map point can exist in part: addObservation may create the observer set of an id that has no
// MapPoint, and resetMapPointDescriptors may create a descriptor record alone. Code that adds or
// erases any of the three map-point records must also set or clear the matching pointer in
// pointSlots_, because the reads trust a reached slot and do not check the containers again.
class MapImpl final : public Map {
public:
    MapImpl() = default;
    // The slot table points into this map's own containers.
    MapImpl(const MapImpl &) = delete;
    // Copied slots would still hold the addresses of the other map's records. Since the copy
    // operations are declared, no move operations are generated either, so a MapImpl stays where
    // it was built.
    MapImpl &operator=(const MapImpl &) = delete;

    void clear() override;

    KeyFrame *latestKeyFrame() override;
    const KeyFrame *latestKeyFrame() const override;
    KeyFrame *createLatestKeyFrame(int id) override;
    void removeLatestKeyFrame() override;
    KeyFrame &commitLatestKeyFrame() override;
    KeyFrame &keyFrame(int id, bool includeLatest) override;
    const KeyFrame &keyFrame(int id, bool includeLatest) const override;
    KeyFrame *findKeyFrame(int id, bool includeLatest) override;
    const KeyFrame *findKeyFrame(int id, bool includeLatest) const override;
    void removeKeyFrame(int id, bool includeLatest) override;
    // Counts keyFrames_ alone. latestKeyFrame_ is a separate member, so it adds nothing to this
    // size and does not appear in the ranges below.
    std::size_t keyFrameCount() const override { return keyFrames_.size(); }
    KeyFrame &addKeyFrame(int id) override;
    void setPreviousKeyFrame(int id, int previousId) override;
    Range<KeyFrameMap> keyFrames() override { return {keyFrames_.begin(), keyFrames_.end()}; }
    ConstRange<KeyFrameMap> keyFrames() const override {
        return {keyFrames_.cbegin(), keyFrames_.cend()};
    }
    // The order comes from the container itself: this is the sequence of keyFrames() read from the
    // back, with no sorting and no time stamp involved.
    ReverseRange<KeyFrameMap> keyFramesNewestFirst() override {
        return {keyFrames_.rbegin(), keyFrames_.rend()};
    }
    ConstReverseRange<KeyFrameMap> keyFramesNewestFirst() const override {
        return {keyFrames_.crbegin(), keyFrames_.crend()};
    }

    Camera &addCamera(int id) override;
    bool hasCamera(int id) const override { return cameras_.contains(id); }
    Camera &camera(int id) override;
    const Camera &camera(int id) const override;
    std::size_t cameraCount() const override { return cameras_.size(); }
    ConstRange<CameraMap> cameras() const override { return {cameras_.cbegin(), cameras_.cend()}; }
    // Observations are left alone and keep their camera indices.
    // MapPointObservation::pointFromDepth looks its camera up by such an index, so the cameras in
    // use must be added again before it is called.
    void clearCameras() override { cameras_.clear(); }

    bool hasMapPoint(int id) const override;
    MapPoint &mapPoint(int id) override;
    const MapPoint &mapPoint(int id) const override;
    void removeMapPoint(int id) override;
    Range<MapPointMap> mapPoints() override { return {mapPoints_.begin(), mapPoints_.end()}; }
    ConstRange<MapPointMap> mapPoints() const override {
        return {mapPoints_.cbegin(), mapPoints_.cend()};
    }
    std::size_t mapPointCount() const override { return mapPoints_.size(); }
    void removeMapPoints(const IdSet &ids) override;
    MapPoint &addMapPoint(int id) override;
    ObservationRange keyFrameObservations(int keyFrameId) override;
    ConstObservationRange keyFrameObservations(int keyFrameId) const override;
    void removeKeyFrameObservations(int keyFrameId) override;
    std::size_t mapPointObservationCount(int mapPointId) const override;
    const std::vector<int> &sortedObservingKeyFrames(int mapPointId) const override;
    const IdSet &observingKeyFrames(int mapPointId) const override;
    const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const override;
    bool hasObservation(int keyFrameId, int mapPointId) const override;
    MapPointObservation &observation(int keyFrameId, int mapPointId) override;
    const MapPointObservation &observation(int keyFrameId, int mapPointId) const override;
    MapPointObservation *findObservation(int keyFrameId, int mapPointId) override;
    const MapPointObservation *findObservation(int keyFrameId, int mapPointId) const override;
    MapPointObservation &addObservation(int keyFrameId, int mapPointId) override;
    void removeObservation(int keyFrameId, int mapPointId) override;

    bool hasMapPointDescriptors(int mapPointId) const override;
    DescriptorObservationRange mapPointDescriptors(int mapPointId) const override;
    void resetMapPointDescriptors(int mapPointId) override;
    void addMapPointDescriptor(int mapPointId, const DescriptorObservationKey &key,
                               const std::uint8_t *bytes, std::size_t length) override;
    void addMapPointDescriptorObservation(int mapPointId, const DescriptorObservation &observation,
                                          std::size_t length) override;
    void copyMapPointDescriptors(int mapPointId, Map &target) const override;

    bool hasLandmark(int tagId) const override { return landmarks_.contains(tagId); }
    Landmark &landmark(int tagId) override;
    const Landmark &landmark(int tagId) const override;
    Landmark &addLandmark(int tagId) override;
    void removeLandmark(int tagId) override;
    Range<LandmarkMap> landmarks() override { return {landmarks_.begin(), landmarks_.end()}; }
    ConstRange<LandmarkMap> landmarks() const override {
        return {landmarks_.cbegin(), landmarks_.cend()};
    }
    std::size_t landmarkCount() const override { return landmarks_.size(); }
    LandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) override;
    ConstLandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) const override;
    std::size_t landmarkObservationCount(int tagId) const override;
    bool hasLandmarkObservation(int keyFrameId, int tagId, int cameraIndex) const override;
    LandmarkObservation &landmarkObservation(int keyFrameId, int tagId, int cameraIndex) override;
    const LandmarkObservation &landmarkObservation(int keyFrameId, int tagId,
                                                   int cameraIndex) const override;
    LandmarkObservation &addLandmarkObservation(int keyFrameId, int tagId,
                                                int cameraIndex) override;
    void removeLandmarkObservations(int keyFrameId, int tagId) override;

    KeyFrameLink &addLink(int first, int second) override;
    KeyFrameLink &link(int first, int second) override;
    const KeyFrameLink &link(int first, int second) const override;
    KeyFrameLink *findLink(int first, int second) override;
    const KeyFrameLink *findLink(int first, int second) const override;
    // The link calls with inline bodies build the key from the two ids in the order given. Whether
    // (1, 2) and (2, 1) name the same link is therefore decided by LinkKey alone.
    bool hasLink(int first, int second) const override {
        return links_.contains(LinkKey(first, second));
    }
    // Erasing by key does nothing when there is no such link, so callers need not ask hasLink
    // first.
    void removeLink(int first, int second) override { links_.erase(LinkKey(first, second)); }
    ConstRange<LinkMap> links() const override { return {links_.cbegin(), links_.cend()}; }

    LoopClosure &addLoopClosure(int keyFrameId, int otherKeyFrameId) override;
    bool hasLoopClosure(int keyFrameId, int otherKeyFrameId) const override;
    LoopClosure &loopClosure(int keyFrameId, int otherKeyFrameId) override;
    Range<LoopClosureMap> loopClosures(int keyFrameId) override;
    ConstRange<LoopClosureMap> loopClosures(int keyFrameId) const override;

    VioConstraintRange vioConstraints(int keyFrameId) const override;
    VioConstraint &addVioConstraint(int keyFrameId) override;
    // Drops the key frame's whole vector, whatever kinds it holds, and does nothing for a key
    // frame without one.
    void removeVioConstraints(int keyFrameId) override { vioConstraints_.erase(keyFrameId); }
    VioConstraint *findVioConstraint(int keyFrameId, int kind) override;
    const VioConstraint *findVioConstraint(int keyFrameId, int kind) const override;
    void removeVioConstraintsOfKind(int keyFrameId, int kind) override;

    bool hasKeyFrameDescriptors(int keyFrameId) const override {
        return keyFrameDescriptors_.contains(keyFrameId);
    }
    FrameDescriptors &keyFrameDescriptors(int keyFrameId) override;
    const FrameDescriptors &keyFrameDescriptors(int keyFrameId) const override;
    // Creates a default record when there is none, but returns an existing one unchanged. Calling
    // it again does not reset the descriptors; remove them first to start afresh.
    FrameDescriptors &createKeyFrameDescriptors(int keyFrameId) override {
        return keyFrameDescriptors_[keyFrameId];
    }
    // Returns the number of records erased: 1 if the key frame had descriptors, 0 if not.
    std::size_t removeKeyFrameDescriptors(int keyFrameId) override {
        return keyFrameDescriptors_.erase(keyFrameId);
    }
    bool hasKeyFrameMotion(int keyFrameId) const override {
        return keyFrameMotions_.contains(keyFrameId);
    }
    KeyFrameMotion &keyFrameMotion(int keyFrameId) override;
    const KeyFrameMotion &keyFrameMotion(int keyFrameId) const override;
    // As with the descriptors, an existing motion record is returned with its old contents.
    KeyFrameMotion &createKeyFrameMotion(int keyFrameId) override {
        return keyFrameMotions_[keyFrameId];
    }

    bool hasNaN() const override;
    std::size_t descriptorSize() const override { return descriptorSize_; }

    // Also a get-or-create: a second call for the same key frame hands back the state already
    // stored, and keyFrameImuStateCount() grows only on the first.
    KeyFrameImuState &createKeyFrameImuState(int keyFrameId) override {
        return keyFrameImuStates_[keyFrameId];
    }
    bool hasKeyFrameImuState(int keyFrameId) const override {
        return keyFrameImuStates_.contains(keyFrameId);
    }
    KeyFrameImuState &keyFrameImuState(int keyFrameId) override;
    const KeyFrameImuState &keyFrameImuState(int keyFrameId) const override;
    std::size_t keyFrameImuStateCount() const override { return keyFrameImuStates_.size(); }
    // Meaningful only while hasMarginalizationPrior() is true, since clearing leaves the old value
    // in place here.
    const MarginalizationPrior &marginalizationPrior() const override {
        return marginalizationPrior_;
    }
    const std::vector<VariableId> &marginalizationPriorVariables() const override {
        return marginalizationPriorVariables_;
    }
    void setMarginalizationPrior(const MarginalizationPrior &prior,
                                 const std::vector<VariableId> &variables) override {
        // Both parts are replaced together because the variable list belongs to this prior. An
        // empty list stores the prior but makes hasMarginalizationPrior() answer false.
        marginalizationPrior_ = prior;
        marginalizationPriorVariables_ = variables;
    }
    // Emptying the variable list is what marks the prior as absent. marginalizationPrior_ keeps
    // its last value and its memory until the next set.
    void clearMarginalizationPrior() override { marginalizationPriorVariables_.clear(); }
    bool isCalibrationOptimized() const override { return calibrationOptimized_; }
    void setCalibrationOptimized(bool value) override { calibrationOptimized_ = value; }
    bool hasMarginalizationPrior() const override {
        return !marginalizationPriorVariables_.empty();
    }
    int alignmentState() const override { return alignmentState_; }
    // Stored as given, with no range check and no effect on the rest of the map here.
    void setAlignmentState(int state) override { alignmentState_ = state; }

private:
    using IdList = std::vector<int>;
    using LandmarkList = std::vector<LandmarkEntry>;

    // A fresh record under `id` with empty observation lists.
    void resetKeyFrame(KeyFrame &record, int id);
    // Every per-key-frame record and list of the key frame (not its
    // observations, not the key frame itself).
    void removeKeyFrameData(const KeyFrame &record);
    void removeLandmarkObservationRecords(int keyFrameId);
    // Throws for an id without a record and never creates one, so addMapPoint,
    // resetMapPointDescriptors or copyMapPointDescriptors must have made the record before a
    // descriptor is added.
    MapPointDescriptors &descriptorRecord(int mapPointId);
    const MapPointDescriptors &descriptorRecord(int mapPointId) const;
    // The slot of a map point whose record is being added (nullptr when the
    // table does not reach the id); when the table grew over records added
    // while out of its reach, the new slots take them from the containers.
    MapPointSlots::Slot *reachSlot(int mapPointId);
    // Fills the half-open id range from begin up to but not including end, which must already be
    // inside the table.
    void fillSlots(std::size_t begin, std::size_t end);

    // Length in bytes of a descriptor, for the map as a whole. addMapPointDescriptor sets it from
    // each descriptor it is given, and copyMapPointDescriptors carries it to the target map; each
    // record also keeps its own descriptorSize.
    std::size_t descriptorSize_ = 0;
    bool hasLatestKeyFrame_ = false;
    KeyFrame latestKeyFrame_;
    KeyFrameMap keyFrames_;
    // Has to stay ordered by id, as fillSlots starts from lower_bound, and has to keep its records
    // in place, as the slots store their addresses.
    MapPointMap mapPoints_;
    LandmarkMap landmarks_;
    CameraMap cameras_;
    std::map<int, LoopClosureMap> loopClosures_;
    LinkMap links_;
    // A flat table may move its vectors when it grows. A reference to one of these vectors must
    // not be held while constraints are added for another key frame.
    absl::flat_hash_map<int, std::vector<VioConstraint>> vioConstraints_;
    // std::map keeps its nodes in place, so the reference from createKeyFrameDescriptors lasts
    // until that key frame's own record is erased.
    std::map<int, FrameDescriptors> keyFrameDescriptors_;
    std::map<int, KeyFrameMotion> keyFrameMotions_;
    // Returned for key frames without entries, so callers always get a range.
    LoopClosureMap emptyLoopClosures_;
    std::vector<VioConstraint> emptyVioConstraints_;
    std::map<int, KeyFrameImuState> keyFrameImuStates_;
    MarginalizationPrior marginalizationPrior_;
    std::vector<VariableId> marginalizationPriorVariables_;
    bool calibrationOptimized_ = false;
    int alignmentState_ = 0;
    // For each map point, the key frames that observe it. The set may be empty, as it is right
    // after addMapPoint; the removals drop a point once they have taken its last observer.
    // Node-based because the slots store the addresses of the sets.
    absl::node_hash_map<int, IdSet, IdHash> observersOfMapPoint_;
    // The reverse direction: for each key frame, its map points in the order they were added. An
    // entry may be an empty list, which is different from no entry: lookups throw only for the
    // latter.
    absl::node_hash_map<int, IdList, IdHash> mapPointsOfKeyFrame_;
    // The measurements of each key frame and map point pair. If key frame 3 sees point 7, there is
    // a record under {3, 7}, the observers of 7 contain 3 and the list of 3 contains 7; the three
    // must change together.
    absl::node_hash_map<ObservationKey, MapPointObservation, ObservationKeyHash> observations_;
    // Node-based, so that a descriptor range stays valid while other map
    // points are added.
    absl::node_hash_map<int, MapPointDescriptors> mapPointDescriptors_;
    // The records of mapPoints_, mapPointDescriptors_ and observersOfMapPoint_
    // by id, for every id the table reaches.
    MapPointSlots pointSlots_;
    absl::node_hash_map<int, IdSet, IdHash> observersOfLandmark_;
    absl::node_hash_map<int, LandmarkList, IdHash> landmarksOfKeyFrame_;
    absl::node_hash_map<LandmarkObservationKey, LandmarkObservation, LandmarkObservationKeyHash>
        landmarkObservations_;
    // Scratch, reused by the removals so they allocate nothing in steady state.
    IdSet removalSet_;
    // Filled and read by removeMapPoints, which clears it on entry, so it must not be passed to
    // that method as the ids to remove.
    IdSet affectedKeyFrames_;
    IdSet landmarksToRemove_;
    IdSet landmarksToDetach_;
    // Mutable because sortedObservingKeyFrames is const yet writes its result here and returns a
    // reference to it.
    mutable std::vector<int> scratchIds_;
};

// The std::out_of_range texts of the map's lookups.
[[noreturn]] void throwMissingMapKey();
[[noreturn]] void throwMissingIndexKey();
// Used when a map point has no descriptor record. A record that exists but is empty does not lead
// here.
[[noreturn]] void throwMissingDescriptorKey();

// The record under `key` of an ordered container; throws "invalid map<K, T> key".
template <typename Container, typename Key>
auto &storedRecord(Container &container, const Key &key) {
    // The result follows the constness of the container: a const map yields a const reference. The
    // throw helpers are [[noreturn]], so the dereference below is reached only with a valid
    // iterator.
    const auto found = container.find(key);
    if (found == container.end()) throwMissingMapKey();
    return found->second;
}

// The range over a key frame's list of observed ids (or tag and camera pairs).
template <typename Range, typename MapType, typename List>
Range keyFrameListRange(MapType *map, int keyFrameId, const List &list) {
    using Iterator = typename Range::Iterator;
    // The end position is the list's size at the time of the call, and the list is passed by
    // address. For three entries the positions run from 0 to 3. Adding or removing observations of
    // this key frame while walking the range would leave that end out of step with the list.
    return {Iterator(map, keyFrameId, &list, 0), Iterator(map, keyFrameId, &list, list.size())};
}

// The entry under `key` of an observation index; throws
// "invalid unordered_map<K, T> key".
template <typename Index, typename Key>
auto &indexEntry(Index &index, const Key &key) {
    // Uses find, not operator[], so asking for an unknown id throws and does not leave an empty
    // entry behind.
    const auto found = index.find(key);
    if (found == index.end()) throwMissingIndexKey();
    return found->second;
}

} // namespace slam

#endif
