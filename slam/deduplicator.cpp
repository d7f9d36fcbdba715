#include "slam/deduplicator.hpp"

#include <absl/container/flat_hash_map.h>
#include <opencv2/core/types.hpp>

#include "slam/map/map.hpp"

namespace slam {
namespace {

class DeduplicatorImpl : public Deduplicator {
public:
    void mergeMapPoints(Map &map, const std::vector<cv::DMatch> &pairs) override {
        droppedMapPoints.clear();
        for (const cv::DMatch &pair : pairs) {
            const int keep = pair.queryIdx;
            const int drop = pair.trainIdx;
            // Merging a point into itself would remove the point to keep.
            if (keep == drop) continue;
            droppedMapPoints[drop] = map.mapPoint(keep).id;
            for (const int keyFrameId : map.observingKeyFrames(drop)) {
                if (map.hasObservation(keyFrameId, keep)) continue;
                MapPointObservation &dropped = map.observation(keyFrameId, drop);
                dropped.mapPointId = keep;
                // Node-based records: `dropped` stays valid while the new one is added.
                map.addObservation(keyFrameId, keep) = dropped;
            }
        }
        for (const auto &[drop, keep] : droppedMapPoints) map.removeMapPoint(drop);
    }

private:
    // Dropped map point to the one that replaced it; kept as storage.
    absl::flat_hash_map<int, int> droppedMapPoints;
};

} // namespace

std::unique_ptr<Deduplicator> Deduplicator::create(const odometry::ParametersSlam &) {
    return std::make_unique<DeduplicatorImpl>();
}

} // namespace slam
