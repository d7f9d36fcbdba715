/*
 * Fills a calib::Calibration from a calibration JSON file: per camera the intrinsics, the pose and
 * an optional vignette, then the output frame and the IMU's bias and noise values. The file stores
 * transforms from the IMU, while the calibration holds the opposite direction, so each one is
 * inverted on the way in. Camera entries are appended to the vectors, so anything already in them
 * stays in front. Optional IMU fields that are absent leave the calibration's values as they were.
 * An error partway leaves what was read before it in place.
 */
#include "tervalo/calibration/base_calibration.hpp"

#include <fstream>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "calib/calibration.hpp"
#include "util/error.hpp"
#include "util/json_matrix.hpp"

namespace tervalo::calibration {
namespace {

using json = nlohmann::json;

// Knot spacing of a vignetting spline: 50 s.
constexpr std::int64_t VIGNETTE_KNOT_SPACING_NS = 50'000'000'000;

// The test has to come first, because operator[] on a const JSON object is undefined for an absent
// key. The result refers into the given object and lives no longer than it.
const json &requireField(const json &object, const char *key) {
    if (!object.contains(key)) util::throwReportedError("Calibration is missing field `%s`", key);
    return object[key];
}

// The number at `key`, or element `index` of the array at `key` (index >= 0).
double requireNumber(const json &object, const char *key, int index = -1) {
    const json &value = requireField(object, key);
    // A list that is too short throws the JSON library's out-of-range error, a value that is not a
    // number its type error.
    return index < 0 ? value.get<double>() : value.at(static_cast<std::size_t>(index)).get<double>();
}

// The exact length matters because cameraFrom writes every element into the parameter vector
// without checking for room.
std::vector<double> requireArrayLength(const json &object, const char *key, std::size_t length) {
    std::vector<double> values = requireField(object, key).get<std::vector<double>>();
    if (values.size() != length) {
        util::throwReportedError("Array `%s` length is %zu, expected %zu.", key, values.size(),
                                 length);
    }
    return values;
}

// The inverse of a 4x4 matrix entry, with its rotation made orthonormal
// through the quaternion.
calib::lie::SE3 invertedTransform(const json &object, const char *key) {
    const Eigen::Matrix4d inverse = invertRigidTransform(util::readJsonMatrix4(object, key));
    Eigen::Quaterniond rotation(Eigen::Matrix3d(inverse.topLeftCorner<3, 3>()));
    // Decimals rounded in the file leave the rotation slightly off orthonormal, and scaling the
    // quaternion to unit length removes that. A zero quaternion has no direction to keep and is
    // passed on as it is.
    if (rotation.norm() > 0) rotation.normalize();
    return calib::lie::SE3(rotation, inverse.topRightCorner<3, 1>());
}

// Places the four shared intrinsics first and the model's own values from index 4 on, so four
// coefficients land at 4 to 7. The caller passes as many extras as the model has further
// parameters; others would stay unset.
template <typename Camera>
calib::CameraVariant cameraFrom(const json &camera, const std::vector<double> &extra) {
    typename Camera::Parameters parameters;
    parameters(0) = requireNumber(camera, "focalLengthX");
    parameters(1) = requireNumber(camera, "focalLengthY");
    parameters(2) = requireNumber(camera, "principalPointX");
    parameters(3) = requireNumber(camera, "principalPointY");
    for (std::size_t i = 0; i < extra.size(); ++i) parameters(4 + i) = extra[i];
    return calib::CameraVariant(Camera(parameters));
}

calib::CameraVariant readCamera(const json &camera) {
    // A missing model reads as null and fails as a non-string.
    const json modelValue = camera.contains("model") ? camera["model"] : json();
    const std::string model = modelValue.get<std::string>();
    const bool hasDistortion = camera.contains("distortionCoefficients");
    if (model == "doublesphere") {
        // A warning is enough here because this model takes xi and alpha instead, so the
        // coefficients are never read.
        if (hasDistortion) util::warn("Doublesphere model distortion coefficients will be ignored.");
        // The intrinsics are read first, as for every model.
        calib::CameraVariant result = cameraFrom<calib::DoubleSphereCamera>(camera, {0, 0});
        calib::DoubleSphereCamera::Parameters parameters =
            std::get<calib::DoubleSphereCamera>(result.model).getParam();
        parameters(4) = requireNumber(camera, "xi");
        parameters(5) = requireNumber(camera, "alpha");
        std::get<calib::DoubleSphereCamera>(result.model).setParam(parameters);
        return result;
    }
    if (model == "kannala-brandt4") {
        const std::vector<double> k = requireArrayLength(camera, "distortionCoefficients", 4);
        return cameraFrom<calib::KannalaBrandtCamera4>(camera, k);
    }
    if (model == "kannala-brandt18") {
        const std::vector<double> k = requireArrayLength(camera, "distortionCoefficients", 18);
        return cameraFrom<calib::KannalaBrandtCamera18>(camera, k);
    }
    // Both names select the same camera type and need all eight coefficients.
    if (model == "pinhole-radtan8" || model == "brown-conrady") {
        const std::vector<double> k = requireArrayLength(camera, "distortionCoefficients", 8);
        calib::CameraVariant result = cameraFrom<calib::PinholeRadtan8Camera>(camera, k);
        auto &radtan = std::get<calib::PinholeRadtan8Camera>(result.model);
        // This limit is not read from the file but computed from the camera's parameters, so it
        // has to follow their assignment.
        radtan.setRpmax(radtan.computeRpmax());
        return result;
    }
    if (model == "pinhole") {
        if (hasDistortion) util::warn("Pinhole model distortion coefficients will be ignored.");
        return cameraFrom<calib::PinholeCamera>(camera, {});
    }
    util::throwReportedError("Unknown camera model: %s", model.c_str());
}

// Reads an optional vector in place, with N taken from the destination's type. An absent key
// changes nothing; a present one needs at least N numbers, and further ones are ignored.
template <int N>
void readValues(const json &sensor, const char *key, Eigen::Matrix<double, N, 1> &values) {
    if (!sensor.contains(key)) return;
    for (int i = 0; i < N; ++i) values(i) = requireNumber(sensor, key, i);
}

} // namespace

// Uses the closed form for a rigid transform: if y = R x + t, then x = R'y - R't, with R' the
// transpose. With no rotation, a translation of (1, 2, 3) becomes (-1, -2, -3). It holds only when
// the upper left block is a rotation; the bottom row is not read.
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &transform) {
    const Eigen::Matrix3d rotationT = transform.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = rotationT;
    inverse.topRightCorner<3, 1>() = -rotationT * transform.topRightCorner<3, 1>();
    return inverse;
}

