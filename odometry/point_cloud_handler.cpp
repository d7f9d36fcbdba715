/*
 * Builds and colours point clouds from lidar samples, depth images and tracked features, and hands
 * them to the debug publisher when one is set. Lidar work is forwarded to a free function, depth
 * clouds take their colours from a camera image, and feature clouds use the positions the EKF
 * adapter computes for the tracks. These paths reuse one debug cloud and scratch buffers without a
 * lock, so calls on one handler must not overlap. Two free functions complete the code: one
 * projects world points into a list of frames, the other reads the colour of a pixel for both the
 * depth and feature clouds.
 */
#include "odometry/point_cloud_handler.hpp"

#include <stdexcept>

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/sensors/lidar_point_cloud.hpp"
#include "odometry/sensors/optical_flow_predictor_callbacks.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/depth_frame_factory.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
namespace {

// Feature depths read from depth images: no settings of the record ask for
// them, so they stay off.
constexpr bool FEATURE_DEPTH_FROM_DEPTH_IMAGE = false;
constexpr bool DEPTH_IMAGE_FEATURE_DEPTHS = false;
constexpr bool RGBD_FEATURE_DEPTHS = false;

// The world-to-camera matrix of a frame at the current pose.
Eigen::Matrix4d worldToCamera(const EKFVioAdapter &vio, const tracker::Frame &frame) {
    return rigidInverse(vio.currentCameraToWorld(frame.getExtrinsics()));
}

bool projectWorldPoint(const tracker::Frame &frame, const Eigen::Matrix4d &worldToCamera,
                       const Eigen::Vector3d &point, Eigen::Vector2d &pixel) {
    if (!frame.camera) return false;
    const Eigen::Vector3d camera = (worldToCamera * point.homogeneous()).head<3>();
    return frame.camera->rayToPixel(camera, pixel);
}

void appendColor(util::ColorArray &colors, const SampledColor &color) {
    // A channel count of 0 also takes the gray branch. Callers with an image replace 0 by the
    // image's count first, so a point outside a 3-channel image still adds an RGB entry, and
    // colours stay one per point.
    if (color.channels > 1) {
        colors.addRgb(color.bytes[0], color.bytes[1], color.bytes[2]);
    } else {
        colors.addGray(color.bytes[0]);
    }
}

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters) {}

    void processLidar(const VioAdapter &trail,
                      std::vector<std::shared_ptr<util::LidarSample>> &queue,
                      util::PointCloud &cloud, int frameIndex, double time,
                      const Eigen::Matrix4d &target) override {
        // The odometry:: qualifier is needed: the bare name would find this member, which hides
        // the free function.
        odometry::processLidar(trail, queue, cloud, frameIndex, time, target, parameters,
                               lidarScratch, debugCloud, publisher);
    }

    void colorDepthCloud(const tracker::FrameSet &frameSet,
                         const std::vector<const tracker::Frame *> &frames) override {
        if (!parameters.tracker.depthFramePointClouds) return;
        const tracker::Frame *color = nullptr;
        const tracker::Frame *depth = nullptr;
        if (frameSet.hasAlignedDepthPair()) {
            std::tie(color, depth) = frameSet.getAlignedDepthPair();
        } else if (frameSet.hasUnalignedDepthPair()) {
            std::tie(color, depth) = frameSet.getUnalignedDepthPair();
        } else {
            // Without a depth pair the first frame serves as both colour and depth source; at(0)
            // throws when frames is empty.
            color = depth = frames.at(0);
        }
        std::shared_ptr<tracker::DepthFrame> depthFrame = depth ? depth->depthFrame : nullptr;
        std::shared_ptr<util::PointCloud> source =
            depthFrame && depthFrame->hasDepth() ? depthFrame->getPointCloud() : nullptr;
        debugCloud.clear();
        if (!source) {
            // With a publisher set, a frame without depth still sends a cloud, an empty one,
            // instead of nothing.
            publishCloud(frameSet.frameNumber, false);
            return;
        }
        debugCloud.points = source->points;
        debugCloud.normals = source->normals;
        debugCloud.centroid = source->centroid;
        const util::Bitmap *image = color && color->bitmap ? color->bitmap.get() : nullptr;
        for (const Eigen::Vector3f &point : debugCloud.points) {
            Eigen::Vector2d pixel;
            SampledColor sampled;
            if (image && color->camera && color->camera->rayToPixel(point.cast<double>(), pixel)) {
                sampled = sampleImageColor(*image, static_cast<int>(pixel.x()),
                                           static_cast<int>(pixel.y()), false);
                // The sample came back empty because the pixel lies outside the image; the point
                // keeps the default bytes in the image's colour format.
                if (sampled.channels == 0) sampled.channels = image->getChannels();
            } else if (image) {
                sampled.channels = image->getChannels();
            }
            appendColor(debugCloud.colors, sampled);
        }
        // The loop added one colour per point in order, so colours and points match index by index
        // when they are written back to the source cloud.
        source->colors = debugCloud.colors;
        publishCloud(frameSet.frameNumber, false);
    }

    std::shared_ptr<tracker::DepthFrame> createDepthFrame(
        const tracker::FrameSet &frameSet) override {
        frameSet.getVioFrames(scratchFrames);
        if (scratchFrames.empty() || !scratchFrames[0]) return nullptr;
        if (!depthFrameFactory) depthFrameFactory = tracker::DepthFrameFactory::create(parameters);
        std::vector<tracker::Frame *> writable;
        for (const tracker::Frame *frame : scratchFrames) {
            // The factory attaches the depth frame to the frame set's own frame.
            writable.push_back(const_cast<tracker::Frame *>(frame));
        }
        // Stereo depth needs a second frame; without one, whatever depth frame the first frame
        // already carries is returned, which may be null.
        if (writable.size() >= 2 && writable[1]) depthFrameFactory->addStereoDepth(writable);
        return scratchFrames[0]->depthFrame;
    }

    void buildFeaturePointCloud(EKFVioAdapter &vio,
                                const std::vector<const tracker::Frame *> &frames,
                                const std::vector<tracker::Feature> &features,
                                const tracker::FrameSet &frameSet,
                                std::vector<PointFeature> &out) override {
        // Comes before the first worldToCamera call, so the matrices here and in
        // publishFeatureCloud are read after the update.
        vio.updateCameraPoses(frames);
        out.clear();
        frameIndices.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const tracker::Frame *frame = frames[i];
            if (!frame || !frame->camera) continue;
            const Eigen::Matrix4d m = worldToCamera(vio, *frame);
            for (const tracker::Feature &feature : features) {
                if (feature.cameraIndex != static_cast<int>(i) || !feature.isAlive()) continue;
                const Eigen::Vector2d pixel(feature.pixel.x, feature.pixel.y);
                Eigen::Vector3d ray;
                // Only the success flag matters: the ray itself isn't used, but a pixel the camera
                // can't turn into a ray rules the feature out.
                if (!frame->camera->pixelToRay(pixel, ray)) continue;
                Eigen::Vector3d world;
                if (!vio.trackPointWithDefaults(feature.id, parameters, true, world)) continue;
                const Eigen::Vector3d camera = (m * world.homogeneous()).head<3>();
                // Written as a negation so that a NaN depth is rejected along with points on or
                // behind the camera plane.
                if (!(camera.z() > 0.0)) continue;
                PointFeature point;
                point.id = feature.id;
                point.status = 1;
                point.pixel = Eigen::Vector2f(feature.pixel.x, feature.pixel.y);
                point.position = world;
                out.push_back(point);
                // Grows in step with out, which was cleared at the same time: publishFeatureCloud
                // takes frameIndices[n] as the frame that saw point n. A push to one without the
                // other would pair points with wrong frames or read past the end.
                if (publisher) frameIndices.push_back(static_cast<int>(i));
            }
        }
        // frames[0] must be present because publishFeatureCloud dereferences it as the reference
        // view.
        if (publisher && !frames.empty() && frames[0]) publishFeatureCloud(vio, frames, out, frameSet);
    }

    void attachFeatureDepths(const tracker::FrameSet &frameSet,
                             const std::vector<const tracker::Frame *> &frames,
                             std::vector<tracker::Feature> &features) override {
        if (!FEATURE_DEPTH_FROM_DEPTH_IMAGE || frames.size() < 2) return;
        if (!DEPTH_IMAGE_FEATURE_DEPTHS && !RGBD_FEATURE_DEPTHS) return;
        createDepthFrame(frameSet);
        std::shared_ptr<tracker::DepthFrame> depthFrame;
        if (frameSet.hasAlignedDepthPair()) {
            depthFrame = frameSet.getAlignedDepthPair().second->depthFrame;
        } else if (frameSet.hasUnalignedDepthPair()) {
            depthFrame = frameSet.getUnalignedDepthPair().second->depthFrame;
        } else if (frames[0]) {
            depthFrame = frames[0]->depthFrame;
        }
        if (!depthFrame) return;
        for (tracker::Feature &feature : features) {
            if (feature.cameraIndex != 0) continue;
            Eigen::Vector3d point;
            const Eigen::Vector2f pixel(feature.pixel.x, feature.pixel.y);
            if (depthFrame->getPoint(pixel, point) > 0.0f) {
                feature.depth = static_cast<float>(point.z());
            }
        }
    }

    void setDebugPublisher(DebugPublisher *p) override { publisher = p; }

