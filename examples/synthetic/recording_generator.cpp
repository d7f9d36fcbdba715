#include "examples/synthetic/recording_generator.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <Eigen/Geometry>

#include "examples/synthetic/random_draws.hpp"
#include "examples/synthetic/recording_files.hpp"
#include "examples/synthetic/render.hpp"
#include "examples/synthetic/synthetic_trajectory.hpp"
#include "examples/synthetic/trajectory_error.hpp"

namespace test {

RecordingSpec roomSequenceSpec(bool stereo) {
    RecordingSpec spec;
    spec.scene = RecordingSpec::Scene::ROOM;
    spec.width = 256;
    spec.height = 192;
    spec.frameRate = 30.0;
    spec.frameCount = 600;
    spec.imuRate = 200.0;
    spec.stereo = stereo;
    const ImuErrors errors = realisticImuErrors();
    spec.gyroNoise = errors.gyroNoise;
    spec.accNoise = errors.accNoise;
    spec.gyroBiasWalk = errors.gyroBiasWalk;
    spec.accBiasWalk = errors.accBiasWalk;
    spec.gyroBias = errors.gyroBias;
    spec.accBias = errors.accBias;
    spec.imageNoise = 1.0;
    return spec;
}

namespace {

// Camera 0 = IMU: x right, y down, z forward; world y points down, so
// gravity is +y. Small sinusoidal motion and yaw about the y axis.
struct Trajectory {
    double omega = 2.0 * M_PI * 0.2;

    Eigen::Vector3d position(double t) const {
        return {0.1 * std::sin(omega * t), 0.05 * std::sin(2 * omega * t),
                0.02 * std::sin(3 * omega * t)};
    }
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
    cv::Mat depth(view.height, view.width, CV_16UC1, cv::Scalar(0));
    const Eigen::Matrix4d cameraToWorld = view.worldToCamera.inverse();
    const Eigen::Vector3d normal = plane.axisU.cross(plane.axisV);
    const Eigen::Vector3d origin = cameraToWorld.block<3, 1>(0, 3);
    for (int y = 0; y < view.height; ++y) {
        for (int x = 0; x < view.width; ++x) {
            const Eigen::Vector3d ray((x - view.cx) / view.fx, (y - view.cy) / view.fy, 1.0);
            const Eigen::Vector3d direction = cameraToWorld.block<3, 3>(0, 0) * ray;
            const double denominator = normal.dot(direction);
            if (std::abs(denominator) < 1e-12) continue;
            const double s = normal.dot(plane.origin - origin) / denominator;
            if (s <= 0.0) continue;
            depth.at<std::uint16_t>(y, x) =
                static_cast<std::uint16_t>(std::lround(s / GENERATOR_DEPTH_SCALE));
        }
    }
    return depth;
}

// Three distinct channels from a grey image.
cv::Mat colorize(const cv::Mat &grey, tervalo::ColorFormat format) {
    if (format == tervalo::ColorFormat::GRAY) return grey;
    cv::Mat inverted = 255 - grey;
    cv::Mat scaled = grey * 0.8;
    cv::Mat color;
    cv::merge(std::vector<cv::Mat>{grey, scaled, inverted}, color);
    return color;
}

Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

tervalo::Pose toPose(double t, const TrajectoryState &state) {
    const Eigen::Quaterniond q(state.rotation);
    return {t,
            {state.position.x(), state.position.y(), state.position.z()},
            {q.x(), q.y(), q.z(), q.w()}};
}

SequenceCamera roomCamera(const RecordingSpec &spec, int camera) {
    SequenceCamera c;
    c.width = spec.width;
    c.height = spec.height;
    const bool fisheye = spec.cameraModel == RecordingSpec::CameraModel::KANNALA_BRANDT;
    // A wide view: the room's walls are near.
    c.parameters.focalLengthX = c.parameters.focalLengthY = (fisheye ? 0.45 : 0.6) * spec.width;
    c.parameters.principalPointX = 0.5 * (spec.width - 1);
    c.parameters.principalPointY = 0.5 * (spec.height - 1);
    if (fisheye) {
        c.parameters.model = 1;
        c.parameters.distortionCoefficients = {0.05, -0.02, 0.004, -0.0005};
    }
    c.imuToCamera = imuToCamera(camera);
    return c;
}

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
    if (imuForward) calibration << ", \"imuForward\": [0, 0, 1]";
    calibration << "}";
    return calibration.str();
}

// Uniform noise of the given standard deviation, one byte of a raw draw per pixel.
void addImageNoise(cv::Mat &image, double sigma, std::uint32_t seed) {
    if (sigma <= 0.0) return;
    std::mt19937 rng(seed);
    const double scale = sigma * std::sqrt(3.0) / 127.5;
    std::uint32_t bits = 0;
    int left = 0;
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < image.cols; ++x) {
            if (left == 0) {
                bits = rng();
                left = 4;
            }
            const double offset = (static_cast<double>(bits & 0xffu) - 127.5) * scale;
            bits >>= 8;
            --left;
            row[x] = static_cast<std::uint8_t>(std::clamp(std::lround(row[x] + offset), 0L, 255L));
        }
    }
}

