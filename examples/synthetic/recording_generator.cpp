/*
 * Turns a RecordingSpec into synchronised synthetic sensor data with its ground truth, and writes
 * it as a recording folder. The spec functions choose the settings; makeSyntheticSequence then
 * takes either a simple serial path for the PLANE scene or makeRenderedSequence, which renders
 * ROOM and HALL frames in parallel. In both, images, IMU readings and true poses are sampled from
 * one analytic trajectory, so they agree apart from the errors added on purpose. writeRecording
 * feeds the result in time order to a recording-only session, then adds the ground truth and, if
 * asked, replaces the videos by PNG files. Noise generators are seeded from the spec's seed, so a
 * run can be repeated.
 */
#include "examples/synthetic/recording_generator.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include <Eigen/Geometry>

#include "examples/synthetic/handheld_trajectory.hpp"
#include "examples/synthetic/random_draws.hpp"
#include "examples/synthetic/recording_files.hpp"
#include "examples/synthetic/render.hpp"
#include "examples/synthetic/synthetic_trajectory.hpp"
#include "examples/synthetic/trajectory_error.hpp"
#include "examples/synthetic/vibrating_rest.hpp"

namespace test {

// The 600 frames at 30 Hz last 20 s. Callers change single fields of the returned spec, as
// blindRevisitSpec does, and fields not set here keep their defaults.
RecordingSpec roomSequenceSpec(bool stereo) {
    RecordingSpec setup;
    setup.scene = RecordingSpec::Scene::ROOM;
    setup.width = 256;
    setup.height = 192;
    setup.frameRate = 30.0;
    setup.frameCount = 600;
    setup.imuRate = 200.0;
    setup.stereo = stereo;
    const ImuErrors errors = realisticImuErrors();
    setup.gyroNoise = errors.gyroNoise;
    setup.accNoise = errors.accNoise;
    setup.gyroBiasWalk = errors.gyroBiasWalk;
    setup.accBiasWalk = errors.accBiasWalk;
    setup.gyroBias = errors.gyroBias;
    setup.accBias = errors.accBias;
    setup.imageNoise = 1.0;
    return setup;
}

// Ten seconds of frames outlast the 6 s loop period, so the path begins a second round after the
// blind stretch. Frames from 3.5 s up to but not including 5.0 s are blank, which is 45 frames
// (indices 104 to 148). The bias steps just as the images vanish, so no picture shows its effect
// until they return.
RecordingSpec blindRevisitSpec() {
    constexpr double BLIND_START = 3.5;
    constexpr double BLIND_END = 5.0;
    RecordingSpec setup = roomSequenceSpec(true);
    setup.frameCount = 300;
    setup.roomLoopPeriod = 6.0;
    setup.blindStretches = {{BLIND_START, BLIND_END - BLIND_START}};
    setup.biasSteps = {{BLIND_START, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.2, 0.0, 0.0)}};
    return setup;
}

// Common settings come first and the switch then overrides them for the kind, so a new common
// setting belongs above the switch. STEREO and MONO differ in the stereo flag alone and share the
// default seed; the TWO_ROOMS pair does the same with seed 8.
RecordingSpec handheldSpec(Handheld kind, double seconds) {
    RecordingSpec setup;
    setup.scene = RecordingSpec::Scene::HALL;
    setup.width = 640;
    setup.height = 480;
    setup.frameRate = 30.0;
    setup.frameCount = static_cast<int>(std::lround(seconds * setup.frameRate));
    setup.imuRate = 200.0;
    setup.stereo = kind != Handheld::MONO && kind != Handheld::RGBD && kind != Handheld::TWO_ROOMS_MONO;
    setup.depth = kind == Handheld::RGBD;
    setup.rawVideo = false;
    // A consumer MEMS IMU: the noise of realisticImuErrors, larger biases.
    const ImuErrors errors = realisticImuErrors();
    setup.gyroNoise = errors.gyroNoise;
    setup.accNoise = errors.accNoise;
    setup.gyroBiasWalk = errors.gyroBiasWalk;
    setup.accBiasWalk = errors.accBiasWalk;
    setup.gyroBias = Eigen::Vector3d(0.004, -0.006, 0.005);
    setup.accBias = Eigen::Vector3d(0.05, -0.04, 0.06);
    setup.imageNoise = 1.5;
    setup.timeOrigin = 2731.25;
    // The factors multiply and stay in force: for 30 s the gain rises to 1.3 at 10 s and falls to
    // 1.3 * 0.7 = 0.91 at 20 s, each over 4 frames.
    setup.exposureSteps = {{seconds / 3.0, 1.3, 4}, {2.0 * seconds / 3.0, 0.7, 4}};
    setup.blurSamples = 3;
    setup.exposureTime = 0.008;
    switch (kind) {
    case Handheld::STEREO:
    case Handheld::MONO: break;
    case Handheld::RGBD:
        setup.depthNoise = 0.001;
        // Grey and depth both lossless, as depth cameras are usually recorded.
        setup.videoCodec = "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
        setup.seed = 3;
        break;
    case Handheld::LOW_TEXTURE:
        setup.lowTexture = true;
        setup.imuMount = 1;
        setup.seed = 4;
        break;
    case Handheld::FAST_FISHEYE:
        setup.motion = RecordingSpec::Motion::FAST;
        setup.cameraModel = RecordingSpec::CameraModel::KANNALA_BRANDT;
        setup.imuMount = 2;
        setup.blurSamples = 4;
        setup.exposureTime = 0.005;
        setup.seed = 5;
        break;
    case Handheld::TIME_OFFSET:
        setup.cameraTimeOffset = 0.012;
        setup.imuMount = 2;
        setup.seed = 6;
        break;
    case Handheld::PLAIN_WALLS:
    case Handheld::PLAIN_WALLS_LONG:
        setup.plainWall = true;
        setup.height = 400;
        setup.frameRate = 20.0;
        // The frame count must be worked out again after the rate changes; the count for 30 Hz
        // would stretch the recording to one and a half times the requested seconds.
        setup.frameCount = static_cast<int>(std::lround(seconds * setup.frameRate));
        setup.imuMount = 1;
        setup.seed = 7;
        if (kind == Handheld::PLAIN_WALLS_LONG) {
            setup.posterHalfWidth = 0.6;
            setup.wallDistance = 1.8;
        }
        break;
    case Handheld::TWO_ROOMS:
    case Handheld::TWO_ROOMS_MONO:
        setup.twoRooms = true;
        setup.seed = 8;
        break;
    }
    return setup;
}

