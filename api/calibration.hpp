#ifndef TERVALO_API_CALIBRATION_HPP
#define TERVALO_API_CALIBRATION_HPP

// api::Calibration: the live session's camera calibration after image
// scaling and rotation, built once in the session's constructor and
// read-only afterwards (any thread may read it). Maps frame positions of a
// frame set to calibrated cameras (the frameToCameraInd setting) and checks
// incoming frame widths against the scaled calibration.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "config/camera_calibration.hpp"

namespace odometry {
struct Parameters;
}

namespace api {

class Calibration {
public:
    using Matrices = std::vector<Eigen::Matrix4d>;
    // Roll time in seconds and whether rows are read left to right.
    using RollingShutters = std::vector<std::pair<double, bool>>;

    virtual ~Calibration() = default;

    // Of the camera of frame position `frameIndex`; positions outside the
    // frame map throw std::runtime_error.
    virtual Eigen::Matrix4d getImuToCamera(std::size_t frameIndex) const = 0;
    virtual CameraCalibration getCamera(std::size_t frameIndex) const = 0;
    // Throws when the width differs from the scaled calibration's image
    // width of the frame's camera; unknown widths are not checked and the
    // height is never compared.
    virtual void checkFrameResolution(std::size_t frameIndex, int width, int height) const = 0;
    // Per calibrated camera, in camera order.
    virtual const Matrices &getImuToCameras() const = 0;
    virtual const RollingShutters &getRollingShutters() const = 0;
    virtual const std::vector<std::size_t> &getFrameToCameraInd() const = 0;

    // One scale factor per camera. May set `imuToOutput` (useFirstCameraAsOutput)
    // and `timeShiftSeconds` (mean imuToCameraShiftSeconds when it is 0) in
    // `parameters`. Throws std::runtime_error for an invalid frame map or a
    // camera without positive intrinsics.
    static std::unique_ptr<Calibration> create(const CameraCalibrations &cameras,
                                               const std::vector<double> &scaleFactors,
                                               odometry::Parameters &parameters);
};

} // namespace api

#endif