private:
    void publishCloud(int frameIndex, bool raw) {
        if (publisher) publisher->publishPointCloud(frameIndex, debugCloud, debugCloud.colors, raw);
    }

    // The collected points in the first camera's frame, coloured from the
    // camera that saw each of them.
    void publishFeatureCloud(EKFVioAdapter &vio, const std::vector<const tracker::Frame *> &frames,
                             const std::vector<PointFeature> &points,
                             const tracker::FrameSet &frameSet) {
        debugCloud.clear();
        const Eigen::Matrix4d reference = worldToCamera(vio, *frames[0]);
        for (std::size_t n = 0; n < points.size(); ++n) {
            const std::size_t i = static_cast<std::size_t>(frameIndices[n]);
            const tracker::Frame &frame = *frames[i];
            const Eigen::Vector3d &world = points[n].position;
            debugCloud.points.push_back((reference * world.homogeneous()).head<3>().cast<float>());
            // The colour copy of an undistorted frame keeps its original channel order.
            const bool swap = i < 2 && frame.colorBitmap;
            // Only the first two frames can be read from their colour copy. At index 2 or above,
            // or without a copy, the ordinary bitmap is sampled with its channels as stored.
            const util::Bitmap *image = swap ? frame.colorBitmap.get() : frame.bitmap.get();
            SampledColor color;
            Eigen::Vector2d pixel;
            if (image && projectWorldPoint(frame, worldToCamera(vio, frame), world, pixel)) {
                color = sampleImageColor(*image, static_cast<int>(pixel.x()),
                                         static_cast<int>(pixel.y()), swap);
            }
            if (color.channels == 0 && image) color.channels = image->getChannels();
            appendColor(debugCloud.colors, color);
        }
        publishCloud(frameSet.frameNumber, false);
    }

    // Held by reference, so the caller's parameters must outlive the handler.
    const Parameters &parameters;
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory;
    // Not owned. Null turns publishing off; a publisher that is set must stay alive until it is
    // replaced or the handler is no longer used.
    DebugPublisher *publisher = nullptr;
    std::vector<ProcessedLidarPoint> lidarScratch;
    util::PointCloud debugCloud;
    // Borrowed frame pointers, refilled by each createDepthFrame call and not to be used after it.
    std::vector<const tracker::Frame *> scratchFrames;
    std::vector<int> frameIndices;
};

} // namespace

