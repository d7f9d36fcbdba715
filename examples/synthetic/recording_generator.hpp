#ifndef TERVALO_EXAMPLES_SYNTHETIC_RECORDING_GENERATOR_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_RECORDING_GENERATOR_HPP

// Synthetic sequences and the recordings the system's own recorder makes of
// them. Three scenes: a textured plane on a small motion (PLANE), a textured
// room on a smooth 3-D path that starts at rest (ROOM), or the realistic
// recordings: a hall walked through with a hand-held or head-mounted camera,
// or flown through fast (HALL, handheldSpec), seen by one or two pinhole or
// Kannala-Brandt cameras (optionally with aligned 16-bit depth), with the
// matching IMU samples (body rate and specific force of the path, white noise
// and bias random walks), optional barometer and compass inputs, and the
// ground truth. HALL sequences add what real devices deliver: an IMU mounted
// rotated, misaligned and offset against the camera, consumer-grade IMU
// biases, exposure changes, motion blur, depth noise, lossy video, a clock of
// their own and optionally a camera-IMU time offset. makeSyntheticSequence renders a sequence (the frames in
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

#include "examples/synthetic/render.hpp"
#include "tervalo/vio.hpp"
#include "tracker/camera/camera.hpp"

namespace test {

struct RecordingSpec {
    enum class Scene {
        // A fronto-parallel plane 2 m ahead (world y down), small sinusoidal motion.
        PLANE,
        // The room of makeRoomScene (z up, gravity -z) on RoomTrajectory.
        ROOM,
        // The hall of makeHallScene (z up, gravity -z) on a HandheldTrajectory.
        HALL,
    };
    // VIBRATING_REST: standing at the walk's start, shaken by running rotors
    // (examples/synthetic/vibrating_rest.hpp).
    enum class Motion { WALK, FAST, VIBRATING_REST };
    enum class CameraModel { PINHOLE, KANNALA_BRANDT };

