#ifndef TERVALO_WRAPPERS_OAK_PIPELINE_HPP
#define TERVALO_WRAPPERS_OAK_PIPELINE_HPP

// tervalo::daiPlugin::Pipeline builds, on the caller's depthai pipeline
// object, every device node and stream that a VIO session needs (IMU,
// cameras, stereo depth, feature tracker, key-frame candidate scripts,
// video encoders, "tervalo_*" streams) and keeps their records, the
// generated parameter YAML (editable until the session starts), the hooks
// and the mapper callback. startSession starts a Session on a device that
// runs the graph. Construction, use and destruction run on the caller's
// thread with the Python lock held; the pipeline has no lock of its own.

#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "tervalo/mapping.hpp"
#include "tervalo/types.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/device_nodes.hpp"
#include "wrappers/oak/src/session.hpp"

namespace tervalo::daiPlugin {

struct Pipeline {
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

    explicit Pipeline(pybind11::object pipeline);
    Pipeline(pybind11::object pipeline, const Configuration &configuration);
    // Fails (plugin error convention) for unsupported flag combinations and
    // resolution names; errors of depthai calls propagate. Nodes created
    // before a failure stay in the caller's pipeline object.
    Pipeline(pybind11::object pipeline, const Configuration &configuration,
             MapperCallback mapperCallback);

    std::unique_ptr<Session> startSession(pybind11::object device);

    // The caller's configuration, useSlam forced on by a mapper callback or
    // an AprilTag file.
    Configuration configuration;
    ImuNode imu;
    MonoCameraNode monoLeft, monoRight;  // sockets CAM_B, CAM_C
    MonoCameraNode monoPrimary, monoSecondary;  // the two above, primary first
    ColorCameraNode colorLeft, colorRight;  // colour stereo pair on CAM_B, CAM_C
    ColorCameraNode colorPrimary, colorSecondary;
    ColorCameraNode color;  // CAM_A
    ImageManipNode imageManip;  // colour preview to grey
    StereoDepthNode stereo;
    FeatureTrackerNode featureTracker;
    ScriptNode primaryScript, secondaryScript;  // key-frame candidates
    VideoEncoderNode encoderLeft, encoderRight;
    XLinkInNode xinControl;
    XLinkOutNode xoutImu;
    XLinkOutNode xoutLeft, xoutRight;  // the frame streams by side
    XLinkOutNode xoutPrimaryScript, xoutSecondaryScript;
    XLinkOutNode xoutPrimary, xoutSecondary;
    XLinkOutNode xoutFeatures;
    XLinkOutNode xoutDepth;
    // IMU to left camera; all zeros (bottom-right 0) means not set.
    Matrix4d imuToCameraLeft{};
    std::string tervaloConfigurationYAML;
    Hooks hooks;
    MapperCallback mapperCallback;
};

// The text of the device script that forwards every n-th frame of its
// input "in" to its output "out", starting with the first.
std::string decimationScript(int n);

} // namespace tervalo::daiPlugin

#endif
