#ifndef TERVALO_SLAM_MAP_POINTS_TRIANGULATOR_HPP
#define TERVALO_SLAM_MAP_POINTS_TRIANGULATOR_HPP

// slam::Triangulator: turns key points of a new key frame into map points,
// either within the key frame (a depth image, or the second camera of a
// stereo pair found by sparse optical flow) or between an older key frame
// and the new one seen by one camera (epipolar search, then two-view
// triangulation). Points are placed by the weighted midpoint and written
// into the map with their descriptor observations. Owned by the map-point
// creator, built with the first frame set; scratch lists are members, so it
// runs on the SLAM thread only.

#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <opencv2/core/mat.hpp>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class DepthFrame;
class FrameSet;
}

namespace slam {

struct Map;
struct Camera;
struct KeyFrame;
class CameraDescriptors;

class Triangulator {
public:
    using KeyPointMap = absl::flat_hash_map<int, int>;

    // `nextMapPointId` is the SLAM's shared counter; it and the parameters
    // outlive the triangulator.
    static std::unique_ptr<Triangulator> create(const tracker::FrameSet &first, unsigned *nextMapPointId,
                                                const odometry::Parameters &parameters);

    virtual ~Triangulator() = default;

    // Map points from key points matched between the older key frame and
    // `keyFrameId` (latest included), both seen by `camera`. `olderToNew`
    // maps older-body coordinates into the new body frame. A negative older
    // id adds no observation to an older key frame. Returns the count.
    virtual int triangulateMonocular(Map &map, const Camera &camera, float focalLength, int olderKeyFrameId,
                                     int keyFrameId, const CameraDescriptors &olderDescriptors,
                                     const CameraDescriptors &descriptors, const util::SE3 &olderToNew) = 0;

    // Map points from the depth image `depth` (z-depth, converted to the
    // distance along the ray) or, when it is null, from the stereo pair of
    // the key frame's frame set.
    // `remaining` receives the key points that were no candidates;
    // `newMapPointIds` the created ids in creation order and
    // `keyPointToMapPoint` the id created from each key point. Returns the
    // count.
    virtual int triangulateStereoOrDepth(Map &map, const tracker::FrameSet &frameSet, const Camera &camera,
                                         const Camera &secondCamera, float focalLength,
                                         const CameraDescriptors &descriptors, CameraDescriptors &remaining,
                                         std::vector<int> &newMapPointIds, KeyPointMap &keyPointToMapPoint,
                                         KeyFrame &keyFrame, const tracker::DepthFrame *depth) = 0;

    // A copy of the image (no drawing).
    virtual cv::Mat debugImage(const cv::Mat &image) { return image.clone(); }
};

} // namespace slam

#endif