// Calls work(i) for i in [0, count) on all hardware threads; each i once.
template <class Work> void parallelFor(int count, const Work &work) {
    const int threads =
        std::max(1, std::min(count, static_cast<int>(std::thread::hardware_concurrency())));
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&work, k, threads, count] {
            for (int i = k; i < count; i += threads) work(i);
        });
    }
    for (std::thread &thread : pool) thread.join();
}

SyntheticSequence makeRoomSequence(const RecordingSpec &spec) {
    SyntheticSequence sequence;
    const RoomTrajectory trajectory;
    const int imageCameras = spec.stereo ? 2 : 1;
    for (int k = 0; k < imageCameras; ++k) sequence.cameras.push_back(roomCamera(spec, k));
    if (spec.depth && !spec.stereo) sequence.cameras.push_back(roomCamera(spec, 0));
    sequence.calibrationJson = calibrationText(sequence.cameras, spec.headingRate > 0.0);
    sequence.configurationYaml = recordingConfiguration(spec);

    const TexturedScene scene = makeRoomScene(spec.seed);
    std::vector<RayTable> rays;
    for (int k = 0; k < imageCameras; ++k) {
        std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(
            sequence.cameras[k].parameters, spec.width, spec.height);
        rays.push_back(makeRayTable(spec.width, spec.height, rayOf(camera)));
    }
    for (int i = 0; i < spec.frameCount; ++i) {
        const double t = (i + 1) / spec.frameRate;
        sequence.frameTimes.push_back(t);
        sequence.groundTruth.push_back(toPose(t, trajectory.at(t)));
    }
    for (int k = 0; k < imageCameras; ++k) sequence.frames[k].resize(spec.frameCount);
    if (spec.depth) sequence.depthFrames.resize(spec.frameCount);
    parallelFor(spec.frameCount, [&](int i) {
        const TrajectoryState state = trajectory.at(sequence.frameTimes[i]);
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = state.rotation;
        imuToWorld.topRightCorner<3, 1>() = state.position;
        for (int k = 0; k < imageCameras; ++k) {
            const Eigen::Matrix4d worldFromCamera =
                imuToWorld * rigidInverse(sequence.cameras[k].imuToCamera);
            cv::Mat image = renderScene(scene, rays[k], worldFromCamera);
            addImageNoise(image, spec.imageNoise,
                          spec.seed * 104729u + static_cast<std::uint32_t>(2 * i + k));
            sequence.frames[k][i] = colorize(image, spec.colorFormat);
            if (spec.depth && k == 0) {
                sequence.depthFrames[i] =
                    renderSceneDepth(scene, rays[0], worldFromCamera, GENERATOR_DEPTH_SCALE);
            }
        }
    });

    ImuErrors errors;
    errors.gyroNoise = spec.gyroNoise;
    errors.accNoise = spec.accNoise;
    errors.gyroBiasWalk = spec.gyroBiasWalk;
    errors.accBiasWalk = spec.accBiasWalk;
    errors.gyroBias = spec.gyroBias;
    errors.accBias = spec.accBias;
    // A little past the last frame, so that its IMU sample is known to be the nearest.
    const double end = sequence.frameTimes.empty() ? 0.0 : sequence.frameTimes.back();
    for (const ImuReading &r : synthesizeImu(trajectory, spec.imuRate, end + 2.0 / spec.imuRate,
                                             GENERATOR_ROOM_GRAVITY, errors, spec.seed)) {
        sequence.gyroscope.push_back(
            {r.time, {r.gyroscope.x(), r.gyroscope.y(), r.gyroscope.z()}});
        sequence.accelerometer.push_back(
            {r.time, {r.accelerometer.x(), r.accelerometer.y(), r.accelerometer.z()}});
    }
    // Separate generators, so that these inputs do not change the IMU noise.
    std::mt19937 barometerRng(spec.seed * 7919u + 1u);
    for (int n = 0; spec.barometerRate > 0.0 && n / spec.barometerRate <= end; ++n) {
        const double t = n / spec.barometerRate;
        const double altitude = spec.startAltitude + trajectory.at(t).position.z();
        sequence.barometer.push_back(
            {t, standardAtmospherePressure(altitude) + gaussian(barometerRng, spec.barometerNoise)});
    }
    std::mt19937 headingRng(spec.seed * 7919u + 2u);
    // From time 0, so that the initialisation can use a heading.
    for (int n = 0; spec.headingRate > 0.0 && n / spec.headingRate <= end; ++n) {
        const double t = n / spec.headingRate;
        const double heading = compassHeading(trajectory.at(t).rotation, Eigen::Vector3d::UnitZ()) +
                               gaussian(headingRng, spec.headingNoise);
        sequence.headings.push_back({t, heading});
    }
    if (!sequence.frameTimes.empty()) {
        sequence.pathLength =
            pathLength(trajectory, sequence.frameTimes.front(), sequence.frameTimes.back());
    }
    return sequence;
}

} // namespace

