/*
 * Lets callers use one camera object whatever projection model it holds. Each operation is
 * forwarded with std::visit to the model stored in the variant, and fixed-size results are
 * converted to dynamic Eigen types where models differ in parameter count. Choosing a model by
 * name replaces the stored one and resets its parameters, so intrinsics have to be set afterwards.
 */
#include "calib/camera/camera_variant.hpp"

#include "calib/utils/assertion.hpp"

namespace calib {
namespace {

// Selects the alternative whose NAME is `name`, with all parameters 0.
template <std::size_t Index = 0>
bool selectByName(const std::string &name, CameraVariant::Model &model) {
    // Walks the alternatives in order at compile time. The test must be if constexpr, because
    // naming an alternative past the last one would not compile.
    if constexpr (Index < std::variant_size_v<CameraVariant::Model>) {
        using Camera = std::variant_alternative_t<Index, CameraVariant::Model>;
        if (name == Camera::NAME) {
            model.emplace<Index>();
            return true;
        }
        return selectByName<Index + 1>(name, model);
    }
    return false;
}

} // namespace

std::string CameraVariant::getName() const {
    return std::visit([](const auto &camera) { return camera.getName(); }, model);
}

// When the result is false, the model held so far stays in place with its parameters.
bool CameraVariant::fromName(const std::string &name) {
    // The radial-tangential model is selected by the model-name parser itself.
    if (name == PinholeRadtan8Camera::NAME) return false;
    return selectByName(name, model);
}

int CameraVariant::parameterCount() const {
    return std::visit([](const auto &camera) { return camera.parameterCount(); }, model);
}

Eigen::VectorXd CameraVariant::getParam() const {
    // The return type is spelled out because std::visit needs the same type from every
    // alternative, while the models' parameter vectors differ in length.
    return std::visit([](const auto &camera) -> Eigen::VectorXd { return camera.getParam(); },
                      model);
}

bool CameraVariant::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    return std::visit([&](const auto &camera) { return camera.project(point, pixel); }, model);
}

bool CameraVariant::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                            Eigen::Matrix<double, 2, 4> *d_proj_d_p3d,
                            Eigen::MatrixXd *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    return std::visit(
        [&](const auto &camera) {
            using Camera = std::decay_t<decltype(camera)>;
            // Its size depends on the model, so it is filled here and then copied into the
            // caller's dynamic matrix, which takes on that size. For an invalid point the caller's
            // matrix keeps its earlier size and content, so the result must be checked before it
            // is used.
            typename Camera::ParameterJacobian byParameters;
            const bool valid = camera.project(point, pixel, d_proj_d_p3d, &byParameters);
            // kb18 writes no Jacobian for a point it cannot project.
            if (valid) *d_proj_d_param = byParameters;
            return valid;
        },
        model);
}

void CameraVariant::projectPoints(const Eigen::Matrix4d &transform,
                                  const std::vector<Eigen::Vector4d> &points,
                                  std::vector<Eigen::Vector2d> &pixels,
                                  std::vector<bool> &valid) const {
    // Both outputs get one entry per point in input order, also for points that fail, so valid[i]
    // has to be consulted before pixels[i].
    pixels.resize(points.size());
    valid.resize(points.size());
    // The visit encloses the loop, so the model is selected once per batch and not once per point.
    std::visit(
        [&](const auto &camera) {
            for (std::size_t i = 0; i < points.size(); ++i) {
                valid[i] = camera.projectTransformed(transform, points[i], pixels[i]);
            }
        },
        model);
}

bool CameraVariant::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    return std::visit([&](const auto &camera) { return camera.unproject(pixel, ray); }, model);
}

void CameraVariant::initFromPinhole(const Eigen::Vector4d &intrinsics) {
    std::visit([&](auto &camera) { camera.initFromPinhole(intrinsics); }, model);
}

void CameraVariant::addIncrement(const Eigen::VectorXd &increment) {
    std::visit(
        [&](auto &camera) {
            // The length has to match the held model before the dynamic vector is converted to
            // that model's fixed-size type.
            CALIB_ASSERT(increment.size() == camera.parameterCount());
            using Parameters = typename std::decay_t<decltype(camera)>::Parameters;
            camera.addIncrement(Parameters(increment));
        },
        model);
}

} // namespace calib
