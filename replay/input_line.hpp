#ifndef TERVALO_REPLAY_INPUT_LINE_HPP
#define TERVALO_REPLAY_INPUT_LINE_HPP

// InputLine: everything that one line of a recording's data.jsonl carries,
// each input with its own presence flag, and InputFrame, one camera's entry of
// a frames line. Plain values: the replay makes a fresh line per read, the
// input filters change it on the reading thread, and the line dispatch works
// on its own copy.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/camera_parameters.hpp"
#include "tervalo/bitmap.hpp"
#include "tervalo/inputs.hpp"
#include "tervalo/types.hpp"
#include "tracker/frame/freak_descriptor_feature.hpp"
#include "tracker/frame/orb_descriptor_feature.hpp"
#include "util/lidar_sample.hpp"

namespace util {
class Bitmap;
}

namespace odometry {

constexpr tervalo::Matrix3d IDENTITY_MATRIX3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

struct InputFrame {
    api::CameraParameters cameraParameters;
    double time = 0; // seconds; a new entry takes its line's time
    bool hasDepth = false;
    // Set by the frame-reading filter when the camera has no video.
    bool noVideo = false;
    bool depthUnaligned = false;
    std::vector<tervalo::MonocularFeature> features;
    double depthScale = -1;
    tervalo::ColorFormat colorFormat = tervalo::ColorFormat::BGR;
    bool missingBitmap = false;
    std::int32_t width = -1;
    std::int32_t height = -1;
    std::int32_t depthWidth = -1;
    std::int32_t depthHeight = -1;
    std::vector<tracker::OrbDescriptorFeature> orbDescriptors;
    std::vector<odometry::FreakDescriptorFeature> freakDescriptors;
    // Relative to the recording folder; empty when none.
    std::string descriptorPath;
    std::optional<float> exposureTimeSeconds;
    std::optional<float> gain;
};

struct InputLine {
    struct Barometer {
        double pressureHectopascals = 0;
        std::optional<double> temperatureKelvins;
    };
    struct Speed {
        float speed = 0;
        float variance = -1; // -1: not given
    };
    struct ExternalVelocity {
        tervalo::Vector3d velocity;
        tervalo::Matrix3d covariance = IDENTITY_MATRIX3;
    };
    struct AbsolutePose {
        tervalo::Pose pose;
        tervalo::Matrix3d positionCovariance = IDENTITY_MATRIX3;
        double orientationVariance = 1;
    };
    // The recording's global pose used for recording-based initialisation.
    struct InitialisationPose {
        double time = 0;
        double latitude = 0, longitude = 0, altitude = 0;
        std::optional<tervalo::Vector3d> velocity;
        tervalo::Matrix3d positionCovariance = IDENTITY_MATRIX3;
        tervalo::Matrix3d velocityCovariance = IDENTITY_MATRIX3;
        std::optional<tervalo::Quaternion> orientation;
    };

    double time = 0; // seconds
    std::int32_t frameNumber = -1;
    std::optional<tervalo::Vector3d> accelerometer;
    std::optional<tervalo::Vector3d> gyroscope;
    std::optional<Barometer> barometer;
    std::optional<tervalo::Vector3d> magnetometer;
    std::optional<tervalo::Vector3d> worldMagneticField;
    std::optional<float> altitude;
    std::optional<float> heading; // degrees
    std::optional<Speed> speed;
    std::optional<std::vector<tervalo::CameraRayTo3DMatch>> vpsPoints;
    std::optional<std::vector<tervalo::CameraRayToWgsMatch>> vpsCoordinates;
    std::int32_t vpsCameraIndex = -1;
    // Indexed by camera index.
    std::optional<std::vector<InputFrame>> frames;
    // Camera index to image; filled by the frame-reading filter, never by the reader.
    std::optional<std::map<int, std::shared_ptr<util::Bitmap>>> bitmaps;
    std::optional<tervalo::InputGlobalPose> pose;
    std::optional<util::LidarSample> lidar;
    std::optional<ExternalVelocity> externalVelocity;
    std::optional<AbsolutePose> absolutePose;
    // The whole text of a line that is handed on as it is.
    std::optional<std::string> rawJson;
    std::optional<std::vector<tervalo::MonocularFeature>> lineFeatures;
    std::optional<InitialisationPose> initialisationPose;
    std::int32_t triggerTag = -1;
    bool shouldSkip = false;

    // Back to the empty record: time 0, frame number, VPS camera index and
    // trigger tag -1, skip mark false, every input absent.
    void clear();

    // Adds `offset` seconds to the line time, to every frame entry's time and
    // to the own times of the pose entry, the absolute pose, the lidar scan
    // (with its points) and the initialisation pose.
    void shiftAllTimes(double offset);
};

// Moves the scan time, and the end time and point times of a scan with points.
void shiftLidarTimes(util::LidarSample &sample, double offset);

} // namespace odometry

#endif
