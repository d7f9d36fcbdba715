/*
 * Supplies the default behaviour of images without depth and the depth handling of
 * ImageWithDepthMap. The defaults either report that there is no depth or throw, so callers ask
 * first and read afterwards. An ImageWithDepthMap takes a DepthFrame from a pool in the shared
 * data when it is constructed, has it configured by resetDepthFrame, and forwards depth queries to
 * it. The shared data also holds the camera transforms and a second pool for copies of depth
 * images.
 */
#include "tracker/image.hpp"

#include <optional>

#include <Eigen/Geometry>

#include <opencv2/core.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {

Image::Image(int width, int height, int cameraIndex)
    : width(width), height(height), cameraIndex(cameraIndex) {}

Image::~Image() = default;

// Does nothing by default, so callers can request stereo depth without knowing the image type.
void Image::computeStereoDepth(const Image &) {}

bool Image::hasDepth() const { return false; }

// Reaching this default is an internal error: an image that reports depth has to override it, and
// callers are expected to test hasDepth first.
std::shared_ptr<util::PointCloud> Image::getPointCloud() { util::throwInternalError(__LINE__); }

float Image::getDistance(const Eigen::Vector2f &) const { util::throwInternalError(__LINE__); }

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() const {
    util::throwError("This image type doesn't support bitmap!");
}

// Null means that there is no depth image. Callers test this before getDepthScale, whose default
// throws.
std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
    util::throwError("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

std::shared_ptr<DepthFrame> Image::getDepthFrame() const { return nullptr; }

void Image::visualize(cv::Mat &, int) {}

Image::Factory::~Factory() = default;

ImageWithDepthMap::SharedDataBase::SharedDataBase(const odometry::Parameters &parameters,
                                                  const Transforms &transforms)
    : parameters(parameters),
      transforms(transforms),
      secondFromFirst(Eigen::Matrix4d::Identity()),
      firstFromSecond(Eigen::Matrix4d::Identity()) {
    if (transforms.size() >= 2) {
        // Goes from the first camera back to the common frame and on to the second. If the first
        // transform is the identity and the second shifts x by -0.1, the point (0.5, 0, 2) becomes
        // (0.4, 0, 2). With fewer than two transforms both matrices stay the identity.
        secondFromFirst = transforms[1] * transforms[0].inverse();
        firstFromSecond = secondFromFirst.inverse();
    }
    // The pool can call the lambda long after this constructor has returned. It therefore holds a
    // pointer to the caller's parameters, which must outlive the pool.
    const odometry::Parameters *settings = &parameters;
    depthFramePool = std::make_unique<util::Allocator<DepthFrame>>(
        [settings] { return DepthFrame::create(*settings); }, "depth frame", 0);
}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

std::shared_ptr<util::Bitmap>
ImageWithDepthMap::SharedDataBase::copyDepthImage(const util::Bitmap &bitmap) {
    // The first depth image fixes the size, channels and type of the bitmaps that the pool
    // creates.
    if (!depthImagePool) {
        const int width = bitmap.getWidth();
        const int height = bitmap.getHeight();
        const int channels = bitmap.getChannels();
        const util::Bitmap::DataType type = bitmap.getDataType();
        depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [=] { return util::Bitmap::create(width, height, channels, type); }, "depth image",
            0);
    }
    // The pixels are copied into a pooled bitmap, so the caller may reuse or free its own depth
    // buffer after the call.
    std::shared_ptr<util::Bitmap> copy = depthImagePool->acquire();
    // copyTo writes in place when the shapes agree and reallocates otherwise.
    bitmap.asMat().copyTo(copy->asMat());
    return copy;
}

std::shared_ptr<DepthFrame> ImageWithDepthMap::SharedDataBase::acquireDepthFrame() {
    return depthFramePool->acquire();
}

// The acquired frame is not yet set up for this image and can carry the state of an earlier one,
// so resetDepthFrame has to run before depth is queried. The shared data is kept as a pointer and
// must still exist at that time.
ImageWithDepthMap::ImageWithDepthMap(int width, int height, int cameraIndex,
                                     SharedDataBase &sharedData)
    : CpuImage(width, height, cameraIndex),
      depthFrame(sharedData.acquireDepthFrame()),
      sharedData(&sharedData) {}

