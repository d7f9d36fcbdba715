#ifndef TERVALO_TESTS_ODOMETRY_VISUAL_UPDATE_FIXTURES_HPP
#define TERVALO_TESTS_ODOMETRY_VISUAL_UPDATE_FIXTURES_HPP

// Fixtures of the visual-update tests: a filter whose current pose and trail
// poses hold chosen values, and a rig of pinhole camera frames with chosen
// IMU-to-camera transforms and rolling shutters.

#include <cstddef>
#include <map>
#include <memory>
#include <numeric>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_state_layout.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tests/support/test_lenses.hpp"

namespace test {

struct PoseValue {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (w, x, y, z).
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
};

inline Eigen::Vector4d quaternionWxyz(const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

inline Eigen::Matrix4d rigidTransform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;
    return T;
}

// A filter whose poses (by trail index: -1 the current pose, i >= 0 trail
// slot i) hold the given values. The values are put in by an exact linear
// measurement, so trail quaternions keep their norm; the current orientation
// is renormalised by the update (give it a unit quaternion).
// With `trailTimes` (newest first) the trail slots get those times and the
// filter the time `currentTime` first.
inline std::unique_ptr<odometry::EKF> filterWithPoses(const odometry::Parameters &parameters,
                                                      const std::map<int, PoseValue> &poses,
                                                      const std::vector<double> &trailTimes = {},
                                                      double currentTime = 0.0) {
    std::unique_ptr<odometry::EKF> ekf = odometry::EKF::create(parameters);
    if (!trailTimes.empty()) {
        for (std::size_t i = trailTimes.size(); i-- > 0;) {
            ekf->setTime(trailTimes[i]);
            ekf->augmentTrail(-1);
        }
        ekf->setTime(currentTime);
    }
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    const int n = ekf->getStateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(7 * static_cast<int>(poses.size()), n);
    Eigen::VectorXd z(H.rows());
    int row = 0;
    for (const auto &[index, pose] : poses) {
        const int position = index < 0 ? layout.pos : layout.cam + 7 * index;
        const int orientation = index < 0 ? layout.ori : layout.cam + 7 * index + 3;
        for (int k = 0; k < 3; ++k) {
            H(row, position + k) = 1.0;
            z(row++) = pose.position(k);
        }
        for (int k = 0; k < 4; ++k) {
            H(row, orientation + k) = 1.0;
            z(row++) = pose.orientation(k);
        }
    }
    ekf->updateLinear(z, H, Eigen::MatrixXd::Zero(H.rows(), H.rows()));
    return ekf;
}

// Pinhole frames, one per IMU-to-camera transform, configured as a frame set
// would be from the calibration (no images).
class CameraRig {
public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr double FOCAL_LENGTH = 400.0;

    explicit CameraRig(const std::vector<Eigen::Matrix4d> &imuToCameras,
                       const std::vector<tracker::Frame::RollingShutter> &rollingShutters = {},
                       double focalLength = FOCAL_LENGTH) {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = focalLength;
        p.principalPointX = WIDTH / 2.0;
        p.principalPointY = HEIGHT / 2.0;
        camera = tracker::Camera::create(p, WIDTH, HEIGHT);
        set.resize(imuToCameras.size());
        set.reset(0.0, 0, nullptr);
        for (auto &frame : set.frames) {
            frame->setValid(true);
            frame->setGivenWidth(WIDTH);
            frame->setGivenHeight(HEIGHT);
            frame->camera = camera;
        }
        std::vector<std::size_t> frameToCamera(imuToCameras.size());
        std::iota(frameToCamera.begin(), frameToCamera.end(), 0);
        set.configure(nullptr, frameToCamera, imuToCameras, rollingShutters, parameters);
    }

    std::vector<const tracker::Frame *> frames() const {
        std::vector<const tracker::Frame *> out;
        for (const auto &frame : set.frames) out.push_back(frame.get());
        return out;
    }

    // Pixel of a camera-frame point.
    Eigen::Vector2d pixelOf(const Eigen::Vector3d &point) const {
        Eigen::Vector2d pixel;
        camera->rayToPixel(point, pixel);
        return pixel;
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    tracker::FrameSet set;
};

} // namespace test

#endif
