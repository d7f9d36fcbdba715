#ifndef TERVALO_TESTS_SUPPORT_RENDER_HPP
#define TERVALO_TESTS_SUPPORT_RENDER_HPP

// Rendered test images: a periodic blurred-noise texture on a plane, seen
// through any camera by casting one ray per (sub)pixel. Cameras are given as
// a pixel-to-ray function (e.g. tracker::Camera::pixelToRay) and a pose that
// maps camera coordinates into the world. Grey images are 8-bit, depth images
// 16-bit z values. Deterministic for a seed (raw mt19937 draws).

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/bitmap.hpp"

namespace test {

// Grey values 0..255, repeating in both directions.
struct Texture {
    int width = 0;
    int height = 0;
    std::vector<float> values;

    // Bilinear sample at texel coordinates (texel centres at integers).
    float sample(double u, double v) const;
};

// Uniform noise blurred by a periodic Gaussian of `sigma` texels, stretched
// back to the full 0..255 range.
Texture makeNoiseTexture(int width, int height, double sigma, unsigned seed);

struct TexturedPlane {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    // Orthonormal in-plane directions of the texture's u and v axes.
    Eigen::Vector3d axisU = Eigen::Vector3d::UnitX();
    Eigen::Vector3d axisV = Eigen::Vector3d::UnitY();
    // Metres per texel.
    double texelSize = 0.01;
    std::shared_ptr<const Texture> texture;

    Eigen::Vector3d normal() const { return axisU.cross(axisV); }
    // Distance t > 0 along a unit direction at which the line hits the plane.
    bool intersect(const Eigen::Vector3d &from, const Eigen::Vector3d &direction,
                   double &t) const;
};

// A plane through `point` with the given normal.
TexturedPlane makePlane(const Eigen::Vector3d &point, const Eigen::Vector3d &normal,
                        double texelSize, std::shared_ptr<const Texture> texture);

using PixelToRay = std::function<bool(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray)>;

// The camera-frame point of the plane seen at a pixel; false when the pixel
// has no ray or its ray misses the plane.
bool planePoint(const TexturedPlane &plane, const PixelToRay &pixelToRay,
                const Eigen::Matrix4d &worldFromCamera, const Eigen::Vector2d &pixel,
                Eigen::Vector3d &cameraPoint);

// 8-bit grey image, each pixel the mean of supersampling^2 rays; 0 where the
// plane is not seen.
std::unique_ptr<util::Bitmap> renderPlane(int width, int height, const PixelToRay &pixelToRay,
                                          const Eigen::Matrix4d &worldFromCamera,
                                          const TexturedPlane &plane, int supersampling = 2);

// 16-bit depth image: the camera-frame z of each pixel centre's hit divided by
// `depthScale`, rounded; 0 where the plane is not seen.
std::unique_ptr<util::Bitmap> renderPlaneDepth(int width, int height,
                                               const PixelToRay &pixelToRay,
                                               const Eigen::Matrix4d &worldFromCamera,
                                               const TexturedPlane &plane, double depthScale);

} // namespace test

#endif