PointCloudHandler::~PointCloudHandler() = default;

std::unique_ptr<PointCloudHandler> PointCloudHandler::create(const Parameters &parameters) {
    checkLidarParameters(parameters);
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

void projectPointsIntoFrames(EKFVioAdapter &vio, const std::vector<const tracker::Frame *> &frames,
                             const std::vector<Eigen::Vector3d> &points,
                             std::vector<std::vector<Eigen::Vector2f>> &out) {
    // Each list keeps the order and count of points, with (-1, -1) where a point doesn't project:
    // if the second of three fails, the list is p0, (-1, -1), p2. A null frame gets an empty list
    // instead, so callers must check for that before indexing by point.
    out.resize(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out[i].clear();
        if (!frames[i]) continue;
        const Eigen::Matrix4d m = worldToCamera(vio, *frames[i]);
        for (const Eigen::Vector3d &point : points) {
            Eigen::Vector2d pixel;
            if (projectWorldPoint(*frames[i], m, point, pixel)) {
                out[i].push_back(pixel.cast<float>());
            } else {
                out[i].emplace_back(-1.0f, -1.0f);
            }
        }
    }
}

SampledColor sampleImageColor(const util::Bitmap &image, int x, int y, bool swap) {
    SampledColor result;
    const cv::Mat &mat = image.asMat();
    // Outside the image the default result is returned, which the callers above recognise by its
    // channel count of 0. This test must precede the pixel pointer below, which is computed
    // without checks.
    if (x < 0 || y < 0 || x >= mat.cols || y >= mat.rows) return result;
    const int channels = image.getChannels();
    // The offset counts bytes, so the data must have 8 bits per channel: column 5 of a 3-channel
    // image starts at byte 15 of its row.
    const std::uint8_t *pixel = mat.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
    switch (channels) {
    // Gray fills all three bytes, so a later swap leaves it unchanged.
    case 1: result.bytes = {pixel[0], pixel[0], pixel[0]}; break;
    case 3:
    // The fourth channel is left out of the bytes, though the reported count stays 4.
    case 4: result.bytes = {pixel[0], pixel[1], pixel[2]}; break;
    default: util::throwError("invalid number of channels");
    }
    if (swap) std::swap(result.bytes[0], result.bytes[2]);
    result.channels = channels;
    return result;
}

} // namespace odometry