// The YAML configuration of a recording made from `spec`.
std::string recordingConfiguration(const RecordingSpec &spec) {
    std::string yaml = spec.stereo ? "useStereo: true\n" : "useStereo: false\n";
    if (spec.depth) yaml = "useStereo: true\n";
    if (spec.rawVideo) yaml += "recordRawVideo: true\n";
    return yaml;
}

SyntheticSequence makeSyntheticSequence(const RecordingSpec &spec) {
    if (spec.scene == RecordingSpec::Scene::ROOM) return makeRoomSequence(spec);
    SyntheticSequence sequence;
    const Trajectory trajectory;
    const int cameras = spec.stereo || spec.depth ? 2 : 1;
    PinholeView view;
    view.width = spec.width;
    view.height = spec.height;
    view.fx = view.fy = 0.8 * spec.width;
    view.cx = 0.5 * (spec.width - 1);
    view.cy = 0.5 * (spec.height - 1);

    std::ostringstream calibration;
    calibration << "{\"cameras\": [";
    for (int k = 0; k < cameras; ++k) {
        calibration << (k ? ", " : "") << "{\"focalLengthX\": " << view.fx
                    << ", \"focalLengthY\": " << view.fy << ", \"principalPointX\": " << view.cx
                    << ", \"principalPointY\": " << view.cy << ", \"imageWidth\": " << spec.width
                    << ", \"imageHeight\": " << spec.height
                    << ", \"model\": \"pinhole\", \"imuToCamera\": "
                    << matrixText(imuToCamera(spec.depth ? 0 : k)) << "}";
    }
    calibration << "]}";
    sequence.calibrationJson = calibration.str();
    sequence.configurationYaml = recordingConfiguration(spec);
    for (int k = 0; k < cameras; ++k) {
        SequenceCamera camera;
        camera.parameters.focalLengthX = view.fx;
        camera.parameters.focalLengthY = view.fy;
        camera.parameters.principalPointX = view.cx;
        camera.parameters.principalPointY = view.cy;
        camera.width = spec.width;
        camera.height = spec.height;
        camera.imuToCamera = imuToCamera(spec.depth ? 0 : k);
        sequence.cameras.push_back(camera);
    }

    const TexturedPlane plane = makePlaneScene(spec.seed, 2.0, 400, 300, 0.01);
    for (int i = 0; i < spec.frameCount; ++i) {
        const double t = (i + 1) / spec.frameRate;
        sequence.frameTimes.push_back(t);
        const Eigen::Matrix3d rotation = trajectory.rotation(t);
        const Eigen::Vector3d position = trajectory.position(t);
        Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
        worldToImu.topLeftCorner<3, 3>() = rotation.transpose();
        worldToImu.topRightCorner<3, 1>() = -rotation.transpose() * position;
        const int imageCameras = spec.stereo ? 2 : 1;
        for (int k = 0; k < imageCameras; ++k) {
            view.worldToCamera = imuToCamera(k) * worldToImu;
            sequence.frames[k].push_back(
                colorize(renderPlaneScene(plane, view), spec.colorFormat));
        }
        if (spec.depth) {
            view.worldToCamera = worldToImu;
            sequence.depthFrames.push_back(renderDepth(plane, view));
        }
        const Eigen::Quaterniond q(rotation);
        sequence.groundTruth.push_back(
            {t, {position.x(), position.y(), position.z()}, {q.x(), q.y(), q.z(), q.w()}});
    }

    std::mt19937 rng(spec.seed);
    const Eigen::Vector3d gravity(0.0, GENERATOR_GRAVITY, 0.0);
    const double end = sequence.frameTimes.empty() ? 0.0 : sequence.frameTimes.back();
    for (int n = 0; n / spec.imuRate <= end; ++n) {
        const double t = n / spec.imuRate;
        const Eigen::Matrix3d rotation = trajectory.rotation(t);
        const Eigen::Vector3d force =
            rotation.transpose() * (trajectory.acceleration(t) - gravity);
        const Eigen::Vector3d rate(0.0, trajectory.yawRate(t), 0.0);
        ImuSample gyro{t, {rate.x(), rate.y(), rate.z()}};
        ImuSample acc{t, {force.x(), force.y(), force.z()}};
        gyro.value.x += gaussian(rng, spec.gyroNoise);
        gyro.value.y += gaussian(rng, spec.gyroNoise);
        gyro.value.z += gaussian(rng, spec.gyroNoise);
        acc.value.x += gaussian(rng, spec.accNoise);
        acc.value.y += gaussian(rng, spec.accNoise);
        acc.value.z += gaussian(rng, spec.accNoise);
        sequence.gyroscope.push_back(gyro);
        sequence.accelerometer.push_back(acc);
    }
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
                         const RecordingSpec &spec) {
    std::size_t imu = 0;
    std::size_t barometer = 0;
    std::size_t heading = 0;
    const auto feedImuUntil = [&](double time) {
        for (; imu < sequence.gyroscope.size() && sequence.gyroscope[imu].time <= time; ++imu) {
            const double t = sequence.gyroscope[imu].time;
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
        if (spec.depth) {
            vio.addFrameRGBDEqualSize(t, spec.width, spec.height, sequence.frames[0][i].data,
                                      sequence.depthFrames[i].data, spec.colorFormat,
                                      tervalo::ColorFormat::GRAY16, GENERATOR_DEPTH_SCALE, number);
        } else if (spec.stereo) {
            vio.addStereoFrame(t, spec.width, spec.height, sequence.frames[0][i].data,
                               sequence.frames[1][i].data, spec.colorFormat, number);
        } else {
            vio.addMonoFrame(t, spec.width, spec.height, sequence.frames[0][i].data,
                             spec.colorFormat, number);
        }
    }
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

// The whole recording folder of `spec`; returns what was fed.
SyntheticSequence writeRecording(const std::string &folder, const RecordingSpec &spec) {
    SyntheticSequence sequence = makeSyntheticSequence(spec);
    {
        std::unique_ptr<tervalo::Vio> vio = recordingSession(folder, sequence);
        feedSequence(*vio, sequence, spec);
    }
    std::ofstream truth(folder + "/groundtruth.jsonl");
    for (const tervalo::Pose &pose : sequence.groundTruth) truth << groundTruthLine(pose) << "\n";
    if (spec.imageSequence) {
        namespace fs = std::filesystem;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("data", 0) == 0 && name != "data.jsonl") fs::remove(entry.path());
        }
        for (int k = 0; k < 2; ++k) {
            if (sequence.frames[k].empty()) continue;
            writePngSequence(folder + "/frames" + std::to_string(k + 1), sequence.frames[k]);
        }
        if (!sequence.depthFrames.empty()) {
            writePngSequence(folder + "/frames2", sequence.depthFrames);
        }
    }
    return sequence;
}

} // namespace test
