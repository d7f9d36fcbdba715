#ifndef TERVALO_API_CAMERA_IMPL_HPP
#define TERVALO_API_CAMERA_IMPL_HPP

// The public cameras over the internal camera models: CameraImpl presents a
// model as is, ScaledCamera presents it for images of another size. Both share
// their immutable model and are callable from any thread.

#include <memory>

#include "api/internal_api.hpp"
#include "tervalo/camera.hpp"

namespace tracker {
class Camera;
}

namespace api {

class InternalAPI::CameraImpl : public tervalo::Camera {
public:
    explicit CameraImpl(std::shared_ptr<tracker::Camera> model);

    // The ray is written whatever the result.
    bool pixelToRay(const tervalo::PixelCoordinates &pixel, tervalo::Vector3d &ray) const override;
    // The pixel is written whatever the result (unchanged where the model
    // writes nothing).
    bool rayToPixel(const tervalo::Vector3d &ray, tervalo::PixelCoordinates &pixel) const override;
    tervalo::Matrix3d getIntrinsicMatrix() const override;
    tervalo::Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

    const std::shared_ptr<tracker::Camera> &model() const { return model_; }

protected:
    std::shared_ptr<tracker::Camera> model_;
};

class InternalAPI::ScaledCamera : public InternalAPI::CameraImpl {
public:
    // Images of width x height pixels instead of the model's size.
    ScaledCamera(std::shared_ptr<tracker::Camera> model, int width, int height);

    bool pixelToRay(const tervalo::PixelCoordinates &pixel, tervalo::Vector3d &ray) const override;
    // The pixel is written only when the model projects the ray.
    bool rayToPixel(const tervalo::Vector3d &ray, tervalo::PixelCoordinates &pixel) const override;
    tervalo::Matrix3d getIntrinsicMatrix() const override;
    tervalo::Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

private:
    int width;
    int height;
    double scaleX;
    double scaleY;
};

} // namespace api

#endif
