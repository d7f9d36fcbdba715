/*
 * Makes a synthetic calibration recording of a camera sweeping in front of an AprilGrid, and
 * returns the true intrinsics and extrinsics to compare with. One smooth path, given as a function
 * of time, drives both the rendered images and the IMU samples, so the two agree with each other.
 * Both are fed in time order to a Vio built only to record, which writes the folder. If PNG frames
 * are wanted, they replace the recorded video once the Vio is gone.
 */
#include "tests/wrappers/calibration/aprilgrid_recording.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>

#include "calib/camera/camera_variant.hpp"
#include "calib/camera/pinhole_camera.hpp"
#include "examples/synthetic/recording_files.hpp"
#include "tervalo/vio.hpp"
#include "tests/wrappers/calibration/target_rendering.hpp"

namespace test {
namespace {

using calib::lie::SE3;
using calib::lie::SO3;

constexpr double GRID_TAG_SIZE = 0.04;
constexpr double GRID_CENTRE = (6 * GRID_TAG_SIZE * 1.3 - 0.3 * GRID_TAG_SIZE) / 2;
constexpr double SWEEP_GRAVITY = 9.81;

// The camera's pose in target coordinates: 0.3-0.38 m from the grid's
// centre, swaying a few centimetres and turning up to about 17 degrees.
SE3 sweepCameraInTarget(double t) {
    // Each axis has its own frequency in hertz, from 0.17 to 0.41, so the six motions do not move
    // in step and can be told apart.
    const double tau = 2.0 * M_PI;
    return viewOfTarget(GRID_CENTRE + 0.04 * std::sin(tau * 0.31 * t),
                        GRID_CENTRE + 0.04 * std::sin(tau * 0.23 * t + 1.0),
                        0.34 + 0.04 * std::sin(tau * 0.17 * t + 2.0),
                        0.3 * std::sin(tau * 0.41 * t), 0.3 * std::sin(tau * 0.35 * t + 0.5),
                        0.3 * std::sin(tau * 0.27 * t + 1.0));
}

std::string matrixJson(const Eigen::Matrix4d &m) {
    std::ostringstream text;
    // 17 significant digits bring a double back exactly, so the file holds the same values as the
    // returned truth.
    text.precision(17);
    text << "[";
    for (int r = 0; r < 4; ++r) {
        text << (r ? "," : "") << "[" << m(r, 0) << "," << m(r, 1) << "," << m(r, 2) << ","
             << m(r, 3) << "]";
    }
    text << "]";
    return text.str();
}

std::string sweepCalibrationJson(const AprilGridRecordingSpec &spec,
                                 const AprilGridRecordingTruth &truth) {
    std::ostringstream text;
    text.precision(17);
    // The intrinsics are ordered as focal lengths x and y, then principal point x and y, as
    // writeAprilGridRecording fills them.
    text << "{\"cameras\":[{\"focalLengthX\":" << truth.intrinsics[0]
         << ",\"focalLengthY\":" << truth.intrinsics[1]
         << ",\"principalPointX\":" << truth.intrinsics[2]
         << ",\"principalPointY\":" << truth.intrinsics[3] << ",\"model\":\"pinhole\""
         << ",\"imageWidth\":" << spec.width << ",\"imageHeight\":" << spec.height
         << ",\"imuToCamera\":" << matrixJson(truth.imuToCamera.matrix()) << "}]}";
    return text.str();
}

// Feeds the IMU samples (body rate and specific force, by central
// differences of the IMU's path) up to `until` seconds.
class SweepImu {
public:
    explicit SweepImu(const SE3 &cameraToImu) : cameraToImu_(cameraToImu) {}

    void feedUntil(tervalo::Vio &vio, double until) {
        // next_ survives between calls, so each sample is fed once and in order. Time comes from
        // the index instead of a running sum, which avoids drift. The bound is inclusive: a first
        // call with 0.1 feeds samples 0 to 20.
        for (; next_ / RATE <= until; ++next_) {
            const double t = next_ / RATE;
            const PathMotion motion =
                pathMotion([this](double time) { return imuInTarget(time); }, t);
            const Eigen::Vector3d &rate = motion.bodyRate;
            // An accelerometer at rest senses the push against gravity, so 9.81 is added along the
            // target's +Y, making -Y down. The inverse rotation brings the sum into the IMU's own
            // axes.
            const Eigen::Vector3d force = imuInTarget(t).so3().inverse() *
                                          (motion.acceleration + SWEEP_GRAVITY * Eigen::Vector3d::UnitY());
            vio.addGyro(t, {rate.x(), rate.y(), rate.z()});
            vio.addAcc(t, {force.x(), force.y(), force.z()});
        }
    }

private:
    static constexpr double RATE = 200.0;
    // Reading right to left, a point goes from IMU to camera and then from camera to target.
    SE3 imuInTarget(double t) const { return sweepCameraInTarget(t) * cameraToImu_.inverse(); }

