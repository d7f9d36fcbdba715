#ifndef TERVALO_SLAM_MAP_SEARCH_HPP
#define TERVALO_SLAM_MAP_SEARCH_HPP

// slam::MapSearch: the neighbourhood queries of the SLAM map: key frames that
// share map points with a key frame (covisibility), the map points those key
// frames see (the local map), the key frames that follow one, the key frame
// whose point cloud lies nearest, and a check of the map's invariants. It
// keeps only scratch containers, so every owner creates its own instance with
// create() and uses it on the map's thread, one call at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace slam {

struct Map;
struct KeyFrame;

class MapSearch {
public:
    static std::unique_ptr<MapSearch> create();

    virtual ~MapSearch() = default;

    // Calls `callback` with every other key frame that shares at least
    // `minShared` map points with `keyFrame`, in ascending id.
    virtual void findNeighborKeyFrames(const Map &map, const KeyFrame &keyFrame,
                                       const std::function<void(int)> &callback,
                                       int minShared) = 0;
    // Calls `callback` once with every map point of the stored neighbours
    // (findNeighborKeyFrames order, then list order); the key frame's own
    // map points too only with `includeOwn`.
    virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
                                             const std::function<void(int)> &callback,
                                             bool includeOwn, int minShared) = 0;
    // Fails an internal consistency check on the first broken invariant of
    // the key-frame chain and the observation indexes.
    virtual void fullConsistencyCheck(const Map &map) = 0;
    // Up to `limit` stored key frames with larger ids, ascending.
    virtual std::vector<const KeyFrame *> followingKeyFrames(const Map &map,
                                                             const KeyFrame &keyFrame,
                                                             std::size_t limit) = 0;
    // Among `ids` (latest key frame included; an unknown id throws
    // std::out_of_range), the key frame other than `keyFrame` whose point-cloud
    // centroid lies nearest to `keyFrame`'s and closer than `radius`; the
    // first of equals. Null when none, or when `keyFrame` has no point cloud.
    virtual const KeyFrame *nearestKeyFrame(const Map &map, const std::vector<int> &ids,
                                            const KeyFrame &keyFrame, float radius) = 0;
};

} // namespace slam

#endif