    Scene scene = Scene::PLANE;
    // ROOM and HALL; PLANE sequences are pinhole.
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
    // The recorder's "videoCodecOptions" for the grey or colour videos when
    // not raw; empty: the recorder's default (lossy H.264).
    std::string videoCodec;
    // PNG folders frames1, frames2, ... replace the videos after recording.
    bool imageSequence = false;
    // White noise of the IMU samples (standard deviations, rad/s and m/s^2).
    double gyroNoise = 0.0;
    double accNoise = 0.0;
    // ROOM and HALL: bias random walks (per square root of a second) and the
    // biases at time 0.
    double gyroBiasWalk = 0.0;
    double accBiasWalk = 0.0;
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    // ROOM and HALL: sudden bias changes; from `time` (seconds after the
    // origin) on, the biases are offset by `gyro` and `acc`.
    struct BiasStep {
        double time = 0.0;
        Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
        Eigen::Vector3d acc = Eigen::Vector3d::Zero();
    };
    std::vector<BiasStep> biasSteps;
    // ROOM and HALL: barometer readings (hPa, standard atmosphere at
    // startAltitude + z, white noise in hPa) and compass headings of the
    // camera's forward axis (degrees, white noise), at these rates; 0 = none.
    // Headings put "imuForward" into the calibration.
    double barometerRate = 0.0;
    double barometerNoise = 0.0;
    double startAltitude = 100.0;
    double headingRate = 0.0;
    double headingNoise = 0.0;
    // ROOM and HALL: standard deviation of the image noise, grey levels (a
    // camera at rest still gives changing images).
    double imageNoise = 0.0;
    // ROOM only: 0 for the Lissajous path of RoomTrajectory; else laps of
    // RoomLoopTrajectory with this period (seconds).
    double roomLoopPeriod = 0.0;
    // HALL only.
    Motion motion = Motion::WALK;
    // Walls with long nearly blank stretches.
    bool lowTexture = false;
    // One wall and the floor along it plain paint (makeHallScene), walked
    // past looking at the walls.
    bool plainWall = false;
    // plainWall: the poster's half width along the plain wall (metres) and
    // the walk's distance from the long walls (0: the profile's 2 m).
    double posterHalfWidth = 0.8;
    double wallDistance = 0.0;
    // A wall with two doorways divides the hall into two rooms, and the
    // loop passes from one into the other twice a lap (HallLayout).
    bool twoRooms = false;
    // The hall and the loop walked in it, scaled horizontally (HallLayout);
    // the walking speed stays, so laps shorten with the scale.
    double hallScale = 1.0;
    // The IMU mount of imuMount (0, 1 or 2).
    int imuMount = 0;
    // VIBRATING_REST: multiplies the amplitudes of rotorVibration.
    double vibrationScale = 1.0;
    // Time of the first IMU sample; frames follow at 1 / frameRate.
    double timeOrigin = 0.0;
    // Frames are stamped this many seconds after they were taken.
    double cameraTimeOffset = 0.0;
    // ROOM only: the whole path moved in the room, turned by `pathYaw`
    // (radians, about the vertical through the room's centre) and then
    // shifted by `pathShift`: another recording of the same place that
    // starts elsewhere. The room stays that of `seed`, unless `sceneSeed` is
    // not 0.
    double pathYaw = 0.0;
    Eigen::Vector3d pathShift = Eigen::Vector3d::Zero();
    std::uint32_t sceneSeed = 0;
    // Global exposure changes: at `time` (seconds after the origin) the image
    // gain is multiplied by `factor`, ramped over `frames` frames.
    struct ExposureStep {
        double time = 0.0;
        double factor = 1.0;
        int frames = 4;
    };
    std::vector<ExposureStep> exposureSteps;
    // Covered lenses: the frames captured in [start, start + duration)
    // seconds after the origin are a uniform grey (plus the image noise), so
    // the odometry runs on the IMU alone there.
    struct BlindStretch {
        double start = 0.0;
        double duration = 0.0;
    };
    std::vector<BlindStretch> blindStretches;
    // Motion blur: each image is the mean of this many renders spread over
    // `exposureTime` seconds ending at the capture time.
    int blurSamples = 1;
    double exposureTime = 0.0;
    // Depth noise: standard deviation `depthNoise` x z^2 (z in metres).
    double depthNoise = 0.0;
    std::uint32_t seed = 1;
};

// 20 s of a 256 x 192 room sequence at 30 Hz with a 200 Hz consumer-grade IMU.
RecordingSpec roomSequenceSpec(bool stereo);

// A revisit after a blind stretch: 10 s of the stereo room sequence in laps
// of 6 s; while the lenses are covered, 3.5 to 5 s into the first lap, the
// accelerometer bias jumps by 0.2 m/s^2 (a knock), so the odometry drifts on
// the IMU alone; the second lap sees the first lap's places again.
RecordingSpec blindRevisitSpec();

// The realistic recordings: `seconds` of 640 x 480 grey frames at 30 Hz in
// the hall, a 200 Hz consumer-MEMS IMU (biases of about 0.005 rad/s and
// 0.05 m/s^2 with random walks) on a rotated, misaligned and offset mount,
// their own time origin, two exposure changes (+30 %, then -30 %), image
// noise, lossy H.264 video through the recorder; all start at rest.
enum class Handheld {
    // Walking with a stereo pinhole camera.
    STEREO,
    // The same walk, one camera.
    MONO,
    // The same walk, one grey camera with aligned 16-bit depth (millimetres,
    // noise growing with the square of the depth; lossless video).
    RGBD,
    // Walking past walls with long low-texture stretches, stereo.
    LOW_TEXTURE,
    // Fast flight with a stereo Kannala-Brandt camera and motion blur.
    FAST_FISHEYE,
    // The stereo walk with frames stamped 12 ms late.
    TIME_OFFSET,
    // Stereo at 640 x 400 and 20 Hz, walking the loop looking at the walls;
    // one wall and the floor along it are plain paint, so stretches of
    // about 2.5 s see almost no corners.
    PLAIN_WALLS,
    // The plain walls walked nearer (1.8 m) past a narrower poster: the
    // plain stretches are about half a second longer.
    PLAIN_WALLS_LONG,
    // The walk through the hall made two rooms (twoRooms), stereo and mono:
    // each lap (about 36 s) passes through both rooms, so a place is seen
    // again only after the other room, out of sight of the last key frames.
    TWO_ROOMS,
    TWO_ROOMS_MONO,
};
RecordingSpec handheldSpec(Handheld kind, double seconds);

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
    // Per frame, its stamp (on the IMU's clock) and the IMU-to-world pose
    // at the moment its image shows (the middle of a blurred exposure,
    // before any camera time offset); ROOM and PLANE: the IMU is camera 0.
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

// The sequence's duration: from the first IMU sample to the last frame's capture.
double sequenceDuration(const RecordingSpec &setup);

// The YAML configuration of a recording made from `setup`.
std::string recordingConfiguration(const RecordingSpec &setup);

SyntheticSequence makeSyntheticSequence(const RecordingSpec &setup);

// The scene a ROOM or HALL sequence of `setup` is rendered from (the truth
// behind every pixel of its frames).
TexturedScene sequenceScene(const RecordingSpec &setup);

// The inverse of a rigid 4 x 4 transform.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m);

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
