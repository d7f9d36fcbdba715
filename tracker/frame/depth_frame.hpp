#ifndef TERVALO_TRACKER_DEPTH_FRAME_HPP
#define TERVALO_TRACKER_DEPTH_FRAME_HPP

// tracker::DepthFrame: depth questions about one colour image: the 3-D point
// seen at a pixel, its distance, and a point cloud of the whole view. The
// depth comes from a one-channel 16-bit depth bitmap (raw value times the
// depth scale is the z of the point in the depth camera's frame, 0 is no
// depth), either aligned with the colour image (same viewpoint, any
// resolution) or taken by a separate depth camera, or from a stereo disparity
// bitmap whose tracker::StereoDisparity (the "sampler") answers the point
// queries.
//
// Depth frames live in pools ("depth frame") and are reset for every use;
// the holder shares the depth bitmap, the sampler must outlive the frame's
// use. A depth frame is used by one thread at a time; queries never throw
// (missing depth gives -1), only setDepthBitmap refuses bitmaps that do not
// fit the frame.

#include <memory>
#include <optional>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
struct PointCloud;
}

namespace tracker {

class Camera;
class StereoDisparity;

class DepthFrame {
public:
    virtual ~DepthFrame();

    // Prepares the frame for a colour image of width x height: no depth until
    // setDepthBitmap. transform0 and transform1 are the IMU-to-camera
    // transforms of the colour and the depth camera; without transform1 the
    // two cameras share one frame.
    virtual void reset(int width, int height, double depthScale, bool aligned,
                       std::shared_ptr<const Camera> colorCamera,
                       std::shared_ptr<const Camera> depthCamera,
                       const Eigen::Matrix4d &transform0,
                       const std::optional<Eigen::Matrix4d> &transform1 = std::nullopt) = 0;
    // A 16-bit unsigned depth bitmap (of the depth camera's size when not
    // aligned), or with a sampler a disparity bitmap of the reset size (when
    // not aligned, it is the image of the depth camera, a rectified camera
    // whose rays are in the colour camera's frame, and colour pixels are
    // looked up along their rays); std::runtime_error for anything else. Null means no depth. A point
    // cloud already computed since the reset is kept.
    virtual void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap,
                                const StereoDisparity *sampler = nullptr) = 0;

    // Distance from the colour camera's centre of the point at a colour
    // pixel; negative when there is no depth.
    virtual float getDistance(const Eigen::Vector2f &pixel) const = 0;
    // The point at a colour pixel in colour-camera coordinates; returns its
    // squared norm, or -1 without depth. Unaligned depth is searched along the
    // pixel's ray; 0 means the search could not be projected into the depth
    // camera. `point` is written only for a positive result.
    virtual float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const = 0;
    // Points at every pointCloudStride-th depth pixel within the distance
    // limits, with normals facing the camera when normals are enabled.
    // Computed once per reset; the cloud object is kept across resets.
    virtual std::shared_ptr<util::PointCloud> getPointCloud() = 0;
    virtual bool hasDepth() const = 0;
    virtual std::shared_ptr<const Camera> getColorCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    // As getPoint for an integer colour pixel, in floats; -1 without depth.
    virtual float getPointAtPixel(int x, int y, Eigen::Vector3f &point) const = 0;
    // The point of a depth-bitmap pixel in colour-camera coordinates; -1 without depth.
    virtual float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const = 0;

    // An empty frame reading its settings from `parameters`, which must outlive it.
    static std::unique_ptr<DepthFrame> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
