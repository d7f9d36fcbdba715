#ifndef TERVALO_TRACKER_STEREO_RECTIFIER_HPP
#define TERVALO_TRACKER_STEREO_RECTIFIER_HPP

// tracker::StereoRectifier: the rectification of a stereo camera pair for dense
// disparity, computed once at construction. It gives two rectified camera
// models (pinhole or cylindrical, without distortion; their rectification
// rotation maps rectified rays into the original camera's frame, so images of
// the original cameras can be resampled into them) and a 4x4 matrix mapping
// (x, y, disparity, 1) of the first rectified image to a homogeneous point in
// the first camera's own (unrectified) coordinates. Immutable; any thread.

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class StereoRectifier {
public:
    using CameraPair =
        std::pair<std::shared_ptr<const Camera>, std::shared_ptr<const Camera>>;

    virtual ~StereoRectifier();
    virtual CameraPair rectifiedCameras() const = 0;
    virtual Eigen::Matrix4d disparityToPointMatrix() const = 0;

    // `imuToCamera` holds the IMU-to-camera transforms of the two cameras
    // (std::out_of_range for fewer than two). Distortion of the input cameras is
    // ignored. Reads the tracker block: useStereo (must be on),
    // undistortFocalScale, undistortWidth, rectifiedPrincipalPointShiftX/Y and
    // undistortCylindrical. Throws std::runtime_error without a baseline.
    static std::unique_ptr<StereoRectifier> create(int width, int height,
                                                   const Camera::Parameters &camera0,
                                                   const Camera::Parameters &camera1,
                                                   const std::vector<Eigen::Matrix4d> &imuToCamera,
                                                   const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
