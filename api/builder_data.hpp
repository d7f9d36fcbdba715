#ifndef TERVALO_API_BUILDER_DATA_HPP
#define TERVALO_API_BUILDER_DATA_HPP

// api::BuilderData: the record behind tervalo::Vio::Builder, shared by every
// copy of a builder. The replay also fills the three fields that have no
// public setter before it builds its session; benchmarks may set the
// odometry core's factory. No lock: the caller
// serialises the calls on one builder and its copies.

#include <memory>
#include <string>
#include <vector>

#include "api/debug_parameters.hpp"
#include "config/command_line_parameters.hpp"
#include "tervalo/vio.hpp"

namespace api {

struct BuilderData : public tervalo::Vio::Builder::Data {
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    // Taken out by build().
    std::unique_ptr<tervalo::Frontend> frontend;
    // The replay's prepared record; when set, build() reads no configuration text.
    std::shared_ptr<CommandLineParameters> parameters;
    // Image width of the scaled calibration; -1 for none.
    int scaledImageWidth = -1;
    // The replay's per-camera scale factors and actual image widths.
    std::vector<double> cameraScaleFactors;
    std::vector<int> cameraImageWidths;
    // The second video is a depth image aligned with or beside camera 0, not
    // a stereo view: the two cameras need no baseline.
    bool secondVideoIsDepth = false;
    bool recordingOnly = false;
    tervalo::Vio::MapperCallback mapperCallback;
    tervalo::Vio::AutoExposureCallback autoExposureCallback;
    // Makes the session's odometry core; empty: the default one. Benchmarks
    // wrap parts of the core here (no public setter).
    InternalAPI::DebugParameters::ControlFactory controlFactory;
};

// The builder's record; an internal check fails for a builder without one.
BuilderData &builderData(tervalo::Vio::Builder &builder);

} // namespace api

#endif
