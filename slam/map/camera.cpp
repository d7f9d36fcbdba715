/*
 * Implements the camera models that carry SLAM between rays, model coordinates and pixels, and the
 * copying and creation of the cameras that hold them. Projection divides a ray by z, applies the
 * model's parameters in normalizedToModel and then calls modelToPixel; unprojection runs the
 * inverse steps in the opposite order. The parameter maths sits in the normalized classes, and a
 * template layer on top decides what a pixel is: either the model coordinates themselves or
 * whatever a wrapped tracker camera computes. Camera::Model::create builds the first sort from
 * stored numbers, Camera::createModel the second from a setting. Parameters live in an array
 * inside each model, so optimisers that write to it change later projections at once.
 */
#include "slam/map/camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/pixel_scale.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Marked noreturn so that functions with a return value, such as the pixel conversions below and
// the default case of create, can end in this call without a return statement.
[[noreturn]] void notImplemented() { util::throwError("not implemented"); }

// Holds the N parameter values and answers the queries about them; K is the kind number that
// create takes, so kind(), parameters() and parameterCount() together are enough to rebuild a
// plain model.
template <int N, int K>
class ModelBase : public Camera::Model {
public:
    int kind() const override { return K; }
    int parameterCount() const override { return N; }
    const double *parameters() const override { return N > 0 ? values.data() : nullptr; }

protected:
    ModelBase() = default;
    // Copies exactly N values, so `params` must point to at least that many; the caller keeps its
    // own array.
    explicit ModelBase(const double *params) { std::copy(params, params + N, values.begin()); }

    // Lets a caller evaluate trial parameters without writing them into the model; null falls back
    // to the stored values.
    const double *chosen(const double *params) const { return params ? params : values.data(); }

    std::array<double, N> values{};
};

class NormalizedModel : public ModelBase<0, Camera::Model::KIND_NORMALIZED> {
public:
    NormalizedModel() = default;
    // Accepts and ignores a pointer so that WrappedModel can construct each base in the same way,
    // here with null.
    explicit NormalizedModel(const double *) {}

    bool modelToPixel(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
        notImplemented();
    }
    bool pixelToModel(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
        notImplemented();
    }
    // With no parameters there are no parameter columns, so the last pointer is left untouched
    // even when it is given.
    bool normalizedToModel(const Eigen::Vector2d &normalized, Eigen::Vector2d &model, const double *,
                           double *jacobianNormalized, double *) const override {
        model = normalized;
        if (jacobianNormalized) {
            jacobianNormalized[0] = 1.0;
            jacobianNormalized[1] = 0.0;
            jacobianNormalized[2] = 0.0;
            jacobianNormalized[3] = 1.0;
        }
        return true;
    }
    bool modelToNormalized(const Eigen::Vector2f &model,
                           Eigen::Vector2d &normalized) const override {
        normalized = model.cast<double>();
        return true;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override {
        return Eigen::Matrix2f::Identity();
    }
};

// (u, v) = (fx x + cx, fy y + cy).
class NormalizedPinholeModel : public ModelBase<4, Camera::Model::KIND_PINHOLE> {
public:
    NormalizedPinholeModel() = default;
    explicit NormalizedPinholeModel(const double *params) : ModelBase(params) {}

