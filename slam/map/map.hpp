#ifndef TERVALO_SLAM_MAP_MAP_HPP
#define TERVALO_SLAM_MAP_MAP_HPP

// slam::Map: the one store of the SLAM state. Key frames (with the newest one
// held apart while SLAM decides whether it stays), their odometry links and
// loop closures; map points with a two-way index of observations and their
// descriptor observations; cameras; AprilTag landmarks and their
// observations; per-key-frame side records; the marginalisation prior.
//
// Ids are chosen by the callers. Lookups that require presence throw
// std::out_of_range ("invalid map<K, T> key" for the ordered containers,
// "invalid unordered_map<K, T> key" for the observation indexes,
// "absl::container_internal::raw_hash_map<>::at" for descriptor records);
// find-style operations return null instead. Removing the last observer of a
// map point or landmark removes it.
//
// Records live in node-based containers: references stay valid until the
// record is removed or the map cleared, except the constraint lists, which
// move when a list grows or the list container rehashes.
//
// The owner (the SLAM base, a back-end channel or an optimiser's working
// map) holds it through std::unique_ptr from create(). Not thread-safe: even
// read-only operations use scratch members, so one thread uses a map at a
// time; maps handed between threads are handed over whole.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/camera.hpp"
#include "slam/map/key_frame.hpp"
#include "slam/map/key_frame_link.hpp"
#include "slam/map/key_frame_side_records.hpp"
#include "slam/map/landmark.hpp"
#include "slam/map/loop_closure.hpp"
#include "slam/map/map_point.hpp"
#include "slam/map/map_ranges.hpp"
#include "slam/map/marginalization_prior.hpp"
#include "slam/map/variable_id.hpp"
#include "slam/map/vio_constraint.hpp"
#include "tracker/descriptors/map_descriptor_queries.hpp"

namespace slam {

class FrameDescriptors;

struct Map;

namespace map_detail {
struct ObservationLookup {
    template <typename M>
    auto &operator()(M &map, int keyFrameId, int mapPointId) const {
        return map.observation(keyFrameId, mapPointId);
    }
};
struct LandmarkObservationLookup {
    template <typename M>
    auto &operator()(M &map, int keyFrameId, const std::pair<int, int> &tagAndCamera) const {
        return map.landmarkObservation(keyFrameId, tagAndCamera.first, tagAndCamera.second);
    }
};
} // namespace map_detail

struct Map : MapDescriptorQueries {
    using KeyFrameMap = std::map<int, KeyFrame>;
    using CameraMap = std::map<int, Camera>;
    using MapPointMap = std::map<int, MapPoint>;
    using LandmarkMap = std::map<int, Landmark>;
    using LinkKey = std::pair<int, int>;
    using LinkMap = std::map<LinkKey, KeyFrameLink>;
    using LoopClosureMap = std::map<int, LoopClosure>;
    using IdSet = absl::flat_hash_set<int>;
    // (tag id, camera index).
    using LandmarkEntry = std::pair<int, int>;

    template <typename Container>
    using Range = IteratorRange<typename Container::iterator>;
    template <typename Container>
    using ConstRange = IteratorRange<typename Container::const_iterator>;
    template <typename Container>
    using ReverseRange = IteratorRange<typename Container::reverse_iterator>;
    template <typename Container>
    using ConstReverseRange = IteratorRange<typename Container::const_reverse_iterator>;

    using ObservationRange = IteratorRange<
        KeyFrameListIterator<Map, int, MapPointObservation, map_detail::ObservationLookup>>;
    using ConstObservationRange = IteratorRange<KeyFrameListIterator<
        const Map, int, const MapPointObservation, map_detail::ObservationLookup>>;
    using LandmarkObservationRange =
        IteratorRange<KeyFrameListIterator<Map, LandmarkEntry, LandmarkObservation,
                                           map_detail::LandmarkObservationLookup>>;
    using ConstLandmarkObservationRange =
        IteratorRange<KeyFrameListIterator<const Map, LandmarkEntry, const LandmarkObservation,
                                           map_detail::LandmarkObservationLookup>>;
    using VioConstraintRange = IteratorRange<std::vector<VioConstraint>::const_iterator>;

    // An empty map.
    static std::unique_ptr<Map> create();

