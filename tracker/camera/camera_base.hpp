#ifndef TERVALO_TRACKER_CAMERA_BASE_HPP
#define TERVALO_TRACKER_CAMERA_BASE_HPP

// Shared part of the camera models: the image size and the intrinsic matrix
// K = [fx s cx; 0 fy cy; 0 0 1] with its inverse. Immutable after construction.

#include "tracker/camera/camera.hpp"

namespace tracker {

class CameraBase : public Camera {
public:
    bool isInside(const Eigen::Vector2d &pixel) const override;
    double getFocalLength() const override;
    void getDimensions(int &width, int &height) const override;
    Eigen::Matrix3d getRectification() const override;

    const Eigen::Matrix3d &intrinsicMatrix() const { return K; }

protected:
    CameraBase(const Parameters &parameters, int width, int height, double skew = 0.0);

    // Within the image after rounding to the nearest pixel (halves away from 0).
    bool isInsideImage(const Eigen::Vector2d &pixel) const;
    // The first two rows of K (p.x, p.y, 1).
    Eigen::Vector2d applyK(const Eigen::Vector2d &point) const {
        return Eigen::Vector2d(K(0, 0) * point.x() + K(0, 1) * point.y() + K(0, 2),
                               K(1, 1) * point.y() + K(1, 2));
    }
    // The first two rows of Kinv (u, v, 1).
    Eigen::Vector2d applyKinv(const Eigen::Vector2d &pixel) const {
        return Eigen::Vector2d(Kinv(0, 0) * pixel.x() + Kinv(0, 1) * pixel.y() + Kinv(0, 2),
                               Kinv(1, 1) * pixel.y() + Kinv(1, 2));
    }
    // Parameters holding the intrinsics of K, the given kind and coefficients.
    Parameters baseParameters(int model, std::vector<double> coefficients) const;

    int width;
    int height;
    Eigen::Matrix3d K;
    Eigen::Matrix3d Kinv;
};

} // namespace tracker

#endif
