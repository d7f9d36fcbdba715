/*
 * Re-samples images of a distorted camera into an undistorted pinhole view. Construction first
 * decides whether that is needed, then builds the output camera twice: at scale 1 to measure where
 * the input borders land, and again with the zoom derived from them. The lookup table is made last
 * and leads from output pixels back to input pixels. undistort applies it to the image, while
 * features and markers travel the other way, from input to output, one point at a time.
 */
#include "api/mapping/undistorter.hpp"

#include <algorithm>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

#include "api/camera_impl.hpp"
#include "tracker/camera/camera.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"

namespace slam {
namespace {

// Moves a pixel of one camera into another through its ray.
bool movePixel(const tervalo::Camera &from, const tervalo::Camera &to,
               const tervalo::PixelCoordinates &pixel, tervalo::PixelCoordinates &out) {
    // Either step can fail, and out is written only when both succeed.
    tervalo::Vector3d ray;
    if (!from.pixelToRay(pixel, ray)) return false;
    tervalo::PixelCoordinates moved;
    if (!to.rayToPixel(ray, moved)) return false;
    out = moved;
    return true;
}

// Model 0 is also what buildOutputCamera uses for its own pinhole. Coefficients that are present
// but all zero still count as distortion, because only an empty list passes.
bool isUndistortedPinhole(const tervalo::Camera &camera) {
    const auto *impl = dynamic_cast<const api::InternalAPI::CameraImpl *>(&camera);
    // A camera of unknown make is treated as distorted: the table handles any model.
    if (!impl || !impl->model()) return false;
    const tracker::Camera::Parameters parameters = impl->model()->getParameters();
    return parameters.model == 0 && parameters.distortionCoefficients.empty();
}

// The element of a border's sorted coordinate list that ignores the 5 % of
// points farthest inside.
float percentile(std::vector<float> &values, bool ascending) {
    TERVALO_CHECK(!values.empty());
    if (ascending) {
        std::sort(values.begin(), values.end());
    } else {
        std::sort(values.begin(), values.end(), std::greater<float>());
    }
    // For 640 values the index is 639 * 0.95 = 607 after truncation, so the 32 values sorted
    // behind it are ignored. The caller picks the sort direction that puts the innermost points
    // last.
    const auto index = static_cast<std::size_t>(static_cast<float>(values.size() - 1) * 0.95f);
    return values[index];
}

} // namespace

Undistorter::Undistorter(std::shared_ptr<const tervalo::Camera> inputCamera, int width, int height,
                         bool byteElements)
    : inputCamera(std::move(inputCamera)), width(width), height(height),
      byteElements(byteElements) {
    initUndistortionMap();
}

Undistorter::~Undistorter() = default;

void Undistorter::initUndistortionMap() {
    TERVALO_CHECK(width >= 1);
    TERVALO_CHECK(height >= 1);
    needed = !isUndistortedPinhole(*inputCamera);
    // The output camera and the table stay null from here on, so undistort must test needed before
    // using them.
    if (!needed) return;
    // The first output camera must have scale 1, because computeScale measures the borders through
    // it and its result is relative to that focal length.
    scale = 1.0;
    buildOutputCamera();
    scale = computeScale();
    // A border that lands well past the image centre gives a negative scale, which no camera can
    // be built from.
    TERVALO_CHECK(scale > 0);
    buildOutputCamera();

    const tervalo::Camera &input = *inputCamera;
    const tervalo::Camera &output = *outputCamera;
    // Runs backwards, from output to input, so that each output pixel gets one source position.
    // Rays that do not point forward, or that the input camera cannot project, get a position
    // outside the image.
    auto mapping = [&input, &output](int x, int y) -> util::ImageRemap::Point {
        tervalo::Vector3d ray;
        const tervalo::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
        if (output.pixelToRay(pixel, ray) && ray.z > 0) {
            tervalo::PixelCoordinates source;
            if (input.rayToPixel(ray, source)) return {source.x, source.y};
        }
        return {-1.0f, -1.0f};
    };
    remap = util::ImageRemap::create(width, height, width, height, mapping, byteElements, false);
}

void Undistorter::buildOutputCamera() {
    const tervalo::Matrix3d k = inputCamera->getIntrinsicMatrix();
    tracker::Camera::Parameters parameters;
    parameters.model = 0;
    // One focal length for both axes gives square pixels: inputs of 500 and 510 at scale 1.2 give
    // 606. The principal point is set to the image centre, whatever the input camera's was.
    parameters.focalLengthX = (k[0][0] + k[1][1]) * scale * 0.5;
    parameters.focalLengthY = parameters.focalLengthX;
    parameters.principalPointX = static_cast<double>(width >> 1);
    parameters.principalPointY = static_cast<double>(height >> 1);
    std::shared_ptr<tracker::Camera> model = tracker::Camera::create(parameters, width, height);
    outputCamera = std::make_shared<api::InternalAPI::CameraImpl>(std::move(model));
}

// Sends the input image's border through the scale 1 output camera and returns the zoom at which
// the border lying farthest inside reaches the output edge.
double Undistorter::computeScale() const {
    const tervalo::Camera &input = *inputCamera;
    const tervalo::Camera &output = *outputCamera;
    std::vector<float> top, bottom, left, right;
    // Border pixels without a mapping are left out.
    auto add = [&](int x, int y, bool takeX, std::vector<float> &list) {
        tervalo::PixelCoordinates moved;
        const tervalo::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
        if (movePixel(input, output, pixel, moved)) list.push_back(takeX ? moved.x : moved.y);
    };
    // Top and bottom keep y, left and right keep x: only the coordinate across a border tells how
    // far inside it lies.
    for (int x = 0; x < width; ++x) {
        add(x, 0, false, top);
        add(x, height - 1, false, bottom);
    }
    for (int y = 0; y < height; ++y) {
        add(0, y, true, left);
        add(width - 1, y, true, right);
    }
    if (top.empty() || bottom.empty() || left.empty() || right.empty()) util::throwInternalError(__LINE__);
    const float t = percentile(top, true);
    const float b = percentile(bottom, false);
    const float l = percentile(left, true);
    const float r = percentile(right, false);
    const float cx = static_cast<float>(width) * 0.5f;
    const float cy = static_cast<float>(height) * 0.5f;
    // Each value is the distance from centre to border as a fraction of the half size, after a
    // margin of two pixels. With width 640 and l = 30, fl is (320 - 32) / 320 = 0.9.
    const float fl = (cx - (l + 2.0f)) / cx;
    const float ft = (cy - (t + 2.0f)) / cy;
    const float fr = ((r - 2.0f) - static_cast<float>(width) - 1.0f + cx) / cx;
    const float fb = ((b - 2.0f) - static_cast<float>(height) - 1.0f + cy) / cy;
    float m = fr < fl ? fr : fl;
    if (fb < m) m = fb;
    if (ft < m) m = ft;
    // The smallest fraction asks for the strongest zoom, which covers the other borders too: 0.9
    // gives about 1.11. A fraction above 1 gives a scale below 1 and so a wider view.
    return 1.0 / static_cast<double>(m);
}

std::shared_ptr<tervalo::mapping::Frame>
Undistorter::undistort(const std::shared_ptr<const tervalo::mapping::Frame> &frame) const {
    // This is the caller's own frame with const removed, so writing to the result changes the
    // source frame.
    if (!needed) return std::const_pointer_cast<tervalo::mapping::Frame>(frame);
    const auto &image = static_cast<const util::Bitmap &>(*frame->image);
    if (image.getWidth() != width || image.getHeight() != height) {
        util::throwError("getUndistortedFrame: image of %dx%d, the camera's images are %dx%d",
                         image.getWidth(), image.getHeight(), width, height);
    }
    std::shared_ptr<tervalo::Bitmap> created =
        tervalo::Bitmap::create(width, height, image.getColorFormat());
    auto &output = static_cast<util::Bitmap &>(*created);
    TERVALO_CHECK(!byteElements || output.getElementSize() == 1);
    // remap is given no stride, so output rows must follow one another without padding.
    TERVALO_CHECK(output.getStride() == static_cast<std::size_t>(width) * output.getChannels() *
                                            output.getElementSize());
    // The table reads packed rows.
    cv::Mat source = image.asMat();
    if (!source.isContinuous()) source = source.clone();
    remap->remap(source.ptr<std::uint8_t>(), output.getChannels(),
                 static_cast<int>(output.getElementSize()), output.asMat().ptr<std::uint8_t>());

    auto result = std::make_shared<tervalo::mapping::Frame>();
    // Only the projection changes, not where the camera is or how it moves, so pose and velocity
    // carry over and just the camera is replaced.
    result->cameraPose.pose = frame->cameraPose.pose;
    result->cameraPose.velocity = frame->cameraPose.velocity;
    result->cameraPose.camera = outputCamera;
    result->image = std::move(created);
    result->depthScale = frame->depthScale;

    const tervalo::Camera &from = *frame->cameraPose.camera;
    const tervalo::Camera &to = *outputCamera;
    // The pinhole projects any forward ray; points cropped away by the zoom
    // fall outside the output image and are dropped too.
    auto move = [&](const tervalo::PixelCoordinates &pixel, tervalo::PixelCoordinates &out) {
        return movePixel(from, to, pixel, out) && out.x >= 0 && out.y >= 0 &&
               out.x <= static_cast<float>(width - 1) && out.y <= static_cast<float>(height - 1);
    };
    for (const tervalo::FeaturePoint &feature : frame->sparseFeatures) {
        // Copied first to keep the id and the 3D position; only the pixel is replaced.
        tervalo::FeaturePoint moved = feature;
        if (move(feature.pixelCoordinates, moved.pixelCoordinates)) result->sparseFeatures.push_back(moved);
    }
    for (const tervalo::mapping::VisualMarker &marker : frame->visualMarkers) {
        tervalo::mapping::VisualMarker moved = marker;
        // One corner outside the output image is enough to drop the whole marker.
        bool inside = move(marker.center, moved.center);
        for (int i = 0; i < 4 && inside; ++i) inside = move(marker.corners[i], moved.corners[i]);
        if (inside) result->visualMarkers.push_back(moved);
    }
    return result;
}

} // namespace slam