    ~Map() override = default;

    // Empties the map. Kept: the descriptor size, the marginalisation prior's
    // arrays (its variable list is emptied) and the latest key frame record's
    // contents (absent all the same).
    virtual void clear() = 0;

    // --- Key frames.
    // The newest key frame, held apart from the key-frame map; null when absent.
    virtual KeyFrame *latestKeyFrame() = 0;
    virtual const KeyFrame *latestKeyFrame() const = 0;
    // Makes the latest key frame present as a fresh record with empty
    // observation lists. A previous latest key frame is overwritten as it is.
    virtual KeyFrame *createLatestKeyFrame(int id) = 0;
    // Drops the latest key frame, its observations (map points left without
    // observers go too), the link from its previous key frame and its side records.
    virtual void removeLatestKeyFrame() = 0;
    // Moves the latest key frame into the key-frame map under its id.
    virtual KeyFrame &commitLatestKeyFrame() = 0;
    // With includeLatest, the latest key frame when its id matches; else the
    // stored key frame. Throws "invalid map<K, T> key".
    virtual KeyFrame &keyFrame(int id, bool includeLatest) = 0;
    virtual const KeyFrame &keyFrame(int id, bool includeLatest) const = 0;
    virtual KeyFrame *findKeyFrame(int id, bool includeLatest) = 0;
    virtual const KeyFrame *findKeyFrame(int id, bool includeLatest) const = 0;
    // Removes a key frame with its observations, links to its neighbours on
    // the chain (its successor is relinked to its predecessor), loop closures
    // and side records. A key frame with links on both sides fails an
    // internal check, with the map unchanged (mergeLinksAndRemoveKeyFrame
    // removes such key frames).
    virtual void removeKeyFrame(int id, bool includeLatest) = 0;
    // Stored key frames; the latest one is not counted.
    virtual std::size_t keyFrameCount() const = 0;
    // Creates the key frame (or resets one of that id) with empty observation
    // lists; for ids new to the map.
    virtual KeyFrame &addKeyFrame(int id) = 0;
    // Points the previous key frame of `id` (latest included) at the stored
    // key frame previousId, which must exist.
    virtual void setPreviousKeyFrame(int id, int previousId) = 0;
    // Stored key frames in ascending id order.
    virtual Range<KeyFrameMap> keyFrames() = 0;
    virtual ConstRange<KeyFrameMap> keyFrames() const = 0;
    virtual ReverseRange<KeyFrameMap> keyFramesNewestFirst() = 0;
    virtual ConstReverseRange<KeyFrameMap> keyFramesNewestFirst() const = 0;

    // --- Cameras.
    // Creates the camera (without a model) when missing and writes its id.
    virtual Camera &addCamera(int id) = 0;
    virtual bool hasCamera(int id) const = 0;
    virtual Camera &camera(int id) = 0;
    virtual const Camera &camera(int id) const = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual ConstRange<CameraMap> cameras() const = 0;
    virtual void clearCameras() = 0;

    // --- Map points and observations.
    virtual bool hasMapPoint(int id) const = 0;
    virtual MapPoint &mapPoint(int id) = 0;
    virtual const MapPoint &mapPoint(int id) const = 0;
    virtual void removeMapPoint(int id) = 0;
    virtual Range<MapPointMap> mapPoints() = 0;
    virtual ConstRange<MapPointMap> mapPoints() const = 0;
    virtual std::size_t mapPointCount() const = 0;
    // Removes the map points with their observations and descriptor records.
    virtual void removeMapPoints(const IdSet &ids) = 0;
    // Creates the map point (or reuses it) with an empty observer set and an
    // empty descriptor record; the caller writes the position.
    virtual MapPoint &addMapPoint(int id) = 0;
    // The key frame's observations in the order of its map-point list; throws
    // "invalid unordered_map<K, T> key" when the key frame has no list.
    virtual ObservationRange keyFrameObservations(int keyFrameId) = 0;
    virtual ConstObservationRange keyFrameObservations(int keyFrameId) const = 0;
    // Removes every observation of the key frame; map points left without
    // observers are removed. The key frame keeps an empty list.
    virtual void removeKeyFrameObservations(int keyFrameId) = 0;
    virtual std::size_t mapPointObservationCount(int mapPointId) const = 0;
    // Ascending; the buffer is the map's and the next call overwrites it.
    virtual const std::vector<int> &sortedObservingKeyFrames(int mapPointId) const = 0;
    virtual const IdSet &observingKeyFrames(int mapPointId) const = 0;
    const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const override = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation &observation(int keyFrameId, int mapPointId) = 0;
    virtual const MapPointObservation &observation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation *findObservation(int keyFrameId, int mapPointId) = 0;
    virtual const MapPointObservation *findObservation(int keyFrameId, int mapPointId) const = 0;
    // Creates the observation, or resets the measurements of an existing one
    // (its depth and flag stay), and indexes it both ways. The map point is
    // appended to the key frame's list every time.
    virtual MapPointObservation &addObservation(int keyFrameId, int mapPointId) = 0;
    // Removes one observation (every entry of the map point in the key
    // frame's list); a map point left without observers is removed.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;