// Also the capture time of the last frame, since frame i is captured at (i + 1) / frameRate.
double sequenceDuration(const RecordingSpec &setup) { return setup.frameCount / setup.frameRate; }

namespace {

// Camera 0 = IMU: x right, y down, z forward; world y points down, so
// gravity is +y. Small sinusoidal motion and yaw about the y axis.
struct Trajectory {
    // One cycle of 0.2 Hz takes 5 s; y and z move at two and three times this rate.
    double omega = 2.0 * M_PI * 0.2;

    Eigen::Vector3d position(double t) const {
        return {0.1 * std::sin(omega * t), 0.05 * std::sin(2 * omega * t),
                0.02 * std::sin(3 * omega * t)};
    }
    // The second derivative of position(), where the factors 4 and 9 are the squared frequency
    // multiples. The accelerometer readings are built from it, so it must change with position().
    Eigen::Vector3d acceleration(double t) const {
        const double w = omega;
        return {-0.1 * w * w * std::sin(w * t), -0.05 * 4 * w * w * std::sin(2 * w * t),
                -0.02 * 9 * w * w * std::sin(3 * w * t)};
    }
    double yaw(double t) const { return 0.05 * std::sin(omega * t); }
    double yawRate(double t) const { return 0.05 * omega * std::cos(omega * t); }
    // IMU-to-world rotation.
    Eigen::Matrix3d rotation(double t) const {
        return Eigen::AngleAxisd(yaw(t), Eigen::Vector3d::UnitY()).toRotationMatrix();
    }
};

Eigen::Matrix4d imuToCamera(int camera) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Camera 1 sits one baseline along +x from the IMU, so a point's x in its frame is smaller by
    // that amount; hence the minus sign.
    m(0, 3) = -GENERATOR_BASELINE * camera;
    return m;
}

std::string matrixText(const Eigen::Matrix4d &m) {
    std::ostringstream text;
    text << "[";
    for (int i = 0; i < 4; ++i) {
        text << (i ? ", [" : "[") << m(i, 0) << ", " << m(i, 1) << ", " << m(i, 2) << ", "
             << m(i, 3) << "]";
    }
    text << "]";
    return text.str();
}

// z of the plane point seen at each pixel, in millimetres.
cv::Mat renderDepth(const TexturedPlane &plane, const PinholeView &view) {
    // Zero marks a pixel without depth, and pixels whose ray misses keep this initial value.
    cv::Mat depth(view.height, view.width, CV_16UC1, cv::Scalar(0));
    const Eigen::Matrix4d cameraToWorld = view.worldToCamera.inverse();
    // The normal need not have unit length, because its length cancels in the division below.
    const Eigen::Vector3d normal = plane.axisU.cross(plane.axisV);
    const Eigen::Vector3d origin = cameraToWorld.block<3, 1>(0, 3);
    for (int y = 0; y < view.height; ++y) {
        for (int x = 0; x < view.width; ++x) {
            // The ray's z is 1 in camera axes, so the factor s found below is the depth along the
            // optical axis and not the distance along the ray.
            const Eigen::Vector3d ray((x - view.cx) / view.fx, (y - view.cy) / view.fy, 1.0);
            const Eigen::Vector3d direction = cameraToWorld.block<3, 3>(0, 0) * ray;
            const double denominator = normal.dot(direction);
            // A ray parallel to the plane has no crossing point, and dividing by its near-zero
            // denominator would give a meaningless depth.
            if (std::abs(denominator) < 1e-12) continue;
            const double s = normal.dot(plane.origin - origin) / denominator;
            // The crossing lies behind the camera.
            if (s <= 0.0) continue;
            depth.at<std::uint16_t>(y, x) =
                static_cast<std::uint16_t>(std::lround(s / GENERATOR_DEPTH_SCALE));
        }
    }
    return depth;
}

// Three distinct channels from a grey image.
cv::Mat colorize(const cv::Mat &grey, tervalo::ColorFormat format) {
    // The grey image is returned as it is, sharing its pixels. Any other format gets three
    // channels, so it must be a three-byte one: grey 200 becomes 200, 160, 55.
    if (format == tervalo::ColorFormat::GRAY) return grey;
    cv::Mat inverted = 255 - grey;
    cv::Mat scaled = grey * 0.8;
    cv::Mat color;
    cv::merge(std::vector<cv::Mat>{grey, scaled, inverted}, color);
    return color;
}

