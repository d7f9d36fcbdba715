#ifndef TERVALO_EXAMPLES_SYNTHETIC_RECORDING_GENERATOR_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_RECORDING_GENERATOR_HPP

// Synthetic sequences and the recordings the system's own recorder makes of
// them. Two scenes: a textured plane on a small motion (PLANE), or a textured
// room on a smooth 3-D path that starts at rest (ROOM), seen by one or two
// pinhole or Kannala-Brandt cameras (optionally with 16-bit depth), with the
// matching IMU samples (body rate and specific force of the path, white noise
// and bias random walks), optional barometer and compass inputs, and the
// ground truth. makeSyntheticSequence renders a sequence (the frames in
// parallel); feedSequence hands it to a tervalo::Vio; writeRecording feeds
// it to a recording-only session, so a recording folder holds exactly what
// the recorder writes (data.jsonl, per-camera videos, calibration.json,
// vio_config.yaml), plus groundtruth.jsonl, which the replay does not read,
// and optionally PNG-sequence folders in place of the videos. Deterministic
// for a seed (raw mt19937 draws). Shared by the tests and the bundled
// sample (library tervalo_synthetic); one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tervalo/vio.hpp"
#include "tracker/camera/camera.hpp"

namespace test {

struct RecordingSpec {
    enum class Scene {
        // A fronto-parallel plane 2 m ahead (world y down), small sinusoidal motion.
        PLANE,
        // The room of makeRoomScene (z up, gravity -z) on RoomTrajectory.
        ROOM,
    };
    enum class CameraModel { PINHOLE, KANNALA_BRANDT };

    Scene scene = Scene::PLANE;
    // ROOM only; PLANE sequences are pinhole.
    CameraModel cameraModel = CameraModel::PINHOLE;
    int width = 64;
    int height = 48;
    int frameCount = 10;
    double frameRate = 10.0;
    double imuRate = 100.0;
    // Two cameras, 10 cm apart along x (camera 1 at x = +0.1 in IMU coordinates).
    bool stereo = false;
    // GRAY, RGB or BGR images.
    tervalo::ColorFormat colorFormat = tervalo::ColorFormat::GRAY;
    // Each (mono) frame also has an aligned 16-bit depth map (millimetres),
    // fed as an RGB-D input.
    bool depth = false;
    // Raw videos with JSON sidecars (exact) instead of ffmpeg videos.
    bool rawVideo = true;
    // PNG folders frames1, frames2, ... replace the videos after recording.
    bool imageSequence = false;
    // White noise of the IMU samples (standard deviations, rad/s and m/s^2).
    double gyroNoise = 0.0;
    double accNoise = 0.0;
    // ROOM only: bias random walks (per square root of a second) and the
    // biases at time 0.
    double gyroBiasWalk = 0.0;
    double accBiasWalk = 0.0;
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    // ROOM only: barometer readings (hPa, standard atmosphere at
    // startAltitude + z, white noise in hPa) and compass headings of the
    // camera's forward axis (degrees, white noise), at these rates; 0 = none.
    // Headings put "imuForward" into the calibration.
    double barometerRate = 0.0;
    double barometerNoise = 0.0;
    double startAltitude = 100.0;
    double headingRate = 0.0;
    double headingNoise = 0.0;
    // ROOM only: standard deviation of the image noise, grey levels (a
    // camera at rest still gives changing images).
    double imageNoise = 0.0;
    std::uint32_t seed = 1;
};

// 20 s of a 256 x 192 room sequence at 30 Hz with a 200 Hz consumer-grade IMU.
RecordingSpec roomSequenceSpec(bool stereo);

struct ImuSample {
    double time = 0.0;
    tervalo::Vector3d value;
};

struct ScalarSample {
    double time = 0.0;
    double value = 0.0;
};

// A camera of a sequence as the tracker models it.
struct SequenceCamera {
    tracker::Camera::Parameters parameters;
    int width = 0;
    int height = 0;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

struct SyntheticSequence {
    std::string calibrationJson;
    std::string configurationYaml;
    std::vector<double> frameTimes;
    // Per camera, in the setup's colour format.
    std::vector<cv::Mat> frames[2];
    // CV_16UC1 depth in millimetres when setup.depth.
    std::vector<cv::Mat> depthFrames;
    std::vector<ImuSample> gyroscope;
    std::vector<ImuSample> accelerometer;
    // IMU-to-world poses at the frame times (the IMU is camera 0).
    std::vector<tervalo::Pose> groundTruth;
    // The cameras of the images (one, or two with stereo or depth).
    std::vector<SequenceCamera> cameras;
    // ROOM only: hPa and compass degrees.
    std::vector<ScalarSample> barometer;
    std::vector<ScalarSample> headings;
    // Travelled distance between the first and the last frame.
    double pathLength = 0.0;
};

constexpr double GENERATOR_GRAVITY = 9.81;
// The room scene's gravity: the odometry's default, so that the filter does
// not have to learn a difference as an accelerometer bias.
constexpr double GENERATOR_ROOM_GRAVITY = 9.819;
constexpr double GENERATOR_BASELINE = 0.1;
constexpr double GENERATOR_DEPTH_SCALE = 0.001;

// The YAML configuration of a recording made from `setup`.
std::string recordingConfiguration(const RecordingSpec &setup);

SyntheticSequence makeSyntheticSequence(const RecordingSpec &setup);

// Feeds the sequence in time order: the IMU samples up to a frame's time
// (gyroscope then accelerometer, after the barometer and heading inputs not
// later than them), then the frame, numbered from 0.
void feedSequence(tervalo::Vio &vio, const SyntheticSequence &sequence, const RecordingSpec &setup);

// A recording-only session on `folder` with the sequence's calibration and
// configuration.
std::unique_ptr<tervalo::Vio> recordingSession(const std::string &folder,
                                               const SyntheticSequence &sequence);

// The whole recording folder of `setup`; returns what was fed.
SyntheticSequence writeRecording(const std::string &folder, const RecordingSpec &setup);

} // namespace test

#endif
