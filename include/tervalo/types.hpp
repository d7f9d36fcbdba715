#ifndef TERVALO_API_TYPES_HPP
#define TERVALO_API_TYPES_HPP

// Public value types of the native interface. Plain values: copy freely,
// use from any thread. Matrices are std::array of rows (row-major).

#include <array>
#include <cstdint>

namespace tervalo {

struct Vector3d {
    double x = 0, y = 0, z = 0;
};

struct Vector3f {
    float x = 0, y = 0, z = 0;
};

// Hamilton convention.
struct Quaternion {
    double x = 0, y = 0, z = 0, w = 1;
};

// Sub-pixel position in an image.
struct PixelCoordinates {
    float x = 0, y = 0;
};

struct WgsCoordinates {
    double latitude = 0, longitude = 0, altitude = 0;
};

using Matrix3d = std::array<std::array<double, 3>, 3>;
using Matrix4d = std::array<std::array<double, 4>, 4>;

struct Pose {
    double time = 0;  // seconds, device clock
    Vector3d position;
    Quaternion orientation;  // local-to-world

    Matrix4d asMatrix() const;
    static Pose fromMatrix(double time, const Matrix4d &matrix);
    // Same time, position and rotation within the tolerance (q and -q are one rotation).
    bool isApprox(const Pose &other, double tolerance = 1e-9) const;
};

// A sparse feature point seen in one camera frame.
struct FeaturePoint {
    std::int64_t id = 0;  // the same for the same point across frames
    PixelCoordinates pixelCoordinates;
    Vector3d position;  // world coordinates
    std::int32_t code = 0;  // copied from the odometry's point feature; 0 from the mapper
};

// A feature tracked by the caller in one image.
struct MonocularFeature {
    std::int32_t id = 0;  // the caller's track id
    float x = 0, y = 0;  // pixels
};

// A feature tracked by the caller in both images of a stereo pair.
struct StereoFeature {
    std::int32_t id = 0;  // the caller's track id
    float x1 = 0, y1 = 0;  // pixels in the first image
    float x2 = 0, y2 = 0;  // pixels in the second image
};

} // namespace tervalo

#endif
