#ifndef TERVALO_SLAM_OPTIMIZATION_POSE_OPTIMIZER_HPP
#define TERVALO_SLAM_OPTIMIZATION_POSE_OPTIMIZER_HPP

// slam::PoseOptimizer: refines the pose of one new key frame against the map
// before it joins: the key frame, its predecessor (fixed) and its
// well-observed map points (fixed) are copied into a private working map and
// the key frame's pose is optimised there; observations judged outliers are
// removed from the real map, and the pose is written back only when enough
// inliers remain. A key frame with an absolute pose sample instead optimises
// every key-frame pose of the map against constraints and priors.
//
// The synchronous SLAM owns one and calls it on its worker thread; the
// parameters given to create() outlive it.

#include <memory>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct KeyFrame;

class PoseOptimizer {
public:
    static std::unique_ptr<PoseOptimizer> create(const odometry::Parameters &parameters);

    virtual ~PoseOptimizer() = default;

    // True when the key frame's pose (or, with an absolute sample, the map's
    // key-frame poses) was updated. Outlier observations found on the way
    // stay removed even when it returns false.
    virtual bool optimize(Map &map, KeyFrame &keyFrame, bool skipMapPoints) = 0;
    // Returns `image` (sharing its pixels); no debug drawing in this build.
    virtual cv::Mat debugImage(const void *unused, const cv::Mat &image) const = 0;
    // Always false.
    virtual bool hasDebugData() const = 0;
    // Whether the last run that judged outliers found one for the map point.
    virtual bool isOutlier(int mapPointId) const = 0;
};

} // namespace slam

#endif
