#ifndef TERVALO_SLAM_MAP_POINTS_MONO_EPIPOLAR_SEARCH_HPP
#define TERVALO_SLAM_MAP_POINTS_MONO_EPIPOLAR_SEARCH_HPP

// slam::MonoEpiploarReprojectionErrorSearch: pairs the key points of two key
// frames seen by one camera. Every key point of the older key frame becomes
// five hypothesis map points along its ray (evenly spaced in inverse depth
// between the minimum and maximum triangulation distance) in a private map;
// the new key frame's key points are then matched against the hypotheses by
// reprojection within a 10-degree cone. Owned by the triangulator; its
// private map and lists are reused across calls, so one thread uses it.

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct Camera;
class CameraDescriptors;

class MonoEpiploarReprojectionErrorSearch {
public:
    // The parameters must outlive the search.
    static std::unique_ptr<MonoEpiploarReprojectionErrorSearch> create(const odometry::Parameters &parameters);

    virtual ~MonoEpiploarReprojectionErrorSearch() = default;

    // Matches of the new store's key points (queryIdx) with the older store's
    // (trainIdx), ascending distance, each pair at most once. `keyFrameId`
    // names the new key frame in `map` (the latest one included);
    // `olderToNew` maps older-body coordinates into the new body frame. The
    // reference is valid until the next call.
    virtual const std::vector<cv::DMatch> &computeMatches(const Map &map, int keyFrameId,
                                                          const CameraDescriptors &older,
                                                          const CameraDescriptors &current, const Camera &camera,
                                                          float focalLength, const util::SE3 &olderToNew) = 0;
};

} // namespace slam

#endif