tervalo::Pose toPose(double t, const TrajectoryState &state) {
    const Eigen::Quaterniond q(state.rotation);
    // The quaternion goes out as x, y, z, w, unlike Eigen's own constructor, which takes w first.
    return {t,
            {state.position.x(), state.position.y(), state.position.z()},
            {q.x(), q.y(), q.z(), q.w()}};
}

SequenceCamera roomCamera(const RecordingSpec &setup, int camera) {
    SequenceCamera c;
    c.width = setup.width;
    c.height = setup.height;
    const bool fisheye = setup.cameraModel == RecordingSpec::CameraModel::KANNALA_BRANDT;
    // A wide view: the room's walls are near.
    c.parameters.focalLengthX = c.parameters.focalLengthY = (fisheye ? 0.45 : 0.6) * setup.width;
    // Pixel centres lie at whole coordinates, so the middle of a 256-pixel row is 127.5, not 128.
    c.parameters.principalPointX = 0.5 * (setup.width - 1);
    c.parameters.principalPointY = 0.5 * (setup.height - 1);
    if (fisheye) {
        // calibrationText tests for the same value 1 to name the model and write its coefficients,
        // so the two must change together.
        c.parameters.model = 1;
        c.parameters.distortionCoefficients = {0.05, -0.02, 0.004, -0.0005};
    }
    c.imuToCamera = imuToCamera(camera);
    // The mount multiplies from the right: a point goes from the IMU to camera 0 first and is then
    // shifted by the baseline along the camera's own x axis.
    if (setup.scene == RecordingSpec::Scene::HALL) c.imuToCamera *= imuMount(setup.imuMount);
    return c;
}

// Builds the JSON by hand from the same SequenceCamera objects that are used for rendering, so
// images and calibration describe the same cameras.
std::string calibrationText(const std::vector<SequenceCamera> &cameras, bool imuForward) {
    std::ostringstream calibration;
    calibration.precision(17);
    calibration << "{\"cameras\": [";
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        const SequenceCamera &c = cameras[k];
        const bool fisheye = c.parameters.model == 1;
        calibration << (k ? ", " : "") << "{\"focalLengthX\": " << c.parameters.focalLengthX
                    << ", \"focalLengthY\": " << c.parameters.focalLengthY
                    << ", \"principalPointX\": " << c.parameters.principalPointX
                    << ", \"principalPointY\": " << c.parameters.principalPointY
                    << ", \"imageWidth\": " << c.width << ", \"imageHeight\": " << c.height
                    << ", \"model\": \"" << (fisheye ? "kannala-brandt4" : "pinhole") << "\"";
        if (fisheye) {
            calibration << ", \"distortionCoefficients\": [";
            for (std::size_t i = 0; i < c.parameters.distortionCoefficients.size(); ++i) {
                calibration << (i ? ", " : "") << c.parameters.distortionCoefficients[i];
            }
            calibration << "]";
        }
        calibration << ", \"imuToCamera\": " << matrixText(c.imuToCamera) << "}";
    }
    calibration << "]";
    // The axis must stay the same as the UnitZ passed to compassHeading when the headings are
    // generated. It is written only for recordings that have headings.
    if (imuForward) calibration << ", \"imuForward\": [0, 0, 1]";
    calibration << "}";
    return calibration.str();
}

// Uniform noise of the given standard deviation, one byte of a raw draw per pixel.
void addImageNoise(cv::Mat &image, double sigma, std::uint32_t seed) {
    // Needs a single-channel 8-bit image, so it runs before colorize.
    if (sigma <= 0.0) return;
    std::mt19937 rng(seed);
    // A uniform spread of half-width a has a standard deviation of a / sqrt(3). The bytes reach
    // 127.5 to either side of their mean, so sigma 1 gives offsets up to about 1.73 grey levels.
    const double scale = sigma * std::sqrt(3.0) / 127.5;
    std::uint32_t bits = 0;
    int left = 0;
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < image.cols; ++x) {
            // One 32-bit draw serves four pixels, and unused bytes carry over to the next row;
            // resetting them there would change the noise for widths not divisible by 4.
            if (left == 0) {
                bits = rng();
                left = 4;
            }
            const double offset = (static_cast<double>(bits & 0xffu) - 127.5) * scale;
            bits >>= 8;
            --left;
            // Rounded and clamped before the cast, since a value below 0 or above 255 would
            // otherwise wrap to the opposite end of the range.
            row[x] = static_cast<std::uint8_t>(std::clamp(std::lround(row[x] + offset), 0L, 255L));
        }
    }
}

// Calls work(i) for i in [0, count) on all hardware threads; each i once.
template <class Work> void parallelFor(int count, const Work &work) {
    // hardware_concurrency() may return 0 and count may be 0; the outer max still leaves one
    // thread, which then finds no work if count is 0.
    const int threads =
        std::max(1, std::min(count, static_cast<int>(std::thread::hardware_concurrency())));
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&work, k, threads, count] {
            // Work is dealt out in strides: of 4 threads, thread 1 takes 1, 5, 9 and so on. Calls
            // run at the same time, so work(i) may write only to what belongs to i, and it must
            // not throw, because an exception leaving a thread ends the program.
            for (int i = k; i < count; i += threads) work(i);
        });
    }
    // The threads hold a reference to work, so they must finish before this function returns.
    for (std::thread &thread : pool) thread.join();
}

