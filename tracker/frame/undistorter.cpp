/*
 * Resamples frames into a fixed output camera through a lookup table that is built on the first
 * call. The factory functions choose the output camera, and the constructor takes the output size
 * from it. The first undistort call creates the bitmap pool, remembers the frame's camera, size
 * and type, and builds the table by tracing output pixels back to the source. Later calls check
 * that the frame still fits those buffers and reuse the table.
 */
#include "tracker/frame/undistorter.hpp"

#include <cmath>
#include <utility>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"

namespace tracker {
namespace {

// Focal lengths closer than this count as equal, so round-off in per-frame parameters does not
// raise a warning.
constexpr double FOCAL_LENGTH_TOLERANCE = 1e-6;

class UndistorterImplementation final : public Undistorter {
public:
    explicit UndistorterImplementation(std::shared_ptr<const Camera> camera)
        : outputCamera(std::move(camera)) {
        // Checks the member and not the argument, which has been moved from by now. It has to come
        // before the size is read through the pointer.
        TERVALO_CHECK(outputCamera);
        outputCamera->getDimensions(outputWidth, outputHeight);
    }

    const Camera *getCamera() const override { return outputCamera.get(); }

    Result undistort(const util::Bitmap &bitmap,
                     const std::shared_ptr<const Camera> &camera) override {
        if (!camera) util::throwError("Undistorter needs the camera of the frame.");
        const cv::Mat &input = bitmap.asMat();
        // The pool is created late because the channel count is known only once a frame has
        // arrived. The lambda copies the three numbers, so it does not refer back to this object
        // or to the input.
        if (!pool) {
            const int channels = input.channels();
            const int width = outputWidth;
            const int height = outputHeight;
            pool = std::make_unique<util::Allocator<util::Bitmap>>(
                [width, height, channels] {
                    return util::Bitmap::createZeroed(width, height, channels,
                                                      util::Bitmap::DataType::UINT8);
                },
                "Undistorter image", 0);
        }
        std::shared_ptr<util::Bitmap> out = pool->acquire();

        // An empty source camera marks the first frame. It is set before the table is created
        // because sourcePosition, the table's callback, reads it.
        if (!sourceCamera) {
            sourceCamera = camera;
            sourceWidth = input.cols;
            sourceHeight = input.rows;
            sourceType = input.type();
            remap = util::ImageRemap::create(
                sourceWidth, sourceHeight, outputWidth, outputHeight,
                [this](int x, int y) { return sourcePosition(x, y); }, true, false);
        } else {
            // The table and the pooled bitmaps are sized by the first frame:
            // another layout would be read or written past its buffers.
            if (input.cols != sourceWidth || input.rows != sourceHeight ||
                input.type() != sourceType) {
                util::throwError("Undistorter: frame of %dx%d pixels with %d channels differs "
                                 "from the first frame (%dx%d pixels with %d channels)",
                                 input.cols, input.rows, input.channels(), sourceWidth,
                                 sourceHeight, CV_MAT_CN(sourceType));
            }
            // Focal length is the one camera property compared here. A change from 500 to 500.5
            // warns with a difference of 0.5, and the frame is still resampled with the first
            // camera's table.
            const double difference =
                std::abs(sourceCamera->getFocalLength() - camera->getFocalLength());
            if (difference > FOCAL_LENGTH_TOLERANCE) {
                util::warn("Per-frame camera parameters ignored in undistortion (diff %g)\n",
                           difference);
            }
        }

        // The table indexes packed rows.
        const cv::Mat &packed = input.isContinuous() ? input : (scratch = input.clone());
        // Passes raw pointers with the channel count and the bytes per channel, without a row
        // stride. This is why the input had to be packed first.
        remap->remap(packed.data, packed.channels(), static_cast<int>(packed.elemSize1()),
                     out->asMat().data);
        return {outputCamera, out};
    }

private:
    // Works backwards, from an output pixel to a viewing ray and from there to the source pixel
    // that sees it. Going this way gives each output pixel one source position, so the output has
    // no holes.
    util::ImageRemap::Point sourcePosition(int x, int y) const {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        if (outputCamera->pixelToRay(Eigen::Vector2d(x, y), ray) &&
            sourceCamera->rayToPixel(ray, pixel)) {
            return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        // A position outside the source image, for output pixels that have no ray or whose ray the
        // source camera cannot project.
        return {-1.0f, -1.0f};
    }

    int outputWidth = 0;
    int outputHeight = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> pool;
    std::shared_ptr<const Camera> sourceCamera;
    std::shared_ptr<const Camera> outputCamera;
    std::unique_ptr<util::ImageRemap> remap;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int sourceType = 0;
    // Holds the packed copy of a frame whose rows have gaps. As a member it keeps the copied
    // pixels alive while the remap reads them through a bare pointer.
    cv::Mat scratch;
};

} // namespace

Undistorter::~Undistorter() = default;

std::unique_ptr<Undistorter> Undistorter::create(int width, int height, float focalLength,
                                                 const odometry::ParametersTracker &settings,
                                                 bool stereo) {
    // Tested before the check below, so with undistortion off the call returns empty whatever the
    // other settings are.
    if (!settings.undistortImages) return nullptr;
    TERVALO_CHECK(stereo || !settings.alreadyRectified);

    float ratio = 1.0f;
    int outWidth = width;
    int outHeight = height;
    if (settings.undistortWidth > 0) {
        ratio = static_cast<float>(settings.undistortWidth) / static_cast<float>(width);
        outWidth = settings.undistortWidth;
        outHeight = static_cast<int>(static_cast<double>(static_cast<float>(height) * ratio) + 0.5);
    }

    Camera::Parameters output;
    // The focal length shrinks with the image so that the field of view depends on the focal scale
    // alone. For a 640x480 input with focal length 500, undistortWidth 320 and scale 0.8, the
    // ratio is 0.5, the output 320x240 and the focal length 200.
    const float focal = focalLength * settings.undistortFocalScale * ratio;
    output.focalLengthX = focal;
    output.focalLengthY = focal;
    // The optical axis is put at the centre of the output; the input camera's own principal point
    // plays no part here, as the table accounts for it.
    output.principalPointX = static_cast<float>(outWidth) * 0.5f;
    output.principalPointY = static_cast<float>(outHeight) * 0.5f;
    output.model = settings.undistortCylindrical ? 3 : 0;
    output.fieldOfView = 180.0f;
    return std::make_unique<UndistorterImplementation>(
        std::shared_ptr<const Camera>(Camera::create(output, outWidth, outHeight)));
}

std::unique_ptr<Undistorter> Undistorter::create(std::shared_ptr<const Camera> outputCamera,
                                                 const odometry::ParametersTracker &settings) {
    if (!settings.undistortImages || settings.alreadyRectified) return nullptr;
    return createInto(std::move(outputCamera));
}

// Does not test for an empty camera itself; the constructor's check does that.
std::unique_ptr<Undistorter> Undistorter::createInto(std::shared_ptr<const Camera> outputCamera) {
    return std::make_unique<UndistorterImplementation>(std::move(outputCamera));
}

} // namespace tracker