    bool normalizedToModel(const Eigen::Vector2d &n, Eigen::Vector2d &model, const double *params,
                           double *jacobianNormalized, double *jacobianParameters) const override {
        // For example, with fx = 500 and cx = 320, a normalized x of 0.1 gives u = 370.
        const double *p = chosen(params);
        model = Eigen::Vector2d(p[0] * n.x() + p[2], p[1] * n.y() + p[3]);
        if (jacobianNormalized) {
            jacobianNormalized[0] = p[0];
            jacobianNormalized[1] = 0.0;
            jacobianNormalized[2] = 0.0;
            jacobianNormalized[3] = p[1];
        }
        if (jacobianParameters) {
            // One column of (du, dv) per parameter in the order fx, fy, cx, cy. This must match
            // the order in `values`, or an optimiser would apply its steps to the wrong parameter.
            const double columns[8] = {n.x(), 0.0, 0.0, n.y(), 1.0, 0.0, 0.0, 1.0};
            std::copy(columns, columns + 8, jacobianParameters);
        }
        return true;
    }
    bool modelToNormalized(const Eigen::Vector2f &model,
                           Eigen::Vector2d &normalized) const override {
        const double *p = values.data();
        // A focal length near zero cannot be inverted; returning before the division leaves
        // `normalized` unwritten.
        if (std::min(std::abs(p[0]), std::abs(p[1])) < 1e-6) return false;
        normalized = Eigen::Vector2d((model.x() - p[2]) / p[0], (model.y() - p[3]) / p[1]);
        return true;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override {
        return Eigen::Matrix2f::Identity();
    }
};

// (u, v) = f (1 + k1 r^2 + k2 r^4) (x, y).
class NormalizedBALModel : public ModelBase<3, Camera::Model::KIND_BAL> {
public:
    NormalizedBALModel() = default;
    explicit NormalizedBALModel(const double *params) : ModelBase(params) {}

    bool normalizedToModel(const Eigen::Vector2d &n, Eigen::Vector2d &model, const double *params,
                           double *jacobianNormalized, double *jacobianParameters) const override {
        const double *p = chosen(params);
        const double f = p[0], k1 = p[1], k2 = p[2];
        const double r2 = n.squaredNorm();
        // The distortion factor grows with the radius only. With f = 500, k1 = 0.1, k2 = 0 and n =
        // (0.5, 0), r2 is 0.25, d is 1.025 and u is 256.25.
        const double d = 1.0 + k1 * r2 + k2 * r2 * r2;
        model = f * d * n;
        if (jacobianNormalized) {
            // g is the gradient of d by n, so the product rule on f d n gives f (d I + n g^T). The
            // off-diagonal entries are equal, as both are f x y times the same factor.
            const Eigen::Vector2d g = (2.0 * k1 + 4.0 * k2 * r2) * n;
            jacobianNormalized[0] = f * (d + n.x() * g.x());
            jacobianNormalized[1] = f * (n.y() * g.x());
            jacobianNormalized[2] = f * (n.x() * g.y());
            jacobianNormalized[3] = f * (d + n.y() * g.y());
        }
        if (jacobianParameters) {
            const Eigen::Vector2d byF = d * n, byK1 = f * r2 * n, byK2 = f * r2 * r2 * n;
            const double columns[6] = {byF.x(), byF.y(), byK1.x(), byK1.y(), byK2.x(), byK2.y()};
            std::copy(columns, columns + 6, jacobianParameters);
        }
        return true;
    }

