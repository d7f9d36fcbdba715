/*
 * Makes textured grey images and exact pixel correspondences between them, either by warping an
 * image or by viewing a textured plane through pinhole cameras. Rendering casts a ray per pixel
 * onto the plane and looks up the texture there. transferPixel uses the same pixelRay and
 * intersect helpers, so its predictions follow the geometry of the rendered images.
 */
#include "tests/support/synthetic_images.hpp"

#include <random>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace test {
namespace {

// Takes the top 8 bits of raw generator outputs, giving 0..255. The standard fixes the mt19937
// sequence but not the algorithms of its distributions, so a seed gives the same noise with every
// standard library.
cv::Mat noiseTexture(int width, int height, std::uint32_t seed, double blurSigma) {
    std::mt19937 rng(seed);
    cv::Mat noise(height, width, CV_32FC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise.at<float>(y, x) = static_cast<float>(rng() >> 24);
        }
    }
    cv::Mat blurred;
    // The zero size makes OpenCV derive the kernel size from blurSigma, which must be positive.
    cv::GaussianBlur(noise, blurred, cv::Size(0, 0), blurSigma, blurSigma,
                     cv::BORDER_REFLECT_101);
    // Blurring averages the noise towards its mean, so the contrast is stretched back to the full
    // range.
    cv::normalize(blurred, blurred, 0.0, 255.0, cv::NORM_MINMAX);
    return blurred;
}

// Ray of a pixel in world coordinates: origin and direction.
void pixelRay(const PinholeView &view, const Eigen::Matrix4d &cameraToWorld,
              const Eigen::Vector2d &pixel, Eigen::Vector3d &origin, Eigen::Vector3d &direction) {
    // Left unnormalised with z = 1, so the ray parameter found by intersect equals the depth along
    // the optical axis.
    const Eigen::Vector3d ray((pixel.x() - view.cx) / view.fx, (pixel.y() - view.cy) / view.fy,
                              1.0);
    origin = cameraToWorld.block<3, 1>(0, 3);
    direction = cameraToWorld.block<3, 3>(0, 0) * ray;
}

// The plane is treated as unbounded. The normal's length cancels in the quotient, and `point` is
// written only on success.
bool intersect(const PlaneScene &plane, const Eigen::Vector3d &origin,
               const Eigen::Vector3d &direction, Eigen::Vector3d &point) {
    const Eigen::Vector3d normal = plane.axisU.cross(plane.axisV);
    const double denominator = normal.dot(direction);
    if (std::abs(denominator) < 1e-12) return false;
    const double s = normal.dot(plane.origin - origin) / denominator;
    if (s <= 0.0) return false;
    point = origin + s * direction;
    return true;
}

} // namespace

cv::Mat texturedImage(int width, int height, std::uint32_t seed, double blurSigma) {
    cv::Mat image;
    noiseTexture(width, height, seed, blurSigma).convertTo(image, CV_8UC1);
    return image;
}

// warpAffine takes the matrix as source to destination, so content moves by (+dx, +dy): with dx =
// 2, column 10 lands in column 12.
cv::Mat shiftedImage(const cv::Mat &source, double dx, double dy) {
    const cv::Mat affine = (cv::Mat_<double>(2, 3) << 1.0, 0.0, dx, 0.0, 1.0, dy);
    cv::Mat result;
    cv::warpAffine(source, result, affine, source.size(), cv::INTER_CUBIC,
                   cv::BORDER_REFLECT_101);
    return result;
}

cv::Mat warpedImage(const cv::Mat &source, const Eigen::Matrix3d &homography) {
    // Copied element by element because Eigen stores matrices by column by default and cv::Mat by
    // row.
    cv::Mat h(3, 3, CV_64FC1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) h.at<double>(r, c) = homography(r, c);
    }
    cv::Mat result;
    cv::warpPerspective(source, result, h, source.size(), cv::INTER_CUBIC,
                        cv::BORDER_REFLECT_101);
    return result;
}

Eigen::Matrix4d translationMatrix(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
    return m;
}

PlaneScene makePlaneScene(std::uint32_t seed, double depth, int textureWidth, int textureHeight,
                          double texelSize) {
    PlaneScene plane;
    plane.texture = noiseTexture(textureWidth, textureHeight, seed, 1.5);
    plane.texelSize = texelSize;
    // Only the origin is set; the plane's axes keep their defaults.
    plane.origin = Eigen::Vector3d(0.0, 0.0, depth);
    return plane;
}

cv::Mat renderPlaneScene(const PlaneScene &plane, const PinholeView &view) {
    cv::Mat mapX(view.height, view.width, CV_32FC1);
    cv::Mat mapY(view.height, view.width, CV_32FC1);
    // The plane's origin falls on the texture centre, column 319.5 for 640 columns. With a texel
    // size of 0.01, a point 0.5 along axisU lies 50 texels further right.
    const double centreU = (plane.texture.cols - 1) * 0.5;
    const double centreV = (plane.texture.rows - 1) * 0.5;
    const Eigen::Matrix4d cameraToWorld = view.worldToCamera.inverse();
    for (int y = 0; y < view.height; ++y) {
        for (int x = 0; x < view.width; ++x) {
            Eigen::Vector3d origin, direction, point;
            pixelRay(view, cameraToWorld, Eigen::Vector2d(x, y), origin, direction);
            // A ray that misses is not masked: the reflecting border maps (-1, -1) to texel (1,
            // 1), so such pixels all get that grey value.
            float u = -1.0f;
            float v = -1.0f;
            if (intersect(plane, origin, direction, point)) {
                const Eigen::Vector3d d = point - plane.origin;
                u = static_cast<float>(centreU + d.dot(plane.axisU) / plane.texelSize);
                v = static_cast<float>(centreV + d.dot(plane.axisV) / plane.texelSize);
            }
            mapX.at<float>(y, x) = u;
            mapY.at<float>(y, x) = v;
        }
    }
    cv::Mat rendered;
    cv::remap(plane.texture, rendered, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    cv::Mat image;
    // Cubic interpolation can overshoot 0..255; the conversion rounds and saturates.
    rendered.convertTo(image, CV_8UC1);
    return image;
}

// On failure `out` is left untouched. Success means only that the point lies in front of the
// second camera; the result may fall outside its image, so callers check the bounds.
bool transferPixel(const PlaneScene &plane, const PinholeView &from, const PinholeView &to,
                   const Eigen::Vector2d &pixel, Eigen::Vector2d &out) {
    Eigen::Vector3d origin, direction, point;
    pixelRay(from, from.worldToCamera.inverse(), pixel, origin, direction);
    if (!intersect(plane, origin, direction, point)) return false;
    const Eigen::Vector3d camera = (to.worldToCamera * point.homogeneous()).head<3>();
    if (camera.z() <= 0.0) return false;
    out = Eigen::Vector2d(to.fx * camera.x() / camera.z() + to.cx,
                          to.fy * camera.y() / camera.z() + to.cy);
    return true;
}

PlaneStereoPair renderPlaneStereoPair(const PlaneScene &plane, const PinholeView &first,
                                      const Eigen::Matrix4d &firstToSecond) {
    PlaneStereoPair pair;
    pair.views[0] = first;
    pair.views[1] = first;
    // World to first camera is applied first, then first to second. Intrinsics and image size are
    // those of the first view.
    pair.views[1].worldToCamera = firstToSecond * first.worldToCamera;
    for (int k = 0; k < 2; ++k) pair.images[k] = renderPlaneScene(plane, pair.views[k]);
    return pair;
}

} // namespace test
