#ifndef TERVALO_EXAMPLES_SYNTHETIC_RECORDING_GENERATOR_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_RECORDING_GENERATOR_HPP

// Synthetic recordings written by the system's own recorder: a textured
// plane seen by one or two pinhole cameras (optionally with 16-bit depth) on
// a smooth trajectory, the matching IMU samples and the ground truth; fed to
// a recording-only tervalo::Vio, so a recording folder holds exactly what the
// recorder writes (data.jsonl, per-camera videos, calibration.json,
// vio_config.yaml), plus groundtruth.jsonl, which the replay does not read,
// and optionally PNG-sequence folders in place of the videos. Deterministic
// for a seed (raw mt19937 draws). Shared by the tests and the bundled
// sample (library tervalo_synthetic); one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tervalo/vio.hpp"

namespace test {

struct RecordingSpec {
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
    std::uint32_t seed = 1;
};

struct ImuSample {
    double time = 0.0;
    tervalo::Vector3d value;
};

struct SyntheticSequence {
    std::string calibrationJson;
    std::string configurationYaml;
    std::vector<double> frameTimes;
    // Per camera, in the spec's colour format.
    std::vector<cv::Mat> frames[2];
    // CV_16UC1 depth in millimetres when spec.depth.
    std::vector<cv::Mat> depthFrames;
    std::vector<ImuSample> gyroscope;
    std::vector<ImuSample> accelerometer;
    // IMU-to-world poses at the frame times (the IMU is camera 0).
    std::vector<tervalo::Pose> groundTruth;
};

constexpr double GENERATOR_GRAVITY = 9.81;
constexpr double GENERATOR_BASELINE = 0.1;
constexpr double GENERATOR_DEPTH_SCALE = 0.001;

// The YAML configuration of a recording made from `spec`.
std::string recordingConfiguration(const RecordingSpec &spec);

SyntheticSequence makeSyntheticSequence(const RecordingSpec &spec);

// Feeds the sequence in time order: the IMU samples up to a frame's time
// (gyroscope then accelerometer), then the frame, numbered from 0.
void feedSequence(tervalo::Vio &vio, const SyntheticSequence &sequence, const RecordingSpec &spec);

// A recording-only session on `folder` with the sequence's calibration and
// configuration.
std::unique_ptr<tervalo::Vio> recordingSession(const std::string &folder,
                                               const SyntheticSequence &sequence);

// The whole recording folder of `spec`; returns what was fed.
SyntheticSequence writeRecording(const std::string &folder, const RecordingSpec &spec);

} // namespace test

#endif
