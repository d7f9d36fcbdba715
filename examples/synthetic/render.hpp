#ifndef TERVALO_EXAMPLES_SYNTHETIC_RENDER_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_RENDER_HPP

// Rendered test images: a periodic blurred-noise texture (also as a plain
// image, with sub-pixel shifts and homography warps), and that texture on a
// plane, or on a scene of bounded planes (a textured room), seen through any
// camera by casting one ray per (sub)pixel. Cameras are given as a
// pixel-to-ray function (e.g. tracker::Camera::pixelToRay) and a pose that
// maps camera coordinates into the world; pinhole views (PinholeView) have
// thin wrappers, including the exact pixel correspondences between views. Grey images are 8-bit, depth images 16-bit z values.
// Deterministic for a seed (raw mt19937 draws, the same with every standard
// library). Pure functions.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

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

// The noise texture as an 8-bit image.
cv::Mat texturedImage(int width, int height, std::uint32_t seed, double blurSigma = 1.5);

// result(x, y) = source(x - dx, y - dy), bicubic, mirrored at the border.
cv::Mat shiftedImage(const cv::Mat &source, double dx, double dy);

// result(H p) = source(p) for pixels p, bicubic, mirrored at the border.
cv::Mat warpedImage(const cv::Mat &source, const Eigen::Matrix3d &homography);

Eigen::Matrix4d translationMatrix(double x, double y, double z);

struct TexturedPlane {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    // Orthonormal in-plane directions of the texture's u and v axes.
    Eigen::Vector3d axisU = Eigen::Vector3d::UnitX();
    Eigen::Vector3d axisV = Eigen::Vector3d::UnitY();
    // Metres per texel.
    double texelSize = 0.01;
    std::shared_ptr<const Texture> texture;
    // Positive values bound the plane to |u| <= halfExtentU and |v| <=
    // halfExtentV (metres along axisU and axisV from the origin).
    double halfExtentU = 0.0;
    double halfExtentV = 0.0;
    // Shading of scene renders: offset + gain * texture value.
    float gain = 1.0f;
    float offset = 0.0f;

    Eigen::Vector3d normal() const { return axisU.cross(axisV); }
    // Distance t > 0 along a unit direction at which the line hits the plane.
    bool intersect(const Eigen::Vector3d &from, const Eigen::Vector3d &direction,
                   double &t) const;
};

// A plane through `point` with the given normal.
TexturedPlane makePlane(const Eigen::Vector3d &point, const Eigen::Vector3d &normal,
                        double texelSize, std::shared_ptr<const Texture> texture);

using PixelToRay = std::function<bool(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray)>;

// The pixel-to-ray function of a camera held by (smart) pointer, for example
// a std::shared_ptr<const tracker::Camera>; the function shares the pointer.
template <class CameraPointer>
PixelToRay rayOf(CameraPointer camera) {
    return [camera](const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) {
        return camera->pixelToRay(pixel, ray);
    };
}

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

// Bounded and unbounded textured planes; a ray sees the nearest one it hits.
struct TexturedScene {
    std::vector<TexturedPlane> planes;

    // Index of the nearest plane hit along a unit direction (its distance in
    // t), or -1.
    int intersect(const Eigen::Vector3d &from, const Eigen::Vector3d &direction, double &t) const;
    // Grey value of a world point on plane `index`.
    float shade(int index, const Eigen::Vector3d &point) const;
};

// A closed room of width x width x height metres (floor z = 0, walls at
// x, y = +-width / 2, z up) with a few free-standing panels inside, so that
// a camera in it sees texture at varied depths in every direction. Every
// surface has its own noise texture (texels of texelSize metres).
TexturedScene makeRoomScene(std::uint32_t seed, double width = 8.0, double height = 3.0,
                            double texelSize = 0.02);

// A hall of 22 x 14 x 3.5 metres (floor z = 0, walls at x = +-11 and
// y = +-7, z up) around the loop of the hand-held motions: a block in the
// middle and panels between the loop and the walls, so that a camera walking
// the loop sees texture at 2 to 10 m whichever way it looks. Surfaces are
// lit differently (grey values about 30 to 215, room for exposure changes).
// With `lowTexture` the walls have long nearly blank stretches and the floor
// and ceiling little contrast; the block and panels keep their texture.
// With `plainWall` the wall at y = +7 and the floor along it (y > 3) are
// plain paint but for one poster in the wall's middle, the ceiling has
// little contrast and no panel stands between the loop and the walls.
TexturedScene makeHallScene(std::uint32_t seed, bool lowTexture = false, bool plainWall = false);

// The hall's variants. With `twoRooms` a wall 12 cm thick across the hall
// at x = 0 makes two rooms of it, with a doorway 2.4 m wide (at least 2 m
// when scaled) around y = +-doorwayY on each side of the block, where the
// hand-held loop passes (both panels that stood on x = 0 move aside).
// `scale` shrinks or grows every horizontal extent (walls, block, panels,
// poster); heights stay.
// The hall's long walls stand at y = +-HALL_HALF_Y (times HallLayout::scale).
constexpr double HALL_HALF_Y = 7.0;

struct HallLayout {
    bool lowTexture = false;
    bool plainWall = false;
    // plainWall: the poster's half width along the wall.
    double posterHalfWidth = 0.8;
    bool twoRooms = false;
    double doorwayY = 4.0;
    double scale = 1.0;
};
TexturedScene makeHallScene(std::uint32_t seed, const HallLayout &layout);

// The unit ray of every pixel centre, row-major; zero where the pixel has no ray.
struct RayTable {
    int width = 0;
    int height = 0;
    std::vector<Eigen::Vector3d> rays;
};

RayTable makeRayTable(int width, int height, const PixelToRay &pixelToRay);

// 8-bit grey image of the scene, one ray per pixel centre; 0 where nothing is hit.
cv::Mat renderScene(const TexturedScene &scene, const RayTable &rays,
                    const Eigen::Matrix4d &worldFromCamera);

// 16-bit depth image: camera-frame z of each pixel centre's hit divided by
// depthScale, rounded; 0 where nothing is hit or the value does not fit.
cv::Mat renderSceneDepth(const TexturedScene &scene, const RayTable &rays,
                         const Eigen::Matrix4d &worldFromCamera, double depthScale);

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

// `count` default views in a row along x, camera k at x = spacing * k.
std::vector<PinholeView> pinholeRow(int count, double spacing);

PixelToRay pinholeRay(const PinholeView &view);

// A fronto-parallel plane at z = `depth` (texture u along x, v along y) with
// a blurred-noise texture of the given size.
TexturedPlane makePlaneScene(std::uint32_t seed, double depth, int textureWidth = 800,
                             int textureHeight = 600, double texelSize = 0.01);

// 8-bit image of the plane seen by the view: renderPlane with one ray per
// pixel centre.
cv::Mat renderPlaneScene(const TexturedPlane &plane, const PinholeView &view);

// The pixel of `to` that shows the plane point seen at `pixel` of `from`;
// false when the ray misses the plane or the point is behind `to`.
bool transferPixel(const TexturedPlane &plane, const PinholeView &from, const PinholeView &to,
                   const Eigen::Vector2d &pixel, Eigen::Vector2d &out);

struct PlaneStereoPair {
    PinholeView views[2];
    cv::Mat images[2];
};

// Two views of the plane: the second camera's pose is firstToSecond times the first's.
PlaneStereoPair renderPlaneStereoPair(const TexturedPlane &plane, const PinholeView &first,
                                      const Eigen::Matrix4d &firstToSecond);

} // namespace test

#endif