// A motion moved rigidly in the world: turned about the vertical, then
// shifted. Body rates and the IMU-frame readings do not change with it.
class MovedTrajectory : public SyntheticTrajectory {
public:
    MovedTrajectory(std::unique_ptr<SyntheticTrajectory> motion, double yaw, const Eigen::Vector3d &shift)
        : motion(std::move(motion)), turn(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix()),
          shift(shift) {}

    TrajectoryState at(double t) const override {
        TrajectoryState s = motion->at(t);
        // The shift applies to the position alone; velocity, acceleration and attitude are only
        // turned. The angular velocity stays untouched because it is expressed in body axes.
        s.position = turn * s.position + shift;
        s.velocity = turn * s.velocity;
        s.acceleration = turn * s.acceleration;
        s.rotation = turn * s.rotation;
        return s;
    }

private:
    std::unique_ptr<SyntheticTrajectory> motion;
    Eigen::Matrix3d turn;
    Eigen::Vector3d shift;
};

std::unique_ptr<SyntheticTrajectory> roomTrajectory(const RecordingSpec &setup) {
    std::unique_ptr<SyntheticTrajectory> path;
    if (setup.roomLoopPeriod > 0.0) {
        path = std::make_unique<RoomLoopTrajectory>(setup.roomLoopPeriod);
    } else {
        path = std::make_unique<RoomTrajectory>();
    }
    // Without a move the path is returned unwrapped, so its values do not pass through an extra
    // rotation.
    if (setup.pathYaw == 0.0 && setup.pathShift.isZero()) return path;
    return std::make_unique<MovedTrajectory>(std::move(path), setup.pathYaw, setup.pathShift);
}

// The motion of a HALL sequence, its loop scaled with the hall.
MotionProfile handheldProfile(const RecordingSpec &setup) {
    // FAST takes precedence: a plain-wall spec with fast motion gets the flight profile, not the
    // one that looks at the walls.
    MotionProfile profile = setup.motion == RecordingSpec::Motion::FAST ? fastProfile()
                            : setup.plainWall                           ? wallWatchingProfile()
                                                                        : walkingProfile();
    profile.loopX *= setup.hallScale;
    profile.loopY *= setup.hallScale;
    // Nearer the long walls only: the distance from the side walls stays.
    if (setup.plainWall && setup.wallDistance > 0.0) {
        // This replaces the scaled loopY, so that at its widest the loop passes wallDistance
        // metres from the long walls. The distance itself is not scaled with the hall.
        profile.loopY = HALL_HALF_Y * setup.hallScale - setup.wallDistance;
    }
    return profile;
}

TexturedScene hallScene(const RecordingSpec &setup) {
    HallLayout layout;
    layout.lowTexture = setup.lowTexture;
    layout.plainWall = setup.plainWall;
    layout.posterHalfWidth = setup.posterHalfWidth;
    layout.twoRooms = setup.twoRooms;
    // The doorways where the loop crosses x = 0.
    layout.doorwayY = handheldProfile(setup).loopY;
    layout.scale = setup.hallScale;
    return makeHallScene(setup.seed, layout);
}

// The IMU's motion of a ROOM or HALL sequence, in seconds after its origin.
std::unique_ptr<SyntheticTrajectory> sceneTrajectory(const RecordingSpec &setup) {
    // A ROOM sequence returns here, so setup.motion has an effect in the HALL scene only.
    if (setup.scene == RecordingSpec::Scene::ROOM) return roomTrajectory(setup);
    if (setup.motion == RecordingSpec::Motion::VIBRATING_REST) {
        return std::make_unique<VibratingRestTrajectory>(vibratingRestPose(setup.imuMount),
                                                         rotorVibration(setup.vibrationScale));
    }
    return std::make_unique<HandheldTrajectory>(
        handheldProfile(setup), imuMount(setup.imuMount).topLeftCorner<3, 3>());
}

// The global exposure gain at a time after the origin.
double exposureGain(const RecordingSpec &setup, double t) {
    double gain = 1.0;
    for (const RecordingSpec::ExposureStep &step : setup.exposureSteps) {
        // The lower limit of one frame keeps the ramp from being zero, which the next line divides
        // by.
        const double ramp = std::max(1, step.frames) / setup.frameRate;
        const double progress = std::clamp((t - step.time) / ramp, 0.0, 1.0);
        // The gain moves linearly and then holds. For factor 1.3 over 4 frames at 30 Hz the ramp
        // lasts 0.133 s, and halfway through the gain is 1.15.
        gain *= 1.0 + (step.factor - 1.0) * progress;
    }
    return gain;
}

// A single render at the capture time, or the mean of renders over the
// exposure that ends there.
bool singleRender(const RecordingSpec &setup, double t) {
    // The exact comparison with 1.0 works because a step not yet begun multiplies by exactly 1.
    // With any other gain even one sample takes the averaging path, which is where the gain is
    // applied.
    return std::max(1, setup.blurSamples) == 1 && exposureGain(setup, t) == 1.0;
}

// The moment an image captured at t shows, to first order: the middle of its
// exposure when it is a mean of renders over the exposure.
double shownTime(const RecordingSpec &setup, double t) {
    // With an exposure of 0.008 s the image shows the scene 4 ms before t. This must match the
    // mean of the sample times used in makeRenderedSequence.
    return singleRender(setup, t) ? t : t - 0.5 * setup.exposureTime;
}

