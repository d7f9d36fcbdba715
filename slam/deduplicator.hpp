#ifndef TERVALO_SLAM_DEDUPLICATOR_HPP
#define TERVALO_SLAM_DEDUPLICATOR_HPP

// slam::Deduplicator: merges pairs of map points that stand for one physical
// point. For each pair the observations of the point to drop move onto the
// point to keep; the dropped points are removed at the end. Each owner
// (relocalisation, loop closure, the descriptor-tracker map points, the AFT
// back end) creates its own instance and calls it on the map's thread.

#include <memory>
#include <vector>

namespace cv {
class DMatch;
}
namespace odometry {
struct ParametersSlam;
}

namespace slam {

struct Map;

class Deduplicator {
public:
    // No setting is read.
    static std::unique_ptr<Deduplicator> create(const odometry::ParametersSlam &parameters);

    virtual ~Deduplicator() = default;

    // Each pair: queryIdx the map point to keep, trainIdx the one to drop. A
    // key frame that observes only the dropped point gets a copy of that
    // observation for the kept point; one that observes both keeps its
    // observation of the kept point. Dropped points are removed after all
    // pairs were applied, so a later pair may still read one. A pair that
    // names one point twice is skipped. An unknown kept point throws
    // std::out_of_range; pairs applied before stay applied and nothing is
    // removed.
    virtual void mergeMapPoints(Map &map, const std::vector<cv::DMatch> &pairs) = 0;
};

} // namespace slam

#endif
