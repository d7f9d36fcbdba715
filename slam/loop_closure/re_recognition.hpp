#ifndef TERVALO_SLAM_LOOP_CLOSURE_RE_RECOGNITION_HPP
#define TERVALO_SLAM_LOOP_CLOSURE_RE_RECOGNITION_HPP

// slam::ReRecognition: decides whether a new key frame sees a known place
// outside its local map. Candidate map points from key frames outside the
// local map (and far enough in time) are matched to the key frame's own map
// points, under the key frame's pose (reprojection) or by descriptors; the
// matches are checked by the loop-closure RANSAC, extended by a reprojection
// search under the RANSAC pose, and the map points vote for the key frame
// that was re-recognised. Owned by the SLAM (and the localiser); scratch
// sets are members, so one thread uses it.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct KeyFrame;
struct Camera;
class DebugPublisher;

class ReRecognition {
public:
    // Why the last call found nothing.
    enum Status : int {
        NONE = 0,
        NO_CANDIDATES = 1,
        TOO_FEW_DESCRIPTOR_INLIERS = 2,
        TOO_FEW_REPROJECTION_MATCHES = 3,
        POSE_RANSAC_FAILED = 4,
        TOO_FEW_VOTES = 5,
    };

    struct Stats {
        std::uint64_t keyFrameMapPoints = 0;
        std::uint64_t candidates = 0;
        std::uint64_t descriptorMatches = 0;
        std::uint64_t descriptorInliers = 0;
        std::uint64_t reprojectionMatches = 0;
        std::uint64_t bestVotes = 0;
        std::uint64_t poseInliers = 0;
        double bestKeyFrameDistance = 0.0;
    };

    struct Result {
        // The re-recognised key frame; null when none.
        const KeyFrame *keyFrame = nullptr;
        // queryIdx: a map point the key frame observes; trainIdx: its match elsewhere.
        std::vector<cv::DMatch> matches;
        LoopClosureRansac::Result ransacResult;
        LoopClosureRansac::Result workingRansacResult;
        // Found by the search under the key frame's own pose.
        bool foundWithPrior = false;
        // The key frame's pose (body to map) as re-recognised.
        util::SE3 pose;
        Status status = NONE;
        Stats stats;
    };

    // The parameters outlive the object; the publisher may be null.
    static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters,
                                                 DebugPublisher *debugPublisher);

    virtual ~ReRecognition() = default;

    // Matches against map points of key frames outside the key frame's local
    // map (those sharing 50 map points) that are at least
    // proximityDetectionIntervalSeconds away in time. A local key frame that
    // no key frame of that interval before this one saw is a revisit (the
    // place was left and is seen again, e.g. after a lap): it counts as
    // outside, and the key frame's own points that it observes (matched on
    // the way back by the key frame creator) are matches as they are.
    virtual void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                               bool tryPrior, bool tryDescriptors, Result &result) = 0;
    // Matches against every map point with descriptors, by descriptors only.
    virtual void matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                   Result &result) = 0;
    virtual bool reservedQuery(int a, int b, int c) = 0;
    virtual cv::Mat debugImage(const cv::Mat &image) { return image.clone(); }
};

} // namespace slam

#endif
