#ifndef TERVALO_SLAM_DEBUG_PUBLISHER_HPP
#define TERVALO_SLAM_DEBUG_PUBLISHER_HPP

// slam::DebugPublisher: a debug visualisation sink that SLAM only calls. A
// debug tool hands one in through the odometry's debug hook; normally there is
// none, components hold a null pointer and nothing below runs. After every
// step the synchronous SLAM describes its map between beginMap and endMap;
// during the step it publishes images on the channels the sink wants.
// Every operation does nothing unless a sink overrides it. Called on the SLAM
// thread only; a sink must not call back into SLAM.

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace cv {
class Mat;
}
namespace tracker {
class Frame;
}
namespace util {
struct PointCloud;
}

namespace slam {

struct Map;

class DebugPublisher {
public:
    // What the last loop-closure attempt did.
    struct CurrentLoopClosureStats {
        bool attempted = false;
        std::int64_t chainLength = 0;
        bool solveFailed = false;
        bool odometryCheckFailed = false;
        // Largest change of a key frame's down direction, degrees.
        double maxTiltChangeDegrees = 0.0;
    };

    // Key-frame flags: part of the last bundle adjustment, held fixed there,
    // the latest (uncommitted) key frame, a pseudo key frame of the odometry
    // pose, the adjustment's anchor.
    static constexpr int KEY_FRAME_OPTIMIZED = 0;
    static constexpr int KEY_FRAME_FIXED = 1;
    static constexpr int KEY_FRAME_LATEST = 2;
    static constexpr int KEY_FRAME_VIO_POSE = 4;
    static constexpr int KEY_FRAME_ANCHOR = 10;
    // Map-point flags.
    static constexpr int MAP_POINT_SINGLE_VIEW = 0;
    static constexpr int MAP_POINT_OPTIMIZED = 1;
    static constexpr int MAP_POINT_FIXED = 2;
    static constexpr int MAP_POINT_DESCRIBED = 3;
    static constexpr int MAP_POINT_IN_NEW_KEY_FRAME = 4;
    static constexpr int MAP_POINT_SECOND_NEIGHBOR = 5;
    // Edge kinds.
    static constexpr int EDGE_PREDECESSOR = 0;
    static constexpr int EDGE_NEIGHBOR = 1;

    using Flags = std::bitset<11>;

    // Channels of `publish`, each an image of the new key frame's first
    // camera, built only when the sink wants the channel: after a
    // re-recognition match, after local-map tracking (the pose optimiser's
    // view), after single-shot localisation, and for a key frame with a
    // motion record.
    static constexpr int CHANNEL_RE_RECOGNITION = 4;
    static constexpr int CHANNEL_POSE_OPTIMIZATION = 5;
    static constexpr int CHANNEL_LOCALIZATION = 6;
    static constexpr int CHANNEL_KEY_FRAME_MOTION = 8;

    virtual ~DebugPublisher() = default;

    virtual bool wants(int /*channel*/) { return false; }
    virtual void publish(int /*channel*/, const cv::Mat & /*image*/) {}
    virtual void beginMap() {}
    virtual void publishMapPoint(int /*id*/, const Eigen::Vector3d & /*position*/, Flags /*flags*/) {}
    virtual void publishKeyFrame(int /*id*/, double /*time*/, const Eigen::Matrix4d & /*pose*/, Flags /*flags*/) {}
    virtual void publishKeyFrameEdge(int /*a*/, int /*b*/, int /*kind*/) {}
    virtual void publishKeyFramePointCloud(int /*id*/, std::shared_ptr<util::PointCloud> /*cloud*/) {}
    virtual void publishLoopClosure(const Eigen::Vector3d & /*a*/, const Eigen::Vector3d & /*b*/,
                                    double /*score*/) {}
    // Absolute-pose sample position and uncertainty with the key frame's map pose.
    virtual void publishAbsolutePose(const Eigen::Vector3d & /*position*/, bool /*hasOrientation*/,
                                     const Eigen::Matrix3d & /*positionCovariance*/,
                                     const Eigen::Matrix4d & /*keyFramePose*/) {}
    virtual void publishLandmark(const Eigen::Matrix4d & /*pose*/) {}
    virtual void publishOptimizerObservation(int /*keyFrameId*/, int /*mapPointId*/, int /*cameraId*/) {}
    virtual void publishVioFrames(const std::vector<const tracker::Frame *> & /*frames*/, int /*keyFrameId*/) {}
    virtual void publishMap(const Map & /*map*/) {}
    virtual void endMap() {}
};

} // namespace slam

#endif
