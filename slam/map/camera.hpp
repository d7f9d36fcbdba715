#ifndef TERVALO_SLAM_MAP_CAMERA_HPP
#define TERVALO_SLAM_MAP_CAMERA_HPP

// slam::Camera: a camera of the SLAM map (its id, its pose relative to the
// body and its slam::Camera::Model). A model maps between pixels, normalized
// image coordinates (x/z, y/z) and the model's own coordinates, in which the
// reprojection residuals are measured and whose parameters bundle adjustment
// may optimise: normalized (no parameters), pinhole (fx, fy, cx, cy) and BAL
// (f, k1, k2). Cameras added while tracking wrap the calibrated
// tracker::Camera and correct its normalized coordinates; cameras copied
// between maps or read from files get a plain pixel-coordinate model.
//
// The map owns its cameras and each camera owns its model. Models are not
// thread-safe (the pixel scale records the first focal length it sees); one
// thread, the map's, uses them.

#include <cstdint>
#include <memory>
#include <utility>

#include <Eigen/Core>

#include "slam/map/stereo_match_error.hpp"
#include "util/se3.hpp"

namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class Camera;
}

namespace slam {

struct Camera {
    class Model {
    public:
        static constexpr int KIND_NORMALIZED = 0;
        static constexpr int KIND_PINHOLE = 1;
        static constexpr int KIND_BAL = 2;

        virtual ~Model() = default;

        virtual int kind() const = 0;
        virtual int parameterCount() const = 0;
        // The model's parameters, null when it has none. The optimisers change
        // them in place through the non-const overload.
        virtual const double *parameters() const = 0;
        double *parameters() { return const_cast<double *>(std::as_const(*this).parameters()); }

        // Projection and unprojection report failure by returning false and
        // leave their outputs unwritten (the BAL unprojection excepted, which
        // writes its last iterate). A bare normalized model has no pixels: its
        // pixel conversions throw std::runtime_error "not implemented".
        virtual bool modelToPixel(const Eigen::Vector2f &model, Eigen::Vector2f &pixel) const = 0;
        virtual bool pixelToModel(const Eigen::Vector2f &pixel, Eigen::Vector2f &model) const = 0;
        // `params` null uses the model's own parameters. The Jacobians, when
        // not null, are written column by column: 2 x 2 by the normalized
        // input, 2 x parameterCount() by the parameters.
        virtual bool normalizedToModel(const Eigen::Vector2d &normalized, Eigen::Vector2d &model,
                                       const double *params, double *jacobianNormalized,
                                       double *jacobianParameters) const = 0;
        virtual bool modelToNormalized(const Eigen::Vector2f &model,
                                       Eigen::Vector2d &normalized) const = 0;
        // Pixels per model unit near `pixel` (no model here depends on it).
        virtual Eigen::Matrix2f pixelScale(const Eigen::Vector2f &pixel) const = 0;

        // Unit ray of model coordinates.
        bool modelToRay(const Eigen::Vector2f &model, Eigen::Vector3d &ray) const;
        // Unit ray of a pixel; the model coordinates on the way, when asked.
        bool pixelToRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &ray,
                        Eigen::Vector2f *model = nullptr) const;
        // False for rays with z below 1e-6.
        bool rayToModel(const Eigen::Vector3d &ray, Eigen::Vector2f &model) const;
        bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2f &pixel) const;
        // (c, s): the model y of the optical axis and the pixels per model unit
        // over the upper half of an image of that size. s is 0 when the top
        // centre pixel has no model coordinates.
        Eigen::Vector2f verticalCenterAndScale(int width, int height) const;

        // A plain model of `kind` with a copy of the parameters: 0 normalized
        // (count 0), 1 pinhole (count 4), 2 BAL (count 3). Another count fails
        // an internal check; another kind throws std::runtime_error
        // "not implemented".
        static std::unique_ptr<Model> create(int kind, const double *params, int count);
    };

    std::int32_t id = 0;
    // Body to this camera's coordinates.
    util::SE3 pose;
    std::unique_ptr<Model> model;
    // For a camera whose views are matched from camera 0's: their error
    // against camera 0's, as measured so far.
    StereoMatchError matchError;
    // The calibrated camera of a camera added while tracking, whose pixels
    // the map optimisation weighs normalized residuals in (a fisheye's edge
    // is squeezed: one of its pixels is a larger normalized step there);
    // null for cameras read from files: residuals in model units. Kept by
    // assign(), so working copies weigh alike.
    std::shared_ptr<const tracker::Camera> lens;
    // The lens's pixels are normalized units times its focal length
    // everywhere (a pinhole without distortion): no scale to compute.
    bool lensIsPinhole = true;

    // Copies id, pose, match error and lens into `destination` and gives it
    // a plain model of this model's kind and parameter values (a wrapped
    // model loses its tracker camera).
    void assign(Camera &destination) const;

    // Sets lens and lensIsPinhole.
    void setLens(std::shared_ptr<const tracker::Camera> calibrated);

    // The wrapped model that the SLAM camera-model setting selects, its
    // correction at the identity; any setting beyond BAL throws
    // std::runtime_error "not supported".
    static std::unique_ptr<Model> createModel(const odometry::ParametersSlam &parameters,
                                              std::shared_ptr<const tracker::Camera> camera);
};

} // namespace slam

#endif
