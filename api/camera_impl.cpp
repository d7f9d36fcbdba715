/*
 * Converts between the public value types and the Eigen types of the internal camera model, and
 * derives intrinsic and OpenGL matrices from that model. The base camera passes pixels through
 * unscaled, while the scaled one divides them on the way into the model and multiplies them on the
 * way out. A projection matrix combines an intrinsic matrix with an image size, so the two must
 * describe the same resolution. The pinhole builder at the end makes a model from a matrix and
 * wraps it unscaled.
 */
#include "api/camera_impl.hpp"

#include "tracker/camera/camera.hpp"

namespace api {
namespace {

// Maps the camera (z forward, image y down) into OpenGL clip coordinates (y up).
tervalo::Matrix4d openGlProjection(const tervalo::Matrix3d &k, int width, int height,
                                   double nearClip, double farClip) {
    // The last row copies z into w, so the later division by w is the perspective divide. Depth
    // runs from -1 at the near plane to 1 at the far one: clips 1 and 3 give (2 * z - 3) / z,
    // which is -1 at z = 1 and 1 at z = 3. The two clip distances must differ, as their difference
    // is the divisor.
    const double w = width, h = height;
    return {{{2.0 * k[0][0] / w, 2.0 * k[0][1] / w, 2.0 * k[0][2] / w - 1.0, 0.0},
             {-2.0 * k[1][0] / h, -2.0 * k[1][1] / h, 1.0 - 2.0 * k[1][2] / h, 0.0},
             {0.0, 0.0, (farClip + nearClip) / (farClip - nearClip),
              -2.0 * farClip * nearClip / (farClip - nearClip)},
             {0.0, 0.0, 1.0, 0.0}}};
}

tervalo::Matrix3d intrinsicMatrix(const tracker::Camera &model, double scaleX, double scaleY) {
    const tracker::Camera::Parameters p = model.getParameters();
    return {{{scaleX * p.focalLengthX, 0.0, scaleX * p.principalPointX},
             {0.0, scaleY * p.focalLengthY, scaleY * p.principalPointY},
             {0.0, 0.0, 1.0}}};
}

} // namespace

InternalAPI::CameraImpl::CameraImpl(std::shared_ptr<tracker::Camera> model)
    : model_(std::move(model)) {}

bool InternalAPI::CameraImpl::pixelToRay(const tervalo::PixelCoordinates &pixel,
                                         tervalo::Vector3d &ray) const {
    // Seeded with the caller's ray, so whatever the model leaves unwritten comes back unchanged.
    Eigen::Vector3d result(ray.x, ray.y, ray.z);
    const bool ok = model_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), result);
    ray = {result.x(), result.y(), result.z()};
    return ok;
}

bool InternalAPI::CameraImpl::rayToPixel(const tervalo::Vector3d &ray,
                                         tervalo::PixelCoordinates &pixel) const {
    Eigen::Vector2d result(pixel.x, pixel.y);
    const bool ok = model_->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), result);
    pixel = {static_cast<float>(result.x()), static_cast<float>(result.y())};
    return ok;
}

tervalo::Matrix3d InternalAPI::CameraImpl::getIntrinsicMatrix() const {
    return intrinsicMatrix(*model_, 1.0, 1.0);
}

tervalo::Matrix4d InternalAPI::CameraImpl::getProjectionMatrixOpenGL(double nearClip,
                                                                     double farClip) const {
    int width, height;
    model_->getDimensions(width, height);
    return openGlProjection(getIntrinsicMatrix(), width, height, nearClip, farClip);
}

InternalAPI::ScaledCamera::ScaledCamera(std::shared_ptr<tracker::Camera> model, int width,
                                        int height)
    : CameraImpl(std::move(model)), width(width), height(height) {
    // Read through `model_`, because the argument was moved into the base. Images of 320x240 over
    // a 640x480 model give 0.5 for both scales.
    int modelWidth, modelHeight;
    model_->getDimensions(modelWidth, modelHeight);
    scaleX = static_cast<double>(width) / modelWidth;
    scaleY = static_cast<double>(height) / modelHeight;
}

bool InternalAPI::ScaledCamera::pixelToRay(const tervalo::PixelCoordinates &pixel,
                                           tervalo::Vector3d &ray) const {
    Eigen::Vector3d result(ray.x, ray.y, ray.z);
    const bool ok =
        model_->pixelToRay(Eigen::Vector2d(pixel.x / scaleX, pixel.y / scaleY), result);
    ray = {result.x(), result.y(), result.z()};
    return ok;
}

bool InternalAPI::ScaledCamera::rayToPixel(const tervalo::Vector3d &ray,
                                           tervalo::PixelCoordinates &pixel) const {
    // The base call writes its pixel even on failure, so it works on a local copy and the caller's
    // pixel survives a false result.
    tervalo::PixelCoordinates modelPixel = pixel;
    if (!CameraImpl::rayToPixel(ray, modelPixel)) return false;
    pixel = {static_cast<float>(modelPixel.x * scaleX), static_cast<float>(modelPixel.y * scaleY)};
    return true;
}

tervalo::Matrix3d InternalAPI::ScaledCamera::getIntrinsicMatrix() const {
    return intrinsicMatrix(*model_, scaleX, scaleY);
}

tervalo::Matrix4d InternalAPI::ScaledCamera::getProjectionMatrixOpenGL(double nearClip,
                                                                       double farClip) const {
    // The scales cancel, as in 2 * (scaleX * f) / (scaleX * w), so apart from rounding this equals
    // the unscaled camera's matrix.
    return openGlProjection(getIntrinsicMatrix(), width, height, nearClip, farClip);
}

} // namespace api

namespace tervalo {

std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3d &intrinsicMatrix, int width,
                                             int height) {
    tracker::Camera::Parameters parameters;
    parameters.model = 0;
    parameters.focalLengthX = intrinsicMatrix[0][0];
    parameters.focalLengthY = intrinsicMatrix[1][1];
    parameters.principalPointX = intrinsicMatrix[0][2];
    parameters.principalPointY = intrinsicMatrix[1][2];
    parameters.fieldOfView = 180.0f;
    std::shared_ptr<tracker::Camera> model = tracker::Camera::create(parameters, width, height);
    return std::make_unique<api::InternalAPI::CameraImpl>(std::move(model));
}

} // namespace tervalo
