#ifndef TERVALO_ODOMETRY_POINT_CLOUD_HANDLER_HPP
#define TERVALO_ODOMETRY_POINT_CLOUD_HANDLER_HPP

// odometry::PointCloudHandler produces the point data the odometry attaches
// to frames: point features of tracked features with known 3-D positions,
// depths of tracked features from a depth image, coloured point clouds of
// depth frames and motion-compensated lidar clouds. Every cloud built here is
// also shown to a connected debug publisher. Each back end owns one handler;
// its scratch members make it usable from the odometry thread only. The same
// file has two free helpers: projecting points into every camera of a frame
// set and reading one pixel's colour.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/output.hpp"

namespace tracker {
class DepthFrame;
class Frame;
class FrameSet;
struct Feature;
}

namespace util {
class Bitmap;
struct LidarSample;
struct PointCloud;
}

namespace odometry {

class DebugPublisher;
class EKFVioAdapter;
class VioAdapter;
struct Parameters;

class PointCloudHandler {
public:
    // Throws what checkLidarParameters throws. The parameters must outlive the handler.
    static std::unique_ptr<PointCloudHandler> create(const Parameters &parameters);

    virtual ~PointCloudHandler();

    // The lidar scan of the queue at `time` (negative: the newest) into
    // `cloud`, motion-compensated into the frame of `target`; see
    // odometry::processLidar.
    virtual void processLidar(const VioAdapter &trail,
                              std::vector<std::shared_ptr<util::LidarSample>> &queue,
                              util::PointCloud &cloud, int frameIndex, double time,
                              const Eigen::Matrix4d &target) = 0;
    // With depth-frame point clouds on: colours the cloud of the frame set's
    // depth frame from the colour image. `frames` is the frame set's VIO frame list.
    virtual void colorDepthCloud(const tracker::FrameSet &frameSet,
                                 const std::vector<const tracker::Frame *> &frames) = 0;
    // The depth frame of the frame set's first VIO frame (a stereo depth
    // frame is computed for a rectified pair); null when there is none.
    virtual std::shared_ptr<tracker::DepthFrame> createDepthFrame(
        const tracker::FrameSet &frameSet) = 0;
    // Replaces `out` by one point feature (status 1) per tracked feature of a
    // present frame whose track has a 3-D point in front of that camera.
    virtual void buildFeaturePointCloud(EKFVioAdapter &vio,
                                        const std::vector<const tracker::Frame *> &frames,
                                        const std::vector<tracker::Feature> &features,
                                        const tracker::FrameSet &frameSet,
                                        std::vector<PointFeature> &out) = 0;
    // Depths of the camera-0 features from the frame set's depth image, when
    // the feature depths from depth images are enabled and the list holds at
    // least two frames.
    virtual void attachFeatureDepths(const tracker::FrameSet &frameSet,
                                     const std::vector<const tracker::Frame *> &frames,
                                     std::vector<tracker::Feature> &features) = 0;
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// One pixel list per frame (empty for a null frame), each with one entry per
// point: its pixel in that camera at the current pose, (-1, -1) when it
// does not project.
void projectPointsIntoFrames(EKFVioAdapter &vio, const std::vector<const tracker::Frame *> &frames,
                             const std::vector<Eigen::Vector3d> &points,
                             std::vector<std::vector<Eigen::Vector2f>> &out);

struct SampledColor {
    // In the image's byte order (first and third exchanged on request).
    std::array<std::uint8_t, 3> bytes{0, 0, 0};
    // 0 outside the image.
    int channels = 0;
};

// The colour of an 8-bit image at a pixel. Throws std::runtime_error
// "Tervalo error: invalid number of channels" for 2 or more than 4 channels.
SampledColor sampleImageColor(const util::Bitmap &image, int x, int y, bool swap);

} // namespace odometry

#endif