void loadBaseCalibration(const std::string &path, calib::Calibration &calibration) {
    std::ifstream file(path);
    // A file that did not open reads as empty input and throws a parse error here. The last
    // argument makes comments in the JSON an error too.
    const json root = json::parse(file, nullptr, true, false);

    if (root.contains("cameras") && !root["cameras"].is_null()) {
        for (const json &camera : root["cameras"]) {
            // Poses and vignettes are appended only where present, so their indices match the
            // camera's only if all cameras before it have them as well.
            if (camera.contains("imuToCamera")) {
                calibration.T_i_c.push_back(invertedTransform(camera, "imuToCamera"));
            }
            calibration.intrinsics.push_back(readCamera(camera));
            if (camera.contains("vignette")) {
                calibration.vignette.push_back(
                    {VIGNETTE_KNOT_SPACING_NS, 0, camera["vignette"].get<std::vector<double>>()});
            }
        }
    }

    // A file without this field needs imuToCamera on at least one camera, unless the calibration
    // already holds a pose; otherwise at(0) throws std::out_of_range.
    if (root.contains("imuToOutput")) {
        calibration.T_i_out = invertedTransform(root, "imuToOutput");
    } else {
        // Without its own transform the output frame is camera 0's.
        calibration.T_i_out = calibration.T_i_c.at(0);
    }

    if (root.contains("gyroscope")) {
        const json &gyroscope = root["gyroscope"];
        // The one IMU rate is taken from the gyroscope; the accelerometer section below supplies
        // none.
        if (gyroscope.contains("updateRate")) calibration.imu_rate = requireNumber(gyroscope, "updateRate");
        // The bias is written straight into the parameter storage that getParam refers to.
        readValues(gyroscope, "calibrationBias", calibration.gyro_bias_block.getParam());
        readValues(gyroscope, "biasStd", calibration.gyro_bias_std);
        readValues(gyroscope, "noiseStd", calibration.gyro_noise_std);
    }
    if (root.contains("accelerometer")) {
        const json &accelerometer = root["accelerometer"];
        readValues(accelerometer, "calibrationBias", calibration.accel_bias_block.getParam());
        readValues(accelerometer, "biasStd", calibration.accel_bias_std);
        readValues(accelerometer, "noiseStd", calibration.accel_noise_std);
    }
}

} // namespace tervalo::calibration