bool blind(const RecordingSpec &setup, double t) {
    for (const RecordingSpec::BlindStretch &stretch : setup.blindStretches) {
        // The end is exclusive, so a frame captured exactly when the stretch ends shows the scene
        // again.
        if (t >= stretch.start && t < stretch.start + stretch.duration) return true;
    }
    return false;
}

// Gaussian depth noise of sigma = k z^2 on every valid depth pixel.
void addDepthNoise(cv::Mat &depth, double k, std::uint32_t seed) {
    if (k <= 0.0) return;
    std::mt19937 rng(seed);
    for (int y = 0; y < depth.rows; ++y) {
        std::uint16_t *row = depth.ptr<std::uint16_t>(y);
        for (int x = 0; x < depth.cols; ++x) {
            // Pixels without depth stay 0 and take no random draws.
            if (row[x] == 0) continue;
            const double z = row[x] * GENERATOR_DEPTH_SCALE;
            // The error grows with the square of the distance: k = 0.001 gives 1 mm at 1 m and 16
            // mm at 4 m.
            const double noisy = std::round((z + gaussian(rng, k * z * z)) / GENERATOR_DEPTH_SCALE);
            // The lower limit is 1 because 0 means no depth; noise must not turn a valid pixel
            // into a missing one.
            row[x] = static_cast<std::uint16_t>(std::clamp(noisy, 1.0, 65535.0));
        }
    }
}

Eigen::Matrix4d poseMatrix(const TrajectoryState &state) {
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    imuToWorld.topLeftCorner<3, 3>() = state.rotation;
    imuToWorld.topRightCorner<3, 1>() = state.position;
    return imuToWorld;
}

