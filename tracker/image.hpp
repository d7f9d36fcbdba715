#ifndef TERVALO_TRACKER_IMAGE_HPP
#define TERVALO_TRACKER_IMAGE_HPP

// tracker::Image: one camera's picture of one frame set as the tracker sees it:
// an 8-bit grey bitmap (converted and, when configured, undistorted or
// rectified), the depth of the scene where known, and the per-image work the
// tracker back ends ask of it (new features, tracking from another image,
// stereo depth, comparison with the previous image). tracker::CpuImage adds
// the pixels as a matrix.
//
// Images are made by the image factories (Image::Factory here; the
// pre-tracked, RGB-D and front-end factories in their own headers) on the
// frame-input thread and then used by the tracker's thread, one thread at a
// time, without locks. An image holds its bitmap, pyramid and depth frame
// through shared pointers (pooled objects go back to their pools when the last
// holder lets go) and points into its factory's shared data: the factory must
// outlive every image it made.

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tervalo/bitmap.hpp"
#include "tracker/feature.hpp"

namespace cv {
class Mat;
}

namespace odometry {
struct FrameVisualization;
struct Parameters;
}

namespace util {
class Bitmap;
struct PointCloud;
}

namespace tracker {

class Camera;
class DepthFrame;

class Image {
public:
    class Factory;
    class PreTrackedFactory;
    class RGBDFactory;
    class FrontendFactory;

    // IMU-to-camera transforms of the cameras, in camera order.
    using Transforms = std::vector<Eigen::Matrix4d>;

    // What visualize draws.
    enum VisualizationKind : int {
        VISUALIZE_NOTHING = 0,
        VISUALIZE_DETECTION = 1,
        VISUALIZE_DISPARITY = 2,
        VISUALIZE_DEPTH = 3,
    };

    virtual ~Image();

    // New points into `out`, away from the `tracked` ones by `minDistance` pixels.
    virtual void findNewFeatures(const std::vector<Feature::Point> &tracked, int minDistance,
                                 std::vector<Feature::Point> &out,
                                 odometry::FrameVisualization *visualization) = 0;
    // Finds `points` of `other` in this image: one output point and one status
    // (Feature::Status) per point. `out` holds initial guesses when
    // `useInitialGuess`; an iteration override > 0 replaces the flow's limit.
    virtual void trackFeatures(const Image &other, const std::vector<Feature::Point> &points,
                               std::vector<Feature::Point> &out, std::vector<int> &statuses,
                               bool useInitialGuess, int iterationOverride) = 0;
    // Dense depth against the other image of a rectified stereo pair (once).
    virtual void computeStereoDepth(const Image &other);
    virtual bool hasDepth() const;
    virtual std::shared_ptr<util::PointCloud> getPointCloud();
    // Distance from the camera centre of the point seen at a pixel; negative without depth.
    virtual float getDistance(const Eigen::Vector2f &pixel) const;
    virtual bool hasBitmap() const = 0;
    // The image answers from the caller's feature ids instead of its pixels.
    virtual bool isPreTracked() const = 0;
    // Stereo matches found through trackFeatures need the epipolar check.
    virtual bool needsStereoCheck() const = 0;
    // False when this image and the previous one compare equal.
    virtual bool differsFrom(const Image &previous) = 0;
    virtual const util::Bitmap &getBitmap() const = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap() const;
    // Null when the image has no depth bitmap.
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    virtual double getDepthScale() const;
    // The camera the image's pixels belong to.
    virtual std::shared_ptr<const Camera> getColorCamera() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    // Null unless the image holds a depth bitmap.
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const;
    // Debug drawing of one VisualizationKind into `output` (reallocated as needed).
    virtual void visualize(cv::Mat &output, int kind);

    // Empty until setCamera.
    std::shared_ptr<const Camera> getCamera() const { return camera; }
    void setCamera(std::shared_ptr<const Camera> newCamera) { camera = std::move(newCamera); }
    // The colour original of the grey pixels, when the input path keeps one; may be null.
    std::shared_ptr<util::Bitmap> getColorBitmap() const { return colorBitmap; }
    void setColorBitmap(std::shared_ptr<util::Bitmap> bitmap) { colorBitmap = std::move(bitmap); }

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    // The camera's position in the frame set: 0 first or only camera, 1 second.
    int getCameraIndex() const { return cameraIndex; }

protected:
    Image(int width, int height, int cameraIndex);
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    int width;
    int height;
    int cameraIndex;
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<util::Bitmap> colorBitmap;
};

class CpuImage : public Image {
public:
    // The grey pixels as a matrix (a view of the bitmap, not a copy).
    virtual cv::Mat &getMat() = 0;
    virtual const cv::Mat &getMat() const = 0;

protected:
    using Image::Image;
};

// Makes plain tracker images from bitmaps. The first call fixes the camera
// geometry (undistorters, stereo rectifier), the image size and the
// processing objects for the factory's life; a later bitmap of another size
// is refused. Used by one thread at a time.
class Image::Factory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;
    using PreparedBitmap =
        std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>>;

    virtual ~Factory();

    // A plain image of one camera. `colorFormat` names the channel order of
    // a colour bitmap (bitmaps themselves only say RGB or RGBA); NONE takes
    // the bitmap's own format.
    virtual std::unique_ptr<Image>
    createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
                const Transforms &transforms,
                tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE) = 0;
    // The two images of a stereo pair, rectified for stereo depth when
    // undistortion is on. Needs two transforms.
    virtual ImagePair
    createStereoImages(const util::Bitmap &bitmap0, const util::Bitmap &bitmap1,
                       std::shared_ptr<const Camera> camera0, std::shared_ptr<const Camera> camera1,
                       const Transforms &transforms,
                       tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE) = 0;
    // The grey (and, with undistorter `undistorterIndex`, undistorted) bitmap
    // an image of this camera is made from, with the camera of its pixels.
    // The bitmap never refers to the caller's pixels.
    virtual PreparedBitmap
    prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                  int undistorterIndex, const Transforms &transforms,
                  tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE) = 0;

    // `parameters` must outlive the factory.
    static std::unique_ptr<Factory> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
