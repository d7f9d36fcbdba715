#ifndef TERVALO_CONFIG_PARAMETERS_HPP
#define TERVALO_CONFIG_PARAMETERS_HPP

// odometry::Parameters, the one settings record of a session, and its readers.
// The record is a plain value: built with defaults, filled on one thread while a
// session is built, then passed by const reference (or copied) to components,
// which only read it. The three blocks are generated from
// codegen/parameter_definitions.

#include <istream>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "config/generated_parameter_blocks.hpp"

class ParameterParser;

namespace odometry {

struct LidarCalibration {
    // Lidar model code, see util::parseLidarModel.
    int model = 0;
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

struct Parameters {
    // Diagnostic level.
    int verbosity = 1;

    // Filled from calibration.json.
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d imuToMagnetometer = Eigen::Matrix3d::Identity();
    Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();
    // All components within 1e-12 of zero: the calibration gives no forward direction.
    Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerAdditiveBias = Eigen::Vector3d::Zero();
    std::vector<LidarCalibration, Eigen::aligned_allocator<LidarCalibration>> lidars;
    // The whole calibration text, for components that rewrite the calibration.
    std::string calibrationJson;

    ParametersOdometry odometry;
    ParametersTracker tracker;
    ParametersSlam slam;

    // Per global-pose input kind: 0 GNSS, any other value an external pose.
    double maxGlobalPoseUncertainty(int kind) const;
    double positionCovarianceScale(int kind) const;
    double orientationVarianceScale(int kind) const;
};

// Applies the parameter sets that the source names, then stores every setting
// the source holds, in record order. Settings absent from the source keep their
// values. Does not call check() on the parser.
void readParameters(Parameters &parameters, ParameterParser &parser);

// Reads one JSON (object of string values) or YAML text into the record and
// refuses keys that nothing read (ParameterParser::check).
void readParametersFromJson(Parameters &parameters, std::istream &stream);
void readParametersFromYaml(Parameters &parameters, std::istream &stream);

// Refuses settings that are counts, sizes, levels or rates outside their
// range (negative, or so large that they would exhaust memory or time):
// std::invalid_argument naming the setting, its value and its range. The
// reader itself checks no ranges; a session and a replay call this once
// their record is complete, before anything is allocated from it.
void checkParameterRanges(const Parameters &parameters);

} // namespace odometry

// Applies, in list order, the sets named by the list under `key`
// ("parameterSets" or "extendParameterSets") when the source holds it.
// Throws std::invalid_argument "Unknown parameter set: <name>" for a name that
// selects no set (other than "none").
void applyParameterSets(odometry::Parameters &parameters, ParameterParser &parser,
                        const std::string &key);

#endif