// Camera models and the scene are set up first, then times and true poses, then the images in
// parallel, and last the IMU, barometer and heading streams. The streams need the last capture
// time to know where to end.
SyntheticSequence makeRenderedSequence(const RecordingSpec &setup) {
    SyntheticSequence sequence;
    const std::unique_ptr<SyntheticTrajectory> trajectory = sceneTrajectory(setup);
    const int imageCameras = setup.stereo ? 2 : 1;
    for (int k = 0; k < imageCameras; ++k) sequence.cameras.push_back(roomCamera(setup, k));
    // The depth image is aligned with the grey one, so its entry repeats camera 0 with the same
    // intrinsics and mount.
    if (setup.depth && !setup.stereo) sequence.cameras.push_back(roomCamera(setup, 0));
    sequence.calibrationJson = calibrationText(sequence.cameras, setup.headingRate > 0.0);
    sequence.configurationYaml = recordingConfiguration(setup);

    const TexturedScene scene = sequenceScene(setup);
    std::vector<RayTable> rays;
    for (int k = 0; k < imageCameras; ++k) {
        std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(
            sequence.cameras[k].parameters, setup.width, setup.height);
        // Rays depend on the camera model and not on the pose, so one table per camera serves all
        // frames; the worker threads only read it.
        rays.push_back(makeRayTable(setup.width, setup.height, rayOf(camera)));
    }
    // Capture times after the origin; frames are stamped on the IMU's clock
    // plus the camera's offset. A frame's truth carries its stamp and the
    // IMU's pose at the moment the image shows (an estimate that finds the
    // camera's time shift gives that pose, not the pose at the stamp).
    std::vector<double> captureTimes;
    for (int i = 0; i < setup.frameCount; ++i) {
        // The first frame comes one frame interval after the origin, so IMU samples precede it.
        const double t = (i + 1) / setup.frameRate;
        captureTimes.push_back(t);
        const double stamp = t + setup.cameraTimeOffset;
        sequence.frameTimes.push_back(setup.timeOrigin + stamp);
        sequence.groundTruth.push_back(
            toPose(setup.timeOrigin + stamp, trajectory->at(shownTime(setup, t))));
    }
    // The lists get their full length before the threads start, so each frame writes to its own
    // slot without a lock; appending from the threads would be a data race.
    for (int k = 0; k < imageCameras; ++k) sequence.frames[k].resize(setup.frameCount);
    if (setup.depth) sequence.depthFrames.resize(setup.frameCount);
    const int blurSamples = std::max(1, setup.blurSamples);
    parallelFor(setup.frameCount, [&](int i) {
        const double t = captureTimes[i];
        const double gain = exposureGain(setup, t);
        // Aligned depth shows the same moment as its grey image.
        const Eigen::Matrix4d imuToWorld = poseMatrix(trajectory->at(shownTime(setup, t)));
        for (int k = 0; k < imageCameras; ++k) {
            const Eigen::Matrix4d cameraToImu = rigidInverse(sequence.cameras[k].imuToCamera);
            cv::Mat image;
            // A blind frame is uniform grey with the usual image noise added below. Depth, where
            // recorded, is still rendered.
            if (blind(setup, t)) {
                image = cv::Mat(setup.height, setup.width, CV_8UC1, cv::Scalar(128));
            } else if (singleRender(setup, t)) {
                image = renderScene(scene, rays[k], imuToWorld * cameraToImu);
            } else {
                // The mean over the exposure that ends at the capture time.
                cv::Mat sum(setup.height, setup.width, CV_32FC1, cv::Scalar(0.0));
                for (int j = 0; j < blurSamples; ++j) {
                    // Samples lie at the middles of equal parts of the exposure. For 3 samples
                    // over 0.008 s they are about 6.7, 4.0 and 1.3 ms before t, and their mean of
                    // 4 ms is what shownTime returns.
                    const double s = t - setup.exposureTime * (1.0 - (j + 0.5) / blurSamples);
                    cv::Mat view;
                    renderScene(scene, rays[k], poseMatrix(trajectory->at(s)) * cameraToImu)
                        .convertTo(view, CV_32FC1);
                    sum += view;
                }
                // Dividing and applying the gain in one conversion rounds once and saturates at
                // 255, as an overexposed pixel does.
                sum.convertTo(image, CV_8UC1, gain / blurSamples);
            }
            // The term 2 * i + k is different for each frame and camera (frame 10 of camera 1
            // gives 21), so the noise does not depend on which thread renders the frame.
            addImageNoise(image, setup.imageNoise,
                          setup.seed * 104729u + static_cast<std::uint32_t>(2 * i + k));
            sequence.frames[k][i] = colorize(image, setup.colorFormat);
            if (setup.depth && k == 0) {
                sequence.depthFrames[i] = renderSceneDepth(scene, rays[0], imuToWorld * cameraToImu,
                                                           GENERATOR_DEPTH_SCALE);
                addDepthNoise(sequence.depthFrames[i], setup.depthNoise,
                              setup.seed * 15485863u + static_cast<std::uint32_t>(i));
            }
        }
    });

    ImuErrors errors;
    errors.gyroNoise = setup.gyroNoise;
    errors.accNoise = setup.accNoise;
    errors.gyroBiasWalk = setup.gyroBiasWalk;
    errors.accBiasWalk = setup.accBiasWalk;
    errors.gyroBias = setup.gyroBias;
    errors.accBias = setup.accBias;
    for (const RecordingSpec::BiasStep &step : setup.biasSteps) {
        errors.biasSteps.push_back({step.time, step.gyro, step.acc});
    }
    // A little past the last frame, so that its IMU sample is known to be the nearest.
    const double end = captureTimes.empty() ? 0.0 : captureTimes.back() + setup.cameraTimeOffset;
    for (const ImuReading &r : synthesizeImu(*trajectory, setup.imuRate, end + 2.0 / setup.imuRate,
                                             GENERATOR_ROOM_GRAVITY, errors, setup.seed)) {
        const double t = setup.timeOrigin + r.time;
        sequence.gyroscope.push_back({t, {r.gyroscope.x(), r.gyroscope.y(), r.gyroscope.z()}});
        sequence.accelerometer.push_back(
            {t, {r.accelerometer.x(), r.accelerometer.y(), r.accelerometer.z()}});
    }
    // Separate generators, so that these inputs do not change the IMU noise.
    std::mt19937 barometerRng(setup.seed * 7919u + 1u);
    // The rate is tested first, so a rate of 0 ends the loop before the division.
    for (int n = 0; setup.barometerRate > 0.0 && n / setup.barometerRate <= end; ++n) {
        const double t = n / setup.barometerRate;
        // World z points up in these scenes, so climbing raises the altitude and lowers the
        // pressure.
        const double altitude = setup.startAltitude + trajectory->at(t).position.z();
        sequence.barometer.push_back(
            {setup.timeOrigin + t,
             standardAtmospherePressure(altitude) + gaussian(barometerRng, setup.barometerNoise)});
    }
    std::mt19937 headingRng(setup.seed * 7919u + 2u);
    // From time 0, so that the initialisation can use a heading.
    for (int n = 0; setup.headingRate > 0.0 && n / setup.headingRate <= end; ++n) {
        const double t = n / setup.headingRate;
        const double heading = compassHeading(trajectory->at(t).rotation, Eigen::Vector3d::UnitZ()) +
                               gaussian(headingRng, setup.headingNoise);
        sequence.headings.push_back({setup.timeOrigin + t, heading});
    }
    if (!captureTimes.empty()) {
        // Measured between the first and last frame stamps, so the motion before the first frame
        // does not count.
        sequence.pathLength = pathLength(*trajectory, captureTimes.front() + setup.cameraTimeOffset,
                                         captureTimes.back() + setup.cameraTimeOffset);
    }
    return sequence;
}

} // namespace

// Holds for a rotation plus translation only: the transpose undoes the rotation, and the
// translation is turned back and negated. A shift of -b along x with no rotation becomes +b, the
// camera's centre.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

// The YAML configuration of a recording made from `setup`.
std::string recordingConfiguration(const RecordingSpec &setup) {
    std::string yaml = setup.stereo ? "useStereo: true\n" : "useStereo: false\n";
    // Depth travels as a second image stream and so needs the two-camera setting. The line
    // replaces the text instead of adding to it, so it must stay above the appended options.
    if (setup.depth) yaml = "useStereo: true\n";
    if (setup.rawVideo) yaml += "recordRawVideo: true\n";
    if (!setup.rawVideo && !setup.videoCodec.empty()) {
        yaml += "videoCodecOptions: \"" + setup.videoCodec + "\"\n";
    }
    return yaml;
}

TexturedScene sequenceScene(const RecordingSpec &setup) {
    if (setup.scene == RecordingSpec::Scene::HALL) return hallScene(setup);
    // A separate sceneSeed lets recordings show the same room while setup.seed gives them
    // different noise.
    return makeRoomScene(setup.sceneSeed != 0 ? setup.sceneSeed : setup.seed);
}

