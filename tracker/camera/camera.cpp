/*
 * Builds the concrete camera that a model number asks for and returns it, owned by the caller,
 * through the Camera interface. For Kannala-Brandt the coefficient count also chooses between two
 * classes. The pixel normalisation goes through the virtual pixelToRay, so it works the same for
 * each model.
 */
#include "tracker/camera/camera.hpp"

#include <algorithm>

#include "tracker/camera/brown_conrady_camera.hpp"
#include "tracker/camera/cylindrical_camera.hpp"
#include "tracker/camera/fisheye_camera.hpp"
#include "tracker/camera/full_kannala_brandt_camera.hpp"
#include "tracker/camera/omnidir_camera.hpp"
#include "tracker/camera/pinhole_camera.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// Both classes carry model number 1, so the list length alone decides: 18 gives the full model, 0
// or 4 the fisheye, and 5, say, ends in the error. The full model's constructor copies 18 values
// without testing the length again.
std::unique_ptr<Camera> createKannalaBrandt(const Camera::Parameters &parameters, int width,
                                            int height, const Eigen::Matrix3d *rectification) {
    TERVALO_CHECK(rectification == nullptr);
    const std::size_t count = parameters.distortionCoefficients.size();
    if (count == FullKannalaBrandtCamera::COEFFICIENT_COUNT) {
        return std::make_unique<FullKannalaBrandtCamera>(parameters, width, height);
    }
    if (count == 0 || count == FisheyeCamera::COEFFICIENT_COUNT) {
        return std::make_unique<FisheyeCamera>(parameters, width, height);
    }
    util::throwError(
        "Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or "
        "18");
}

} // namespace

Camera::~Camera() = default;

bool Camera::normalizePixel(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const {
    Eigen::Vector3d ray;
    // The z test keeps the division finite; on failure normalized is left untouched. A ray (0.6,
    // 0, 0.8) gives (0.75, 0).
    if (!pixelToRay(pixel, ray) || ray.z() <= 0.0) return false;
    normalized = ray.head<2>() / ray.z();
    return true;
}

std::unique_ptr<Camera> Camera::create(const Parameters &parameters, int width, int height,
                                       const Eigen::Matrix3d *rectification) {
    // Copied because the pinhole case may empty the coefficient list, while the caller's
    // parameters are const.
    Parameters copy = parameters;
    switch (copy.model) {
    case 0: {
        std::vector<double> &coefficients = copy.distortionCoefficients;
        // NaN compares unequal to 0, so a list holding one is kept.
        if (std::all_of(coefficients.begin(), coefficients.end(),
                        [](double c) { return c == 0.0; })) {
            coefficients.clear();
        }
        return PinholeCamera::create(copy, width, height, rectification);
    }
    case 1:
        return createKannalaBrandt(copy, width, height, rectification);
    case 2:
        TERVALO_CHECK(rectification == nullptr);
        return std::make_unique<BrownConradyCamera>(copy, width, height);
    case 3:
        return std::make_unique<CylindricalCamera>(copy, width, height, rectification);
    case 4:
        TERVALO_CHECK(rectification == nullptr);
        return std::make_unique<OmnidirCamera>(copy, width, height);
    default:
        util::throwError("unrecognized camera model %d", copy.model);
    }
}

} // namespace tracker
