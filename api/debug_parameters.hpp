#ifndef TERVALO_API_DEBUG_PARAMETERS_HPP
#define TERVALO_API_DEBUG_PARAMETERS_HPP

// api::InternalAPI::DebugParameters: everything the builder hands to a new
// live session. A plain value filled on the building thread; the session
// keeps its own copy.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "config/parameters.hpp"
#include "odometry/control.hpp"

namespace api {

struct InternalAPI::DebugParameters {
    using ControlFactory = std::function<std::unique_ptr<odometry::Control>(
        const odometry::Parameters &, const odometry::Control::OutputCallback &,
        OutputProcessor *)>;

    odometry::Parameters parameters;
    tervalo::Vio::MapperCallback mapperCallback;
    tervalo::Vio::AutoExposureCallback autoExposureCallback;
    // Empty: no recording.
    std::string recordingFolder;
    // Inputs are recorded and never processed.
    bool recordingOnly = false;
    // Inputs reach the recorder when there is one.
    bool recordInputs = true;
    // One image scale factor per camera.
    std::vector<double> cameraScaleFactors;
    // Keep colour copies of camera frames for mapping (forced on by a
    // mapper callback); the settings record has no such setting.
    bool keepColorFrames = false;
    // Makes the odometry core; empty: odometry::Control::create. Tests put
    // a fake core here.
    ControlFactory controlFactory;
};

} // namespace api

#endif