SyntheticSequence makeSyntheticSequence(const RecordingSpec &setup) {
    // From here on is the PLANE scene, with y pointing down and time starting at 0. This path does
    // not use the spec's time origin, camera offset, biases, image noise or exposure settings.
    if (setup.scene != RecordingSpec::Scene::PLANE) return makeRenderedSequence(setup);
    SyntheticSequence sequence;
    const Trajectory trajectory;
    const int cameras = setup.stereo || setup.depth ? 2 : 1;
    PinholeView view;
    view.width = setup.width;
    view.height = setup.height;
    view.fx = view.fy = 0.8 * setup.width;
    view.cx = 0.5 * (setup.width - 1);
    view.cy = 0.5 * (setup.height - 1);

    std::ostringstream calibration;
    calibration << "{\"cameras\": [";
    for (int k = 0; k < cameras; ++k) {
        calibration << (k ? ", " : "") << "{\"focalLengthX\": " << view.fx
                    << ", \"focalLengthY\": " << view.fy << ", \"principalPointX\": " << view.cx
                    << ", \"principalPointY\": " << view.cy << ", \"imageWidth\": " << setup.width
                    << ", \"imageHeight\": " << setup.height
                    << ", \"model\": \"pinhole\", \"imuToCamera\": "
                    << matrixText(imuToCamera(setup.depth ? 0 : k)) << "}";
    }
    calibration << "]}";
    sequence.calibrationJson = calibration.str();
    sequence.configurationYaml = recordingConfiguration(setup);
    for (int k = 0; k < cameras; ++k) {
        SequenceCamera camera;
        camera.parameters.focalLengthX = view.fx;
        camera.parameters.focalLengthY = view.fy;
        camera.parameters.principalPointX = view.cx;
        camera.parameters.principalPointY = view.cy;
        camera.width = setup.width;
        camera.height = setup.height;
        // With depth the second camera has no baseline, because the depth image is rendered from
        // camera 0's place.
        camera.imuToCamera = imuToCamera(setup.depth ? 0 : k);
        sequence.cameras.push_back(camera);
    }

    const TexturedPlane plane = makePlaneScene(setup.seed, 2.0, 400, 300, 0.01);
    for (int i = 0; i < setup.frameCount; ++i) {
        const double t = (i + 1) / setup.frameRate;
        sequence.frameTimes.push_back(t);
        const Eigen::Matrix3d rotation = trajectory.rotation(t);
        const Eigen::Vector3d position = trajectory.position(t);
        Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
        // The inverse of the IMU-to-world pose, written out as in rigidInverse.
        worldToImu.topLeftCorner<3, 3>() = rotation.transpose();
        worldToImu.topRightCorner<3, 1>() = -rotation.transpose() * position;
        const int imageCameras = setup.stereo ? 2 : 1;
        for (int k = 0; k < imageCameras; ++k) {
            view.worldToCamera = imuToCamera(k) * worldToImu;
            sequence.frames[k].push_back(
                colorize(renderPlaneScene(plane, view), setup.colorFormat));
        }
        if (setup.depth) {
            // Camera 0 coincides with the IMU in this scene, so worldToImu is also its view
            // matrix. The assignment is needed because the loop above leaves the last camera's
            // matrix in view.
            view.worldToCamera = worldToImu;
            sequence.depthFrames.push_back(renderDepth(plane, view));
        }
        const Eigen::Quaterniond q(rotation);
        sequence.groundTruth.push_back(
            {t, {position.x(), position.y(), position.z()}, {q.x(), q.y(), q.z(), q.w()}});
    }

    std::mt19937 rng(setup.seed);
    const Eigen::Vector3d gravity(0.0, GENERATOR_GRAVITY, 0.0);
    const double end = sequence.frameTimes.empty() ? 0.0 : sequence.frameTimes.back();
    for (int n = 0; n / setup.imuRate <= end; ++n) {
        const double t = n / setup.imuRate;
        // Each reading is the mean over the interval that ends at its stamp.
        const Eigen::VectorXd motion = intervalMean(
            [&trajectory, &gravity](double s) {
                Eigen::VectorXd rateAndForce(6);
                // The turn is about y alone, so the rate is the same in world and body axes. The
                // accelerometer senses acceleration minus gravity: with y down and gravity g, a
                // level IMU at rest reads (0, -g, 0).
                rateAndForce << 0.0, trajectory.yawRate(s), 0.0,
                    trajectory.rotation(s).transpose() * (trajectory.acceleration(s) - gravity);
                return rateAndForce;
            },
            std::max(0.0, t - 1.0 / setup.imuRate), t);
        const Eigen::Vector3d rate = motion.head<3>();
        const Eigen::Vector3d force = motion.tail<3>();
        ImuSample gyro{t, {rate.x(), rate.y(), rate.z()}};
        ImuSample acc{t, {force.x(), force.y(), force.z()}};
        // All six values come from one generator in a fixed order. gaussian() takes no draws when
        // sigma is 0, so switching off the gyroscope noise also changes the accelerometer noise
        // that follows.
        gyro.value.x += gaussian(rng, setup.gyroNoise);
        gyro.value.y += gaussian(rng, setup.gyroNoise);
        gyro.value.z += gaussian(rng, setup.gyroNoise);
        acc.value.x += gaussian(rng, setup.accNoise);
        acc.value.y += gaussian(rng, setup.accNoise);
        acc.value.z += gaussian(rng, setup.accNoise);
        sequence.gyroscope.push_back(gyro);
        sequence.accelerometer.push_back(acc);
    }
    // Sums the straight distances between successive frame positions, so the length depends
    // slightly on the frame rate, unlike a measure taken along the curve itself.
    for (std::size_t i = 1; i < sequence.groundTruth.size(); ++i) {
        const tervalo::Vector3d &a = sequence.groundTruth[i - 1].position;
        const tervalo::Vector3d &b = sequence.groundTruth[i].position;
        sequence.pathLength += std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) +
                                         (b.z - a.z) * (b.z - a.z));
    }
    return sequence;
}

