#ifndef TERVALO_WRAPPERS_OAK_CONFIGURATION_HPP
#define TERVALO_WRAPPERS_OAK_CONFIGURATION_HPP

// tervalo::daiPlugin::Configuration, the one settings record of the DepthAI
// plugin (which device nodes the pipeline builds, which lines the generated
// parameter YAML holds, how the session reads the device and records), and
// tervalo::daiPlugin::Hooks, the caller's Python callables for raw device
// messages. Both are plain public records copied by value into the pipeline
// and the session; a copy of a Configuration shares the imuToGnss vector.
// Hooks hold Python references: copying and destroying them needs the Python
// lock. The derived flags below are pure functions of a configuration.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "tervalo/types.hpp"

namespace tervalo::daiPlugin {

struct Configuration {
    bool useStereo = true;  // false: monocular, one camera
    bool useSlam = true;  // forced on by a mapper callback or an AprilTag file
    bool useFeatureTracker = true;  // features tracked on the device
    bool fastVio = false;
    bool lowLatency = false;  // a pose per IMU sample
    bool forceRectified = false;
    bool forceUnrectified = false;
    bool useColor = false;  // track on the colour camera (CAM_A)
    bool useColorStereoCameras = false;  // the stereo pair are colour cameras
    bool useEncodedVideo = false;  // H.264 on the device; recording only
    bool useGrayDepth = false;  // one grey frame plus depth
    std::string mapSavePath;
    std::string mapLoadPath;
    bool useVioAutoExposure = false;
    std::string aprilTagPath;
    bool meshRectification = false;  // deprecated, no effect
    bool depthScaleCorrection = false;  // deprecated, no effect
    bool extendedDisparity = false;
    bool fastImu = false;
    bool useReaderThread = true;  // deprecated, no effect
    std::uint32_t imuFrequencyHz = 0;  // deprecated, non-zero only warns
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    std::uint32_t monoQueueSize = 8;
    std::uint32_t depthQueueSize = 20;
    std::uint32_t imuQueueSize = 50;
    std::int32_t keyframeCandidateEveryNthFrame = 6;  // at least 1 with SLAM
    std::string inputResolution = "400p";
    std::string recordingFolder;
    bool recordingOnly = false;
    bool disableCameras = false;  // IMU only
    std::shared_ptr<Vector3d> imuToGnss;  // null when absent
    std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
    std::map<std::string, std::string> internalParameters;
};

// Each empty, or a reference to a Python callable that the session calls
// with one raw device message. Destroyed in reverse order.
struct Hooks {
    pybind11::object imu;
    pybind11::object monoPrimary;
    pybind11::object monoSecondary;
    pybind11::object depth;
    pybind11::object color;
    pybind11::object trackedFeatures;
};

// The device computes depth.
bool useDepth(const Configuration &configuration);
// The device rectifies the tracking images.
bool alreadyRectified(const Configuration &configuration);
// Switches read from internalParameters ("true" or "True").
bool isRae(const Configuration &configuration);
bool useRaeBackCameras(const Configuration &configuration);

} // namespace tervalo::daiPlugin

#endif