    // --- Descriptor observations of map points.
    bool hasMapPointDescriptors(int mapPointId) const override = 0;
    DescriptorObservationRange mapPointDescriptors(int mapPointId) const override = 0;
    virtual void resetMapPointDescriptors(int mapPointId) = 0;
    // Appends one descriptor observation; the map's descriptor size becomes
    // `length` (one length per map).
    virtual void addMapPointDescriptor(int mapPointId, const DescriptorObservationKey &key,
                                       const std::uint8_t *bytes, std::size_t length) = 0;
    virtual void addMapPointDescriptorObservation(int mapPointId,
                                                  const DescriptorObservation &observation,
                                                  std::size_t length) = 0;
    // Copies the map point's descriptor record and the descriptor size into `target`.
    virtual void copyMapPointDescriptors(int mapPointId, Map &target) const = 0;

    // --- AprilTag landmarks.
    virtual bool hasLandmark(int tagId) const = 0;
    // The caller checks hasLandmark first.
    virtual Landmark &landmark(int tagId) = 0;
    virtual const Landmark &landmark(int tagId) const = 0;
    // Creates the landmark when missing, writes its id, gives it no observers.
    virtual Landmark &addLandmark(int tagId) = 0;
    // Removes the landmark and the key frames' references to it.
    virtual void removeLandmark(int tagId) = 0;
    virtual Range<LandmarkMap> landmarks() = 0;
    virtual ConstRange<LandmarkMap> landmarks() const = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual LandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) = 0;
    virtual ConstLandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) const = 0;
    // Key frames observing the landmark.
    virtual std::size_t landmarkObservationCount(int tagId) const = 0;
    virtual bool hasLandmarkObservation(int keyFrameId, int tagId, int cameraIndex) const = 0;
    virtual LandmarkObservation &landmarkObservation(int keyFrameId, int tagId,
                                                     int cameraIndex) = 0;
    virtual const LandmarkObservation &landmarkObservation(int keyFrameId, int tagId,
                                                           int cameraIndex) const = 0;
    // Creates or reuses the detection record and indexes it both ways.
    virtual LandmarkObservation &addLandmarkObservation(int keyFrameId, int tagId,
                                                        int cameraIndex) = 0;
    // Drops the references between the key frame and the landmark; a
    // landmark left without observers is removed. The detection records stay
    // until their key frame is removed or the map cleared.
    virtual void removeLandmarkObservations(int keyFrameId, int tagId) = 0;

    // --- Odometry links (first id, second id).
    // Created with kind 0 when missing.
    virtual KeyFrameLink &addLink(int first, int second) = 0;
    virtual KeyFrameLink &link(int first, int second) = 0;
    virtual const KeyFrameLink &link(int first, int second) const = 0;
    virtual KeyFrameLink *findLink(int first, int second) = 0;
    virtual const KeyFrameLink *findLink(int first, int second) const = 0;
    virtual bool hasLink(int first, int second) const = 0;
    virtual void removeLink(int first, int second) = 0;
    // Ascending by first, then second.
    virtual ConstRange<LinkMap> links() const = 0;

    // --- Loop closures, stored under the first key frame only.
    // The record (created when missing) with both ids written.
    virtual LoopClosure &addLoopClosure(int keyFrameId, int otherKeyFrameId) = 0;
    virtual bool hasLoopClosure(int keyFrameId, int otherKeyFrameId) const = 0;
    // The record, created when missing; the ids are not written.
    virtual LoopClosure &loopClosure(int keyFrameId, int otherKeyFrameId) = 0;
    // Ascending other id; empty when the key frame has none.
    virtual Range<LoopClosureMap> loopClosures(int keyFrameId) = 0;
    virtual ConstRange<LoopClosureMap> loopClosures(int keyFrameId) const = 0;

    // --- Constraint lists.
    // Empty when the key frame has none.
    virtual VioConstraintRange vioConstraints(int keyFrameId) const = 0;
    // Appends a record with its kind unset; valid until the list grows again.
    virtual VioConstraint &addVioConstraint(int keyFrameId) = 0;
    virtual void removeVioConstraints(int keyFrameId) = 0;
    // The first record of that kind, or null.
    virtual VioConstraint *findVioConstraint(int keyFrameId, int kind) = 0;
    virtual const VioConstraint *findVioConstraint(int keyFrameId, int kind) const = 0;
    // The other records keep their order.
    virtual void removeVioConstraintsOfKind(int keyFrameId, int kind) = 0;

    // --- Frame descriptors, motion records.
    virtual bool hasKeyFrameDescriptors(int keyFrameId) const = 0;
    virtual FrameDescriptors &keyFrameDescriptors(int keyFrameId) = 0;
    virtual const FrameDescriptors &keyFrameDescriptors(int keyFrameId) const = 0;
    // Created empty when missing.
    virtual FrameDescriptors &createKeyFrameDescriptors(int keyFrameId) = 0;
    // The number of records erased (0 or 1).
    virtual std::size_t removeKeyFrameDescriptors(int keyFrameId) = 0;
    virtual bool hasKeyFrameMotion(int keyFrameId) const = 0;
    virtual KeyFrameMotion &keyFrameMotion(int keyFrameId) = 0;
    virtual const KeyFrameMotion &keyFrameMotion(int keyFrameId) const = 0;
    // Created zero when missing.
    virtual KeyFrameMotion &createKeyFrameMotion(int keyFrameId) = 0;

    // --- Map-wide state.
    // Whether a map-point position, a stored key frame's pose or the latest
    // key frame's pose holds a NaN (infinities pass).
    virtual bool hasNaN() const = 0;
    std::size_t descriptorSize() const override = 0;

    // --- Inertial states and the marginalisation prior (AFT back end).
    virtual KeyFrameImuState &createKeyFrameImuState(int keyFrameId) = 0;
    virtual bool hasKeyFrameImuState(int keyFrameId) const = 0;
    virtual KeyFrameImuState &keyFrameImuState(int keyFrameId) = 0;
    virtual const KeyFrameImuState &keyFrameImuState(int keyFrameId) const = 0;
    virtual std::size_t keyFrameImuStateCount() const = 0;
    virtual const MarginalizationPrior &marginalizationPrior() const = 0;
    virtual const std::vector<VariableId> &marginalizationPriorVariables() const = 0;
    virtual void setMarginalizationPrior(const MarginalizationPrior &prior,
                                         const std::vector<VariableId> &variables) = 0;
    // Empties the variable list; the prior's arrays stay.
    virtual void clearMarginalizationPrior() = 0;
    virtual bool isCalibrationOptimized() const = 0;
    virtual void setCalibrationOptimized(bool value) = 0;
    virtual bool hasMarginalizationPrior() const = 0;
    // 0 until the map is aligned to absolute poses, then 1; clear() resets it.
    virtual int alignmentState() const = 0;
    virtual void setAlignmentState(int state) = 0;
};

// Replaces the links (first, middle) and (middle, last) by one relative-pose
// link (first, last), the poses composed and the weights summed, and removes
// key frame middle. Throws std::out_of_range when either link is missing.
void mergeLinksAndRemoveKeyFrame(int first, int middle, int last, Map &map);

// Cameras closer than this (metres) form no stereo pair: one camera, or a
// depth camera aligned with its image camera.
constexpr double MIN_STEREO_BASELINE = 1e-3;
// The distance (metres) between the map's first two cameras; 0 with fewer.
double firstCamerasBaseline(const Map &map);

} // namespace slam

#endif