// Feeds the sequence in time order: the IMU samples up to a frame's time
// (gyroscope then accelerometer, after the barometer and heading inputs not
// later than them), then the frame, numbered from 0.
void feedSequence(tervalo::Vio &vio, const SyntheticSequence &sequence,
                         const RecordingSpec &setup) {
    // These three positions live outside the lambda and keep their place between calls, so a
    // sample is fed once.
    std::size_t imu = 0;
    std::size_t barometer = 0;
    std::size_t heading = 0;
    const auto feedImuUntil = [&](double time) {
        // Both IMU lists share this index, which relies on gyroscope and accelerometer samples
        // having been appended in pairs. A sample stamped exactly at the frame's time goes in
        // before the frame.
        for (; imu < sequence.gyroscope.size() && sequence.gyroscope[imu].time <= time; ++imu) {
            const double t = sequence.gyroscope[imu].time;
            // Barometer and heading inputs go in only ahead of a gyroscope sample at or after
            // their stamp, so the IMU stream has to run at least as long as theirs.
            for (; barometer < sequence.barometer.size() && sequence.barometer[barometer].time <= t;
                 ++barometer) {
                vio.addBarometer(sequence.barometer[barometer].time,
                                 sequence.barometer[barometer].value, 0.0);
            }
            for (; heading < sequence.headings.size() && sequence.headings[heading].time <= t;
                 ++heading) {
                vio.addHeading(sequence.headings[heading].time,
                               static_cast<float>(sequence.headings[heading].value));
            }
            vio.addGyro(t, sequence.gyroscope[imu].value);
            vio.addAcc(sequence.accelerometer[imu].time, sequence.accelerometer[imu].value);
        }
    };
    for (std::size_t i = 0; i < sequence.frameTimes.size(); ++i) {
        const double t = sequence.frameTimes[i];
        feedImuUntil(t);
        const int number = static_cast<int>(i);
        // Depth is tested first, so a spec with both flags set is fed as grey plus depth.
        if (setup.depth) {
            vio.addFrameRGBDEqualSize(t, setup.width, setup.height, sequence.frames[0][i].data,
                                      sequence.depthFrames[i].data, setup.colorFormat,
                                      tervalo::ColorFormat::GRAY16, GENERATOR_DEPTH_SCALE, number);
        } else if (setup.stereo) {
            vio.addStereoFrame(t, setup.width, setup.height, sequence.frames[0][i].data,
                               sequence.frames[1][i].data, setup.colorFormat, number);
        } else {
            vio.addMonoFrame(t, setup.width, setup.height, sequence.frames[0][i].data,
                             setup.colorFormat, number);
        }
    }
    // The IMU may run past the last frame; a time beyond any stamp feeds all that is left.
    feedImuUntil(1e300);
}

// A recording-only session on `folder` with the sequence's calibration and
// configuration.
std::unique_ptr<tervalo::Vio> recordingSession(const std::string &folder,
                                                      const SyntheticSequence &sequence) {
    return tervalo::Vio::builder()
        .setCalibrationJSON(sequence.calibrationJson)
        .setConfigurationYAML(sequence.configurationYaml)
        .setRecordingFolder(folder)
        .setRecordingOnly(true)
        .build();
}

// The whole recording folder of `setup`; returns what was fed.
SyntheticSequence writeRecording(const std::string &folder, const RecordingSpec &setup) {
    SyntheticSequence sequence = makeSyntheticSequence(setup);
    {
        // The inner scope ends the session before the code below adds and removes files in the
        // same folder.
        std::unique_ptr<tervalo::Vio> vio = recordingSession(folder, sequence);
        feedSequence(*vio, sequence, setup);
    }
    // Opening a file does not create folders, so the folder must exist by now.
    std::ofstream truth(folder + "/groundtruth.jsonl");
    for (const tervalo::Pose &pose : sequence.groundTruth) truth << groundTruthLine(pose) << "\n";
    if (setup.imageSequence) {
        namespace fs = std::filesystem;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // Removes the session's other files whose names begin with "data", but keeps
            // data.jsonl, which holds the sample stream.
            if (name.rfind("data", 0) == 0 && name != "data.jsonl") fs::remove(entry.path());
        }
        for (int k = 0; k < 2; ++k) {
            // Without a second camera frames[1] is empty, and no frames2 folder is made here.
            if (sequence.frames[k].empty()) continue;
            writePngSequence(folder + "/frames" + std::to_string(k + 1), sequence.frames[k]);
        }
        if (!sequence.depthFrames.empty()) {
            // Depth takes the second stream's folder, which is free because frames[1] stays empty
            // when stereo is off.
            writePngSequence(folder + "/frames2", sequence.depthFrames);
        }
    }
    return sequence;
}

} // namespace test
