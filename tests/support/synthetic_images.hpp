#ifndef TERVALO_TESTS_SUPPORT_SYNTHETIC_IMAGES_HPP
#define TERVALO_TESTS_SUPPORT_SYNTHETIC_IMAGES_HPP

// Synthetic grey images for tracking tests and benchmarks: blurred noise,
// its sub-pixel shifts and homography warps, and a textured plane rendered by
// pinhole cameras (for example as a stereo pair) with the exact pixel
// correspondences between the views. Noise comes from raw mt19937 draws, so
// the images are the same with every standard library. Pure functions.

#include <cstdint>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

namespace test {

// 8-bit blurred uniform noise stretched to the full 0-255 range.
cv::Mat texturedImage(int width, int height, std::uint32_t seed, double blurSigma = 1.5);

// result(x, y) = source(x - dx, y - dy), bicubic, mirrored at the border.
cv::Mat shiftedImage(const cv::Mat &source, double dx, double dy);

// result(H p) = source(p) for pixels p, bicubic, mirrored at the border.
cv::Mat warpedImage(const cv::Mat &source, const Eigen::Matrix3d &homography);

Eigen::Matrix4d translationMatrix(double x, double y, double z);

// A pinhole camera (no distortion) at a world pose.
struct PinholeView {
    int width = 320;
    int height = 240;
    double fx = 200.0;
    double fy = 200.0;
    double cx = 159.5;
    double cy = 119.5;
    // Maps world coordinates into camera coordinates (z forward).
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
};

// A plane through `origin` spanned by the unit axes, carrying a float texture
// whose centre lies at the origin, `texelSize` metres per texel.
struct PlaneScene {
    cv::Mat texture;
    double texelSize = 0.01;
    Eigen::Vector3d origin = Eigen::Vector3d(0.0, 0.0, 2.0);
    Eigen::Vector3d axisU = Eigen::Vector3d::UnitX();
    Eigen::Vector3d axisV = Eigen::Vector3d::UnitY();
};

// A fronto-parallel plane at `depth` with a blurred-noise texture of the given size.
PlaneScene makePlaneScene(std::uint32_t seed, double depth, int textureWidth = 800,
                          int textureHeight = 600, double texelSize = 0.01);

// 8-bit image of the plane (pixels whose ray misses the plane mirror the texture).
cv::Mat renderPlaneScene(const PlaneScene &plane, const PinholeView &view);

// The pixel of `to` that shows the plane point seen at `pixel` of `from`;
// false when the ray misses the plane or the point is behind `to`.
bool transferPixel(const PlaneScene &plane, const PinholeView &from, const PinholeView &to,
                   const Eigen::Vector2d &pixel, Eigen::Vector2d &out);

struct PlaneStereoPair {
    PinholeView views[2];
    cv::Mat images[2];
};

// Two views of the plane: the second camera's pose is firstToSecond times the first's.
PlaneStereoPair renderPlaneStereoPair(const PlaneScene &plane, const PinholeView &first,
                                      const Eigen::Matrix4d &firstToSecond);

} // namespace test

#endif
