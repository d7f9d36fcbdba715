/*
 * Thins a map in two stages that share one scratch set of ids, cleared at the start of each.
 * Points without descriptors are judged by cullKeyFrame; those with descriptors wait for cullMap,
 * which looks at a key frame further back and also limits the number of key frames. The parameters
 * are held by reference and must outlive the object.
 */
#include "slam/map_culling.hpp"

#include "config/parameters.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

class MapCullingImpl : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::ParametersSlam &parameters) : parameters(parameters) {}

    void cullKeyFrame(Map &map, const KeyFrame &keyFrame) override {
        ids.clear();
        for (int mapPointId : map.keyFrameMapPointIds(keyFrame.id)) {
            if (map.mapPointObservationCount(mapPointId) > 1 || map.hasMapPointDescriptors(mapPointId)) continue;
            ids.insert(mapPointId);
        }
        if (!ids.empty()) map.removeMapPoints(ids);
        if (map.hasKeyFrameDescriptors(keyFrame.id)) map.removeKeyFrameDescriptors(keyFrame.id);
    }

    bool cullMap(Map &map) override {
        const int delay = parameters.mapCullingDelay;
        const KeyFrame *older = nullptr;
        int position = 0;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            // With a delay of 2 the third newest is picked. A map with too few key frames returns
            // below, before the limit is checked.
            if (position++ == delay) {
                older = &entry.second;
                break;
            }
        }
        if (!older) return false;

        ids.clear();
        // A negative setting becomes 0, which removes no points, instead of wrapping to a huge
        // minimum.
        const std::size_t minObservations =
            parameters.mapCullingMinObservations > 0 ? std::size_t(parameters.mapCullingMinObservations) : 0;
        for (int mapPointId : map.keyFrameMapPointIds(older->id)) {
            if (map.mapPointObservationCount(mapPointId) < minObservations && map.hasMapPointDescriptors(mapPointId)) {
                ids.insert(mapPointId);
            }
        }
        if (!ids.empty()) map.removeMapPoints(ids);

        const std::size_t maximum = parameters.slamMaxKeyFrames;
        if (maximum != 0 && map.keyFrameCount() > maximum) {
            // One key frame goes per call, so a larger excess takes several calls.
            map.removeKeyFrame(map.keyFrames().begin()->first, false);
            return true;
        }
        return false;
    }

private:
    const odometry::ParametersSlam &parameters;
    Map::IdSet ids;
};

} // namespace

std::unique_ptr<MapCulling> MapCulling::create(const odometry::ParametersSlam &parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

} // namespace slam
