/*
 * Turns a calibration into the JSON that the odometry loads and delivers it to a file or to
 * standard output. writeCalibration works out the time shift, has calibrationToJson build the
 * value, picks the destination and returns the same value to the caller. Models without a reader
 * name are refused before anything is built, so no partial result is written.
 */
#include "tervalo/calibration/calibration_writer.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "calib/calibration.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

using json = nlohmann::json;

// The reader's model name of a short name; empty when it has none.
std::string systemModelName(const std::string &shortName) {
    // This mapping also decides what isWritableModel accepts: a short name added here becomes
    // writable at once.
    if (shortName == "kb4") return "kannala-brandt4";
    if (shortName == "kb18") return "kannala-brandt18";
    if (shortName == "pinhole") return "pinhole";
    if (shortName == "pinhole-radtan8") return "brown-conrady";
    return "";
}

// The stream is tested only after close, which flushes it. One test thus covers a failed open, a
// failed write and data that could not be flushed.
void writeJsonFile(const std::string &path, const json &value) {
    std::ofstream file(path);
    if (file) file << value.dump(4) << "\n";
    file.close();
    if (!file) util::throwReportedError("Could not write the calibration to %s.", path.c_str());
    std::printf("\nCalibration written to: %s\n", path.c_str());
    std::fflush(stdout);
}

} // namespace

bool isWritableModel(const std::string &shortName) { return !systemModelName(shortName).empty(); }

json calibrationToJson(const calib::Calibration &calibration, const calib::Calibration *reference,
                       const calib::Calibration *imuCalibration, double shift) {
    // Refuse before building anything: a file the odometry cannot load is no result.
    for (std::size_t i = 0; i < calibration.image_sizes.size(); ++i) {
        const std::string name = calibration.intrinsics.at(i).getName();
        if (!isWritableModel(name)) {
            util::throwReportedError(
                "Camera model conversion not supported: %s (camera %zu). calibration.json holds "
                "kb4, kb18, pinhole and pinhole-radtan8 cameras.",
                name.c_str(), i);
        }
    }
    json result = json::object();
    // Biases are written only when a camera-IMU result is given; otherwise both keys are absent.
    if (imuCalibration) {
        const Eigen::Vector3d gyro = imuCalibration->gyro_bias_block.bias();
        const Eigen::Vector3d accel = imuCalibration->accel_bias_block.bias();
        result["gyroscope"] = {{"additiveBias", {gyro.x(), gyro.y(), gyro.z()}}};
        result["accelerometer"] = {{"additiveBias", {accel.x(), accel.y(), accel.z()}}};
    }
    for (std::size_t i = 0; i < calibration.image_sizes.size(); ++i) {
        const calib::CameraVariant &camera = calibration.intrinsics.at(i);
        const Eigen::VectorXd p = camera.getParam();
        json cameraJson;
        cameraJson["focalLengthX"] = p[0];
        cameraJson["focalLengthY"] = p[1];
        cameraJson["principalPointX"] = p[2];
        cameraJson["principalPointY"] = p[3];
        cameraJson["model"] = systemModelName(camera.getName());
        // The first four parameters are the focal lengths and principal point, and the rest are
        // distortion in the model's own order. Eight parameters give p[4] to p[7] as coefficients;
        // with just four the key is left out.
        if (p.size() > 4) {
            json coefficients = json::array();
            for (Eigen::Index k = 4; k < p.size(); ++k) coefficients.push_back(p[k]);
            cameraJson["distortionCoefficients"] = coefficients;
        }
        cameraJson["imageWidth"] = calibration.image_sizes[i].x();
        cameraJson["imageHeight"] = calibration.image_sizes[i].y();
        // A zero shift is expressed by leaving the key out.
        if (shift != 0.0) cameraJson["imuToCameraShiftSeconds"] = shift;
        // With a reference, the path runs from the IMU to camera 0 by this calibration, then from
        // camera 0 to camera i by the reference. For camera 0 the reference terms cancel, which
        // leaves its own inverse pose.
        const calib::lie::SE3 cameraFromImu =
            reference ? reference->T_i_c.at(i).inverse() * reference->T_i_c.at(0) *
                            calibration.T_i_c.at(0).inverse()
                      : calibration.T_i_c.at(i).inverse();
        const Eigen::Matrix4d m = cameraFromImu.matrix();
        json rows = json::array();
        // Written as four rows of four numbers, so the translation is the last element of the
        // first three rows.
        for (int r = 0; r < 4; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2), m(r, 3)});
        cameraJson["imuToCamera"] = rows;
        result["cameras"].push_back(cameraJson);
    }
    return result;
}

json writeCalibration(const Args &args, const calib::Calibration &calibration,
                      const calib::Calibration *reference,
                      const calib::Calibration *imuCalibration) {
    // The estimated offset and the shift already applied to the frame keys add up, and the sign
    // flips for the output. An offset of 5,000,000 ns with a shift of 0.01 s gives -(0.005 + 0.01)
    // = -0.015.
    const double shift =
        -(double(calibration.camera_time_offset_ns) * 1e-9 + args.shift_frame_timestamps_seconds);
    const json value = calibrationToJson(calibration, reference, imuCalibration, shift);
    // An explicit output path wins over the cache folder, and printing is the last resort.
    if (!args.output.empty()) {
        writeJsonFile(args.output, value);
    } else if (!args.cache_folder.empty()) {
        std::string folder = args.cache_folder;
        if (folder.back() != '/') folder += '/';
        // Creates one level only, so the cache folder itself must exist; an output folder already
        // there is no error.
        std::filesystem::create_directory(folder + "output");
        writeJsonFile(folder + "output/calibration.json", value);
    } else {
        std::printf("\nCalibration result:\n%s\n", value.dump(4).c_str());
        std::fflush(stdout);
    }
    return value;
}

} // namespace tervalo::calibration