    // Newton iteration on rho (1 + k1 rho^2 + k2 rho^4) = |model| / f.
    bool modelToNormalized(const Eigen::Vector2f &model,
                           Eigen::Vector2d &normalized) const override {
        // Only the radius needs solving, because the distortion keeps the direction. Continuing
        // the example above, u = 256.25 gives rho0 = 0.5125; the first step lands near 0.50002 and
        // the second finds an error of about 0.00002, which ends the loop at about 0.5.
        const double f = values[0], k1 = values[1], k2 = values[2];
        if (std::abs(f) < 1e-6) return false;
        const Eigen::Vector2d p = model.cast<double>() / f;
        const double rho0 = p.norm();
        double rho = rho0;
        bool converged = false;
        for (int iteration = 0; iteration < 20 && !converged; ++iteration) {
            const double rho2 = rho * rho;
            const double h = 1.0 + 3.0 * k1 * rho2 + 5.0 * k2 * rho2 * rho2;
            // h is the slope of the distorted radius. Where it vanishes the Newton step would blow
            // up, so this exit gives up without writing `normalized`, unlike running out of
            // iterations.
            if (std::abs(h) < 1e-6) return false;
            const double e = rho * (1.0 + k1 * rho2 + k2 * rho2 * rho2) - rho0;
            rho -= e / h;
            // e was measured before the update, so the returned radius is one step better than the
            // one tested. The tolerance is in normalized units, since the model coordinates were
            // divided by f.
            converged = std::abs(e) < 1e-4;
        }
        // Direction of p, scaled first so that tiny and huge inputs keep it.
        const double largest = p.cwiseAbs().maxCoeff();
        // The largest component of `scaled` has magnitude 1, so its norm lies between 1 and
        // sqrt(2) and can be divided by. A zero input has no direction and takes the other branch,
        // which avoids 0/0.
        if (largest > 0.0) {
            const Eigen::Vector2d scaled = p / largest;
            normalized = rho * scaled / scaled.norm();
        } else {
            normalized = Eigen::Vector2d::Zero();
        }
        return converged;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override {
        return Eigen::Matrix2f::Identity();
    }
};

// Keeps the focal length seen by the first pixelScale call, so the scale of
// residuals does not drift while the optimiser changes the focal length.
template <typename T>
class StoreInitialFocalLengthHack : public T {
public:
    using T::T;

protected:
    // Mutable because pixelScale is const. The flag, not the -1 placeholder, tells whether a value
    // was stored.
    mutable bool initialFocalLengthStored = false;
    mutable float initialFocalLength = -1.0f;
};

// Model coordinates are pixels.
template <typename T>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<T> {
public:
    using StoreInitialFocalLengthHack<T>::StoreInitialFocalLengthHack;

    bool modelToPixel(const Eigen::Vector2f &model, Eigen::Vector2f &pixel) const override {
        pixel = model;
        return true;
    }
    bool pixelToModel(const Eigen::Vector2f &pixel, Eigen::Vector2f &model) const override {
        model = pixel;
        return true;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override {
        if (!this->initialFocalLengthStored) {
            // The first parameter is fx for the pinhole and f for BAL. A pinhole with fx = 500 and
            // fy = 510 therefore gets 500 on both axes.
            this->initialFocalLength = static_cast<float>(this->values[0]);
            this->initialFocalLengthStored = true;
        }
        return focalScale(this->initialFocalLength);
    }
    virtual Eigen::Matrix2f focalScale(float focalLength) const {
        return focalLength * Eigen::Matrix2f::Identity();
    }
};

using PinholeModel = PixelCoordinateModel<NormalizedPinholeModel>;
using BALModel = PixelCoordinateModel<NormalizedBALModel>;

// Model coordinates are the tracker camera's normalized coordinates; the
// model's own parameters correct SLAM's normalized coordinates towards them.
template <typename T>
class WrappedModel : public T {
public:
    // `camera` must not be null, as the pixel conversions dereference it. pixelScale stays the
    // identity of the base T, because the pixel-coordinate layer is not part of this class.
    WrappedModel(std::shared_ptr<const tracker::Camera> camera, const double *params)
        : T(params), camera(std::move(camera)) {}

    // The model's parameters play no part here: normalizedToModel has already applied them, and
    // the tracker camera takes the result as the direction (x, y, 1).
    bool modelToPixel(const Eigen::Vector2f &model, Eigen::Vector2f &pixel) const override {
        const Eigen::Vector3d bearing =
            Eigen::Vector3d(model.x(), model.y(), 1.0).normalized();
        // A local result keeps `pixel` unwritten when the ray does not project.
        Eigen::Vector2d result;
        if (!camera->rayToPixel(bearing, result)) return false;
        pixel = result.cast<float>();
        return true;
    }
    bool pixelToModel(const Eigen::Vector2f &pixel, Eigen::Vector2f &model) const override {
        Eigen::Vector2d normalized;
        if (!camera->normalizePixel(pixel.cast<double>(), normalized)) return false;
        model = normalized.cast<float>();
        return true;
    }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

} // namespace

bool Camera::Model::modelToRay(const Eigen::Vector2f &model, Eigen::Vector3d &ray) const {
    Eigen::Vector2d normalized;
    if (!modelToNormalized(model, normalized)) return false;
    ray = Eigen::Vector3d(normalized.x(), normalized.y(), 1.0).normalized();
    return true;
}

bool Camera::Model::pixelToRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &ray,
                               Eigen::Vector2f *model) const {
    Eigen::Vector2f coordinates;
    if (!pixelToModel(pixel, coordinates)) return false;
    // Written before the ray is computed, so `model` can hold a value even when the call returns
    // false.
    if (model) *model = coordinates;
    return modelToRay(coordinates, ray);
}

bool Camera::Model::rayToModel(const Eigen::Vector3d &ray, Eigen::Vector2f &model) const {
    // Rejects rays behind or beside the camera before the division by z. The ray need not have
    // unit length, but the limit applies to z as given.
    if (ray.z() < 1e-6) return false;
    Eigen::Vector2d result;
    if (!normalizedToModel(ray.head<2>() / ray.z(), result, nullptr, nullptr, nullptr)) {
        return false;
    }
    model = result.cast<float>();
    return true;
}

bool Camera::Model::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2f &pixel) const {
    Eigen::Vector2f model;
    return rayToModel(ray, model) && modelToPixel(model, pixel);
}

Eigen::Vector2f Camera::Model::verticalCenterAndScale(int width, int height) const {
    // The optical axis is normalized (0, 0), so its model y is the principal point's y for a
    // pinhole and 0 for BAL.
    Eigen::Vector2d axis;
    normalizedToModel(Eigen::Vector2d::Zero(), axis, nullptr, nullptr, nullptr);
    const float center = static_cast<float>(axis.y());
    Eigen::Vector2f top;
    if (!pixelToModel(Eigen::Vector2f(static_cast<float>(width / 2), 0.0f), top)) {
        return Eigen::Vector2f(center, 0.0f);
    }
    // Half the image height in pixels over the same span in model units. With the axis at model y
    // 0, a height of 480 and a top pixel at -0.48, the scale is 240 / 0.48 = 500.
    return Eigen::Vector2f(center, static_cast<float>(height) * 0.5f / (center - top.y()));
}

std::unique_ptr<Camera::Model> Camera::Model::create(int kind, const double *params, int count) {
    switch (kind) {
    case KIND_NORMALIZED:
        // The count must fit the kind because the constructors copy a fixed number of values
        // without knowing the array's length.
        TERVALO_CHECK(count == 0);
        return std::make_unique<NormalizedModel>();
    case KIND_PINHOLE:
        TERVALO_CHECK(count == 4);
        return std::make_unique<PinholeModel>(params);
    case KIND_BAL:
        TERVALO_CHECK(count == 3);
        return std::make_unique<BALModel>(params);
    default:
        notImplemented();
    }
}

void Camera::assign(Camera &destination) const {
    destination.id = id;
    destination.pose = pose;
    destination.matchError = matchError;
    destination.lens = lens;
    destination.lensIsPinhole = lensIsPinhole;
    // The parameters are copied, so optimising one camera leaves the other unchanged, while the
    // lens is shared. A recorded initial focal length is not carried over: the new model takes its
    // own at its first pixelScale call.
    destination.model =
        model ? Model::create(model->kind(), model->parameters(), model->parameterCount()) : nullptr;
}

void Camera::setLens(std::shared_ptr<const tracker::Camera> calibrated) {
    // Must come before the move below, which empties `calibrated`. A null camera counts as a
    // pinhole.
    lensIsPinhole = !calibrated || tracker::hasIdentityPixelScale(*calibrated, calibrated->getFocalLength());
    lens = std::move(calibrated);
}

std::unique_ptr<Camera::Model> Camera::createModel(const odometry::ParametersSlam &parameters,
                                                   std::shared_ptr<const tracker::Camera> camera) {
    using Setting = odometry::ParametersSlam::SlamCameraModel;
    // With these values normalizedToModel returns its input, so a new camera projects exactly as
    // the tracker camera does until its parameters are changed.
    static constexpr double PINHOLE_IDENTITY[4] = {1.0, 1.0, 0.0, 0.0};
    static constexpr double BAL_IDENTITY[3] = {1.0, 0.0, 0.0};
    switch (parameters.slamCameraModel) {
    case int(Setting::NORMALIZED):
        return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera), nullptr);
    case int(Setting::PINHOLE):
        return std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera),
                                                                       PINHOLE_IDENTITY);
    case int(Setting::BAL):
        return std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera),
                                                                   BAL_IDENTITY);
    default:
        util::throwError("not supported");
    }
}

} // namespace slam
