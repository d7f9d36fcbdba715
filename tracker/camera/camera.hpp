#ifndef TERVALO_TRACKER_CAMERA_HPP
#define TERVALO_TRACKER_CAMERA_HPP

// The internal camera model: pixels to viewing rays and rays to pixels, with an
// exact Jacobian. Pixels are (x, y) with the top-left pixel centred at (0, 0);
// rays are camera-frame (x, y, z), z forward. Models are immutable after
// construction, shared as std::shared_ptr<const Camera> and callable from any
// number of threads. Projection failures are reported by the boolean result.

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace tracker {

class Camera {
public:
    struct Parameters {
        double focalLengthX = -1.0;
        double focalLengthY = -1.0;
        double principalPointX = -1.0;
        double principalPointY = -1.0;
        // 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady, 3 cylindrical, 4 omnidirectional.
        int model = 0;
        std::vector<double> distortionCoefficients;
        // Degrees; half of it is the largest accepted angle from the optical axis.
        float fieldOfView = 180.0f;
    };

    using Jacobian = Eigen::Matrix<double, 2, 3>;

    virtual ~Camera();

    // Unit ray of a pixel (the ray may be written even when false is returned).
    virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;
    virtual bool isInside(const Eigen::Vector2d &pixel) const = 0;
    // Pixel of a ray (need not be normalised); the Jacobian, when asked, is the
    // derivative of the pixel by the ray.
    virtual bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                            Jacobian *jacobian = nullptr) const = 0;
    // (fx + fy) / 2.
    virtual double getFocalLength() const = 0;
    virtual void getDimensions(int &width, int &height) const = 0;
    virtual Parameters getParameters() const = 0;
    virtual Eigen::Matrix3d getRectification() const = 0;

    // Unprojects and divides by z: false when unprojection fails or z <= 0.
    bool normalizePixel(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const;

    // The model of `parameters.model`. Throws std::runtime_error for an unknown
    // kind or a wrong coefficient count. Only pinhole and cylindrical models
    // take a rectification rotation.
    static std::unique_ptr<Camera> create(const Parameters &parameters, int width, int height,
                                          const Eigen::Matrix3d *rectification = nullptr);
};

} // namespace tracker

#endif