    SE3 cameraToImu_;
    int next_ = 0;
};

} // namespace

PathMotion pathMotion(const std::function<SE3(double)> &imuInWorld, double t) {
    // The step for the rotation only. The acceleration uses a wider 1e-3, because its second
    // difference is divided by the squared step (1e-6), which magnifies rounding errors.
    const double h = 1e-4;
    PathMotion motion;
    motion.acceleration = (imuInWorld(t + 1e-3).translation() - 2.0 * imuInWorld(t).translation() +
                           imuInWorld(t - 1e-3).translation()) / 1e-6;
    // The turn from t - h to t + h, seen from the body, as a rotation vector divided by the 2h it
    // took. The path must therefore be defined slightly before and after t, even at t = 0.
    motion.bodyRate = (imuInWorld(t - h).so3().inverse() * imuInWorld(t + h).so3()).log() / (2.0 * h);
    return motion;
}

AprilGridRecordingTruth writeAprilGridRecording(const std::string &folder,
                                                const AprilGridRecordingSpec &spec) {
    AprilGridRecordingTruth truth;
    // The principal point is moved off the image centre: 640 by 480 gives a focal length of 448
    // and a principal point of (319.7, 240.6).
    truth.intrinsics << 0.7 * spec.width, 0.7 * spec.width, spec.width / 2.0 - 0.3,
        spec.height / 2.0 + 0.6;
    // Camera to IMU: the IMU turned a quarter turn and a little more, 4 cm aside.
    const SE3 cameraToImu(SO3::exp(Eigen::Vector3d(0.1, -0.15, 1.5)),
                          Eigen::Vector3d(0.04, -0.015, 0.02));
    truth.imuToCamera = cameraToImu.inverse();

    calib::PinholeCamera pinhole;
    pinhole.setParam(truth.intrinsics);
    const calib::CameraVariant camera(pinhole);
    const TargetTexture grid = aprilGridTexture(6, 6, GRID_TAG_SIZE, 0.3);

    // The images outlive the Vio, which receives raw pixel pointers. Growing the vector moves only
    // the cv::Mat headers, so those pointers stay valid.
    std::vector<cv::Mat> frames;
    {
        // The block ends the recorder's life before its output files are removed below.
        std::unique_ptr<tervalo::Vio> vio =
            tervalo::Vio::builder()
                .setCalibrationJSON(sweepCalibrationJson(spec, truth))
                .setConfigurationYAML("recordRawVideo: true\n")
                .setRecordingFolder(folder)
                .setRecordingOnly(true)
                .build();
        SweepImu imu(cameraToImu);
        const int count = static_cast<int>(spec.seconds * spec.frameRate);
        for (int i = 0; i < count; ++i) {
            // Frames start at 0.1 s while the IMU starts at 0, so motion data already exists when
            // the first image arrives.
            const double t = 0.1 + i / spec.frameRate;
            // Samples up to the frame's time go in before the frame, which keeps the recording in
            // time order.
            if (spec.imu) imu.feedUntil(*vio, t);
            frames.push_back(
                renderTarget(camera, sweepCameraInTarget(t), spec.width, spec.height, grid, 2));
            vio->addMonoFrame(t, spec.width, spec.height, frames.back().data,
                              tervalo::ColorFormat::GRAY, i);
        }
        // Continues the IMU past the last frame, so that frame also has samples after it.
        if (spec.imu) imu.feedUntil(*vio, 0.1 + spec.seconds);
    }
    if (spec.pngFrames) {
        std::filesystem::remove(folder + "/data.bin");
        std::filesystem::remove(folder + "/data.bin.json");
        writePngSequence(folder + "/frames1", frames);
    }
    return truth;
}

} // namespace test