void ImageWithDepthMap::resetDepthFrame(double depthScale, bool aligned,
                                        std::shared_ptr<const Camera> colorCamera,
                                        std::shared_ptr<const Camera> depthCamera) {
    const Transforms &transforms = sharedData->transforms;
    // Stays empty with a single camera, so the depth frame can tell a missing second camera from
    // one with an identity transform.
    std::optional<Eigen::Matrix4d> second;
    if (transforms.size() >= 2) second = transforms[1];
    // The first transform is required: at(0) throws std::out_of_range if the list is empty.
    depthFrame->reset(width, height, depthScale, aligned, std::move(colorCamera),
                      std::move(depthCamera), transforms.at(0), second);
}

bool ImageWithDepthMap::hasDepth() const { return depthFrame->hasDepth(); }

std::shared_ptr<util::PointCloud> ImageWithDepthMap::getPointCloud() {
    return depthFrame->getPointCloud();
}

float ImageWithDepthMap::getDistance(const Eigen::Vector2f &pixel) const {
    return depthFrame->getDistance(pixel);
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
    return depthFrame->getDepthBitmap();
}

double ImageWithDepthMap::getDepthScale() const { return depthFrame->getDepthScale(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getColorCamera() const {
    return depthFrame->getColorCamera();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const {
    return depthFrame->getDepthCamera();
}

// Hides the frame until it has a depth bitmap, so a non-null result means that a depth image is
// present. The returned pointer shares ownership, which keeps the frame out of the pool while a
// caller holds it.
std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const {
    if (!depthFrame->getDepthBitmap()) return nullptr;
    return depthFrame;
}

float ImageWithDepthMap::getPointAtPixel(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getPointAtPixel(x, y, point);
}

float ImageWithDepthMap::getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getPointAtDepthPixel(x, y, point);
}

// Predicts where the primary image's points appear in the second camera by lifting them to 3D with
// the primary's depth. No pixels are compared, so a tracked status means that depth and projection
// worked, not that the image content matches.
void ImageWithDepthMap::projectThroughDepth(const Image &primary,
                                            const Eigen::Matrix4d &secondFromFirst,
                                            const std::vector<Feature::Point> &points,
                                            std::vector<Feature::Point> &out,
                                            std::vector<int> &statuses) {
    // The cast gives null for an image type without a depth frame, and the check stops before it
    // is used.
    const auto *withDepth = dynamic_cast<const ImageWithDepthMap *>(&primary);
    TERVALO_CHECK(withDepth);
    const DepthFrame &depth = *withDepth->depthFrame;
    const std::shared_ptr<const Camera> depthCamera = depth.getDepthCamera();
    // Cleared before `points` is read, so the two must be different lists. The loop then adds one
    // point and one status per input, which keeps the indices aligned.
    out.clear();
    statuses.clear();
    for (const Feature::Point &p : points) {
        Feature::Point found = p;
        int status = Feature::STATUS_LOST;
        Eigen::Vector3d point;
        // A point stays lost, at its input pixel, if it has no positive depth, if there is no
        // depth camera, or if the moved point does not project.
        if (depth.getPoint(Eigen::Vector2f(p.x, p.y), point) > 0.0f && depthCamera) {
            const Eigen::Vector4d moved = secondFromFirst * point.homogeneous();
            Eigen::Vector2d pixel;
            // Dividing by the last coordinate returns to ordinary 3D coordinates. For a rigid
            // transform that coordinate is 1 and the division changes nothing.
            if (depthCamera->rayToPixel(moved.head<3>() / moved(3), pixel)) {
                found.x = static_cast<float>(pixel.x());
                found.y = static_cast<float>(pixel.y());
                status = Feature::STATUS_TRACKED;
            }
        }
        out.push_back(found);
        statuses.push_back(status);
    }
}

} // namespace tracker
