/*
 * Merges the calibrated cameras, the scale factors and the session settings into per-camera
 * tables, which the getters then hand out. The constructor resolves the frame map first and then
 * walks the cameras: it rotates the extrinsics, derives the expected input width and scales the
 * intrinsics. Lookups by frame position go through the frame map to a camera index, while the list
 * getters use camera order. Two results may go back into the caller's `parameters`, so construct
 * this before other code reads the output transform or the time shift.
 */
#include "api/calibration.hpp"

#include <cmath>

#include "config/parameters.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// Quarter turns clockwise of a camera's images, applied to its extrinsics.
Eigen::Matrix4d imageRotation(int quarterTurns) {
    // The result is multiplied from the left, so it turns camera coordinates about the viewing
    // axis. One turn maps (1, 0) to (0, 1): what pointed right now points down. Values outside 1
    // to 3 give the identity.
    Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
    switch (quarterTurns) {
    case 1: r.topLeftCorner<2, 2>() << 0, -1, 1, 0; break;
    case 2: r.topLeftCorner<2, 2>() << -1, 0, 0, -1; break;
    case 3: r.topLeftCorner<2, 2>() << 0, 1, -1, 0; break;
    default: break;
    }
    return r;
}

class CalibrationImpl final : public Calibration {
public:
    CalibrationImpl(const CameraCalibrations &cameras, const std::vector<double> &scaleFactors,
                    odometry::Parameters &parameters) {
        const std::size_t n = cameras.size();
        const std::vector<int> &map = parameters.odometry.frameToCameraInd;
        // A lone 0 stands for one frame per camera in calibration order: with three cameras it
        // becomes 0, 1, 2. Other lists are taken literally.
        if (map.size() == 1 && map[0] == 0) {
            for (std::size_t i = 0; i < n; ++i) frameToCameraInd.push_back(i);
        } else {
            for (int k : map) {
                if (k < 0 || static_cast<std::size_t>(k) >= n) {
                    util::throwError("Invalid index %d in `frameToCameraInd`. Calibration has "
                                     "%zu cameras.",
                                     k, n);
                }
                frameToCameraInd.push_back(static_cast<std::size_t>(k));
            }
        }

        const std::vector<int> &rotations = parameters.tracker.imageRotations;
        // A leading -1 switches rotation off for all cameras, whatever the later entries hold.
        const bool rotate = !rotations.empty() && rotations[0] != -1;
        double shiftSum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            CameraCalibration r = cameras[i];
            shiftSum += r.imuToCameraShiftSeconds;
            const double f = i < scaleFactors.size() ? scaleFactors[i] : 1.0;
            // Taken before the rotation below, so the output transform is that of the unrotated
            // camera 0.
            if (parameters.odometry.useFirstCameraAsOutput && i == 0) {
                parameters.imuToOutput = r.imuToCamera;
            }
            int width = r.imageWidth;
            if (rotate && rotations.size() > i) {
                const int k = rotations[i];
                r.imuToCamera = imageRotation(k) * r.imuToCamera;
                // The size fields stay as calibrated; odd turns swap the image axes.
                if (k % 2 == 1) width = r.imageHeight;
            }
            // Turn first, then scale: a 1280x720 camera with one turn and factor 0.5 expects 720 *
            // 0.5 = 360.
            inputWidths.push_back(static_cast<int>(std::round(width * f)));
            scaleIntrinsic(i, "focalLengthX", r.focalLengthX, f);
            scaleIntrinsic(i, "focalLengthY", r.focalLengthY, f);
            scaleIntrinsic(i, "principalPointX", r.principalPointX, f);
            scaleIntrinsic(i, "principalPointY", r.principalPointY, f);
            imuToCameras.push_back(r.imuToCamera);
            rollingShutters.emplace_back(r.shutterRollTimeSeconds, r.rollingShutterLeftToRight);
            this->cameras.push_back(std::move(r));
        }
        // A shift already set in the parameters wins. Without cameras the sum is 0, so the
        // division by `n` is not reached. Shifts of 0.004 and 0.006 give 0.005.
        if (shiftSum != 0.0 && parameters.odometry.timeShiftSeconds == 0.0) {
            parameters.odometry.timeShiftSeconds = shiftSum / static_cast<double>(n);
        }
    }

    Eigen::Matrix4d getImuToCamera(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCameraInd.size()) {
            util::throwError("Cannot get extrinsics for frame %zu / %zu.", frameIndex,
                             frameToCameraInd.size());
        }
        return imuToCameras.at(frameToCameraInd[frameIndex]);
    }

    CameraCalibration getCamera(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCameraInd.size()) {
            util::throwError("Cannot get camera for frame %zu / %zu.", frameIndex,
                             frameToCameraInd.size());
        }
        return cameras.at(frameToCameraInd[frameIndex]);
    }

    void checkFrameResolution(std::size_t frameIndex, int width, int height) const override {
        // Unlike in the getters above, a position outside the frame map passes silently.
        if (frameIndex >= frameToCameraInd.size()) return;
        const std::size_t camera = frameToCameraInd[frameIndex];
        if (camera >= inputWidths.size() || inputWidths[camera] < 0) return;
        if (width != inputWidths[camera]) {
            util::throwError("Camera #%d frame resolution %dx%d does not match scaled "
                             "calibration.json inputWidth: %d.",
                             static_cast<int>(camera), width, height, inputWidths[camera]);
        }
    }

    const Matrices &getImuToCameras() const override { return imuToCameras; }
    const RollingShutters &getRollingShutters() const override { return rollingShutters; }
    const std::vector<std::size_t> &getFrameToCameraInd() const override {
        return frameToCameraInd;
    }

private:
    static void scaleIntrinsic(std::size_t camera, const char *name, double &value, double f) {
        // The negated comparison also refuses NaN, which `value <= 0.0` would let through.
        if (!(value > 0.0)) {
            util::throwError("Camera %ld has invalid %s (%f)", static_cast<long>(camera), name,
                             value);
        }
        value *= f;
    }

    Matrices imuToCameras;
    RollingShutters rollingShutters;
    CameraCalibrations cameras;
    std::vector<std::size_t> frameToCameraInd;
    std::vector<int> inputWidths;
};

} // namespace

std::unique_ptr<Calibration> Calibration::create(const CameraCalibrations &cameras,
                                                 const std::vector<double> &scaleFactors,
                                                 odometry::Parameters &parameters) {
    return std::make_unique<CalibrationImpl>(cameras, scaleFactors, parameters);
}

} // namespace api
