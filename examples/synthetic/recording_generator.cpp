#include "examples/synthetic/recording_generator.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "examples/synthetic/recording_files.hpp"
#include "examples/synthetic/render.hpp"
#include "examples/synthetic/trajectory_error.hpp"

namespace test {

namespace generator {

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

// Zero-mean Gaussian from two raw draws (Box-Muller).
double gaussian(std::mt19937 &rng, double sigma) {
    if (sigma <= 0.0) return 0.0;
    const double u1 = (static_cast<double>(rng()) + 1.0) / 4294967297.0;
    const double u2 = static_cast<double>(rng()) / 4294967296.0;
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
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

} // namespace generator

std::string recordingConfiguration(const RecordingSpec &spec) {
    std::string yaml = spec.stereo ? "useStereo: true\n" : "useStereo: false\n";
    if (spec.depth) yaml = "useStereo: true\n";
    if (spec.rawVideo) yaml += "recordRawVideo: true\n";
    return yaml;
}

SyntheticSequence makeSyntheticSequence(const RecordingSpec &spec) {
    SyntheticSequence sequence;
    const generator::Trajectory trajectory;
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
                    << generator::matrixText(generator::imuToCamera(spec.depth ? 0 : k)) << "}";
    }
    calibration << "]}";
    sequence.calibrationJson = calibration.str();
    sequence.configurationYaml = recordingConfiguration(spec);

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
            view.worldToCamera = generator::imuToCamera(k) * worldToImu;
            sequence.frames[k].push_back(
                generator::colorize(renderPlaneScene(plane, view), spec.colorFormat));
        }
        if (spec.depth) {
            view.worldToCamera = worldToImu;
            sequence.depthFrames.push_back(generator::renderDepth(plane, view));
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
        gyro.value.x += generator::gaussian(rng, spec.gyroNoise);
        gyro.value.y += generator::gaussian(rng, spec.gyroNoise);
        gyro.value.z += generator::gaussian(rng, spec.gyroNoise);
        acc.value.x += generator::gaussian(rng, spec.accNoise);
        acc.value.y += generator::gaussian(rng, spec.accNoise);
        acc.value.z += generator::gaussian(rng, spec.accNoise);
        sequence.gyroscope.push_back(gyro);
        sequence.accelerometer.push_back(acc);
    }
    return sequence;
}

void feedSequence(tervalo::Vio &vio, const SyntheticSequence &sequence,
                         const RecordingSpec &spec) {
    std::size_t imu = 0;
    const auto feedImuUntil = [&](double time) {
        for (; imu < sequence.gyroscope.size() && sequence.gyroscope[imu].time <= time; ++imu) {
            vio.addGyro(sequence.gyroscope[imu].time, sequence.gyroscope[imu].value);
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

std::unique_ptr<tervalo::Vio> recordingSession(const std::string &folder,
                                                      const SyntheticSequence &sequence) {
    return tervalo::Vio::builder()
        .setCalibrationJSON(sequence.calibrationJson)
        .setConfigurationYAML(sequence.configurationYaml)
        .setRecordingFolder(folder)
        .setRecordingOnly(true)
        .build();
}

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
