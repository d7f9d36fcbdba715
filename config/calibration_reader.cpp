/*
 * Turns a calibration JSON stream into the camera list and parameters of a CommandLineParameters
 * record. `readCalibrationJson` drives it: it empties the camera and lidar lists, hands each array
 * element to `readCamera` or `readLidar`, then reads the rig-wide transforms, vectors and sensor
 * biases. Input that cannot be used throws, while doubtful input gives a warning and reading goes
 * on. Rotations with small errors are repaired in place first, so later checks see the repaired
 * values. A throw part way leaves the record partly filled. `checkStereoBaseline` is a separate
 * step for a camera list that has already been read.
 */
#include "config/calibration_reader.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "config/command_line_parameters.hpp"
#include "util/error.hpp"
#include "util/json_matrix.hpp"
#include "util/lidar_model.hpp"

namespace {

using nlohmann::json;

// Tolerances of the rotation and rigid-transform checks.
constexpr double DETERMINANT_TOLERANCE = 0.001;
constexpr double ORTHOGONALITY_TOLERANCE = 0.01;
constexpr double BOTTOM_ROW_TOLERANCE = 0.001;
// Relative squared distance below which imuForward equals the first row of imuToOutput.
constexpr double FORWARD_TOLERANCE = 1e-24;

// Cameras with these indices are the ones the tracker unprojects features of.
constexpr std::size_t UNPROJECTION_CHECKED_CAMERAS = 2;

// These numbers are what ends up in `CameraCalibration::model`, so renumbering them changes what
// users of the calibration see. The value 3 is not assigned here.
enum CameraModelKind { PINHOLE = 0, KANNALA_BRANDT = 1, BROWN_CONRADY = 2, OMNIDIRECTIONAL = 4 };

// Both tests are needed: diag(2, 0.5, 1) has determinant 1 but is not orthogonal, and diag(1, 1,
// -1) is orthogonal but has determinant -1. A matrix with NaN fails, since comparisons with NaN
// are false.
bool isRotation(const Eigen::Matrix3d &r) {
    return std::abs(1 - r.determinant()) <= DETERMINANT_TOLERANCE &&
           (r * r.transpose() - Eigen::Matrix3d::Identity()).norm() <= ORTHOGONALITY_TOLERANCE;
}

// Ends in one of four ways: `r` is fine and untouched, a reflection throws, a small error is
// repaired in place with a warning, or `r` stays invalid with only a warning. A caller that cannot
// live with the last case has to test again, as `checkCameraPlacement` does.
void checkRotation(Eigen::Matrix3d &r, const std::string &name) {
    if (isRotation(r)) return;
    // The nearest rotation of a reflection is far from it: a sign error in the
    // file must not turn silently into some other rotation.
    if (r.determinant() < 0) {
        util::throwError(
            "Calibration: %s has a negative determinant (a reflection, not a rotation).",
            name.c_str());
    }
    // Only a rotation with small errors is repaired: a zero or degenerate
    // matrix would turn into an arbitrary rotation.
    constexpr double REPAIRABLE_DETERMINANT_ERROR = 0.5;
    // Determinants from 0.5 to 1.5 go on to the repair. A rotation scaled by 1.1 has determinant
    // 1.331 and is repaired; one scaled by 1.2 has 1.728 and is only reported. The negated
    // comparison also sends NaN into this branch.
    if (!(std::abs(r.determinant() - 1) <= REPAIRABLE_DETERMINANT_ERROR)) {
        util::warn("Calibration: %s has invalid rotation matrix!\n", name.c_str());
        return;
    }
    // A unit quaternion always converts back to a rotation, so the round trip drops scale and skew
    // errors. The norm test avoids a division by zero.
    Eigen::Quaterniond q(r);
    if (q.norm() > 0) q.normalize();
    const Eigen::Matrix3d repaired = q.toRotationMatrix();
    if (isRotation(repaired)) {
        r = repaired;
        util::warn("Calibration: %s has invalid rotation matrix (automatically normalized)\n",
                   name.c_str());
    } else {
        util::warn("Calibration: %s has invalid rotation matrix!\n", name.c_str());
    }
}

// The rotation is checked on a copy, and writing it back is what carries a repair into `m`. The
// bottom row is only reported, never corrected.
void checkRigidTransform(Eigen::Matrix4d &m, const std::string &name) {
    Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
    checkRotation(rotation, name);
    m.topLeftCorner<3, 3>() = rotation;
    if (std::abs(m(3, 0)) > BOTTOM_ROW_TOLERANCE || std::abs(m(3, 1)) > BOTTOM_ROW_TOLERANCE ||
        std::abs(m(3, 2)) > BOTTOM_ROW_TOLERANCE || std::abs(m(3, 3) - 1) > BOTTOM_ROW_TOLERANCE) {
        util::warn("Calibration: %s is not valid rigid transformation!\n", name.c_str());
    }
}

// Beyond these a calibration describes no real camera rig.
constexpr int MAX_IMAGE_SIDE = 65536;
constexpr double MAX_CAMERA_DISTANCE_METRES = 100.0;
constexpr double MIN_FOCAL_LENGTH_PIXELS = 1.0;
constexpr double MAX_FOCAL_LENGTH_PIXELS = 1e7;
// Kannala-Brandt's four polynomial coefficients of real lenses stay far
// below this; larger ones fold the image onto itself.
constexpr double MAX_KANNALA_BRANDT4_COEFFICIENT = 3.0;
constexpr double MAX_DISTORTION_COEFFICIENT = 1000.0;
constexpr double MIN_STEREO_BASELINE_METRES = 0.001;
constexpr double MAX_CAMERA_TIME_SHIFT_SECONDS = 1.0;
// Sensor biases no working device has: 5 g, about 570 degrees per second.
constexpr double MAX_ACCELEROMETER_BIAS = 50.0;
constexpr double MAX_GYROSCOPE_BIAS = 10.0;
constexpr double MAX_MAGNETOMETER_BIAS = 10000.0;

// A camera's rotation must be one (a zero or degenerate matrix cannot be
// repaired into one), and the camera must sit near the IMU.
void checkCameraPlacement(const Eigen::Matrix4d &imuToCamera, std::size_t index) {
    // Runs after `checkRigidTransform`, so a rotation that fails here is one the repair left as it
    // was. The finiteness test covers the translation and the bottom row as well.
    if (!imuToCamera.allFinite() || !isRotation(imuToCamera.topLeftCorner<3, 3>())) {
        util::throwError("Calibration: camera%zu imuToCamera holds no rotation (all zero, or "
                         "beyond repair).",
                         index);
    }
    // `stableNorm` scales before squaring, so a huge translation such as 1e200 does not overflow
    // to infinity and the message can show the real distance.
    const double distance = imuToCamera.topRightCorner<3, 1>().stableNorm();
    if (!(distance <= MAX_CAMERA_DISTANCE_METRES)) {
        util::throwError("Calibration: camera%zu imuToCamera places the camera %g m from the IMU; "
                         "at most %g m is accepted.",
                         index, distance, MAX_CAMERA_DISTANCE_METRES);
    }
}

// Focal lengths are given (or left for the frames to give, -1); given ones
// are positive pixel counts, and the principal point is finite.
void checkIntrinsics(const api::CameraCalibration &camera, std::size_t index) {
    const std::pair<const char *, double> focalLengths[] = {
        {"focalLengthX", camera.focalLengthX}, {"focalLengthY", camera.focalLengthY}};
    for (const auto &[key, value] : focalLengths) {
        // A file that states -1 outright is treated the same way; 0 or -2 goes on to the range
        // test and throws.
        if (value == -1) continue; // absent: the frames give it
        // Written as "not inside the range" rather than "outside it" so that NaN is rejected too.
        // The other range checks follow the same pattern.
        if (!(value >= MIN_FOCAL_LENGTH_PIXELS && value <= MAX_FOCAL_LENGTH_PIXELS)) {
            util::throwError("calibration.json: camera %zu `%s` is %g; a focal length must lie in "
                             "[%g, %g] pixels.",
                             index, key, value, MIN_FOCAL_LENGTH_PIXELS, MAX_FOCAL_LENGTH_PIXELS);
        }
    }
    if (!std::isfinite(camera.principalPointX) || !std::isfinite(camera.principalPointY)) {
        util::throwError("calibration.json: camera %zu principal point is not finite.", index);
    }
    for (const double coefficient : camera.distortionCoefficients) {
        if (!std::isfinite(coefficient)) {
            util::throwError("calibration.json: camera %zu has a non-finite distortion "
                             "coefficient.",
                             index);
        }
    }
    if (!(std::abs(camera.imuToCameraShiftSeconds) <= MAX_CAMERA_TIME_SHIFT_SECONDS)) {
        util::throwError("calibration.json: camera %zu `imuToCameraShiftSeconds` is %g; a camera "
                         "is at most %g s off the IMU clock.",
                         index, camera.imuToCameraShiftSeconds, MAX_CAMERA_TIME_SHIFT_SECONDS);
    }
}

// Coefficients that no lens has: they fold the image or divide by zero.
void checkDistortion(const api::CameraCalibration &camera, const std::string &model,
                     std::size_t index) {
    const std::vector<double> &c = camera.distortionCoefficients;
    // Both Kannala-Brandt variants share one model number, so the coefficient count tells them
    // apart. A coefficient of 3.5 is rejected in a list of four but accepted in a list of
    // eighteen, where the wide limit holds.
    const bool kannalaBrandt4 = camera.model == KANNALA_BRANDT && c.size() == 4;
    const double limit = kannalaBrandt4 ? MAX_KANNALA_BRANDT4_COEFFICIENT : MAX_DISTORTION_COEFFICIENT;
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (!(std::abs(c[k]) <= limit)) {
            util::throwError("calibration.json: camera %zu `distortionCoefficients`[%zu] is %g; "
                             "the %s model's coefficients lie in [-%g, %g].",
                             index, k, c[k], model.c_str(), limit, limit);
        }
    }
    // The omnidirectional model's mirror parameter.
    constexpr std::size_t XI = 3;
    // Coefficients 0 to 2 may be negative. The size test guards the access, as a shorter list has
    // no such entry.
    if (camera.model == OMNIDIRECTIONAL && c.size() > XI && c[XI] < 0.0) {
        util::throwError("calibration.json: camera %zu `distortionCoefficients`[3] (xi) is %g; "
                         "xi must not be negative.",
                         index, c[XI]);
    }
}

// The limit holds per axis, not for the vector's length: a gyroscope bias of (9, 9, 9) passes a
// limit of 10 although its norm is about 15.6. Finiteness is tested first because `maxCoeff` gives
// no dependable result with NaN.
void checkBias(const Eigen::Vector3d &bias, const char *sensor, double limit) {
    if (!(bias.allFinite() && bias.cwiseAbs().maxCoeff() <= limit)) {
        util::throwError("calibration.json: `%s.additiveBias` is (%g, %g, %g); a %s bias beyond "
                         "%g in any axis is no working sensor.",
                         sensor, bias.x(), bias.y(), bias.z(), sensor, limit);
    }
}

// The JSON library's type errors name neither the file nor the field.
template <typename T>
void readIfPresent(const json &object, const char *key, T &value, std::size_t camera) {
    // An absent key leaves `value` alone, so the caller's default stands. A key with the value
    // null counts as present and throws.
    const auto it = object.find(key);
    if (it == object.end()) return;
    try {
        value = it->get<T>();
    } catch (const json::exception &) {
        // Only the first 40 characters of the value are printed, which keeps a long list from
        // flooding the message.
        util::throwError("calibration.json: camera %zu `%s` is %.40s, which is not of the "
                         "expected kind (a number, a list of numbers or true/false).",
                         camera, key, it->dump().c_str());
    }
}

// Reads the 3-vector under the key when present; returns whether it was.
bool readVector3(const json &object, const char *key, Eigen::Vector3d &value) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (!it->is_array() || it->size() != 3) {
        util::throwError(
            "Failed to parse calibration.json field `%s`, expected vector with 3 values.", key);
    }
    // Filled in full before it is assigned: if the third entry is not a number, `get` throws and
    // `value` keeps its earlier content.
    Eigen::Vector3d vector;
    for (int k = 0; k < 3; ++k) vector(k) = (*it)[k].get<double>();
    value = vector;
    return true;
}

// The pointer refers into `root` and is valid only while `root` lives unchanged. Null means the
// key is absent; an empty array gives a valid pointer and a loop of no steps.
const json *arrayIfPresent(const json &root, const char *key) {
    const auto it = root.find(key);
    if (it == root.end()) return nullptr;
    if (!it->is_array()) util::throwError("calibration.json: Field `%s` must be an array.", key);
    return &*it;
}

// Sets the model kind and, for the RealSense names, drops the coefficients.
// Returns whether the model needs the tracker's unprojection check.
bool applyModel(const std::string &model, api::CameraCalibration &camera) {
    if (model == "kannala-brandt4" || model == "kannala-brandt18") {
        camera.model = KANNALA_BRANDT;
        return true;
    }
    if (model == "omnidir") {
        camera.model = OMNIDIRECTIONAL;
        return true;
    }
    // A pinhole camera with exactly eight coefficients is treated as Brown-Conrady, with any other
    // count as plain pinhole. The coefficients must therefore be read before this function is
    // called.
    if (model == "brown-conrady" ||
        (model == "pinhole" && camera.distortionCoefficients.size() == 8)) {
        camera.model = BROWN_CONRADY;
        return false;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (model.rfind("RS2_", 0) == 0) {
        // RealSense distortion model names: such cameras are used as plain pinhole ones.
        camera.model = PINHOLE;
        // Also means that `checkDistortion`, which runs later, has no coefficients to test for
        // such a camera.
        camera.distortionCoefficients.clear();
        return false;
    }
    if (model == "pinhole") {
        camera.model = PINHOLE;
        return false;
    }
    util::throwError("Unknown camera model `%s` in calibration.json. To disable distortion set the "
                     "model to \"pinhole\" and remove \"distortionCoefficients\" field.",
                     model.c_str());
}

// Reads one camera in a fixed order: pose, model field, optional values, model kind, then the
// checks that depend on the kind. The camera is appended last, so one that fails is never in the
// list.
void readCamera(const json &element, std::size_t index, CommandLineParameters &record) {
    api::CameraCalibration camera;
    if (!element.is_object() || !element.contains("imuToCamera")) {
        util::throwError("calibration.json: Field `imuToCamera` is missing for camera %zu.", index);
    }
    try {
        camera.imuToCamera = util::readJsonMatrix4(element, "imuToCamera");
    } catch (const std::runtime_error &e) {
        // The matrix reader names the field, not the camera.
        util::throwError("calibration.json: camera %zu: %s", index,
                         util::withoutErrorPrefix(e.what()).c_str());
    }
    // The repair must come before the placement check, which throws on a rotation that is still
    // invalid.
    checkRigidTransform(camera.imuToCamera, "camera" + std::to_string(index) + " imuToCamera");
    checkCameraPlacement(camera.imuToCamera, index);

    const auto model = element.find("model");
    if (model == element.end()) {
        util::throwError(
            "calibration.json: Field `model` missing for camera %zu. For no distortion "
            "use `pinhole`.",
            index);
    }
    if (!model->is_string()) {
        util::throwError("calibration.json: Field `model` of camera %zu must be a text.", index);
    }
    if (!element.contains("focalLengthX") || !element.contains("focalLengthY")) {
        // Not an error: the fields keep their default and `checkIntrinsics` lets -1 through.
        util::warn("calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera "
                   "%zu.\n  Focal lengths must be provided either in the calibration or per each "
                   "frame.",
                   index);
    }

    readIfPresent(element, "focalLengthX", camera.focalLengthX, index);
    readIfPresent(element, "focalLengthY", camera.focalLengthY, index);
    readIfPresent(element, "principalPointX", camera.principalPointX, index);
    readIfPresent(element, "principalPointY", camera.principalPointY, index);
    readIfPresent(element, "shutterRollTimeSeconds", camera.shutterRollTimeSeconds, index);
    readIfPresent(element, "rollingShutterLeftToRight", camera.rollingShutterLeftToRight, index);
    readIfPresent(element, "imuToCameraShiftSeconds", camera.imuToCameraShiftSeconds, index);
    readIfPresent(element, "distortionCoefficients", camera.distortionCoefficients, index);
    // The singular spelling is read last and wins.
    readIfPresent(element, "distortionCoefficient", camera.distortionCoefficients, index);

    const std::string modelName = model->get<std::string>();
    // `applyModel` stands first in the condition because it must run for every camera: with the
    // index test first, the third and later cameras would never get their model kind. The flag is
    // only ever switched on here, so one camera that needs the check is enough.
    if (applyModel(modelName, camera) && index < UNPROJECTION_CHECKED_CAMERAS) {
        record.parameters.tracker.checkFeatureUnprojection = true;
    }

    // Both checks follow `applyModel`, which sets the kind that selects the limits and may have
    // dropped the coefficients.
    checkIntrinsics(camera, index);
    checkDistortion(camera, modelName, index);

    if (element.contains("imageWidth") && element.contains("imageHeight")) {
        // Read as doubles so that the range is tested before the conversion: casting something
        // like 1e12 straight to int is undefined. A side of 640.9 becomes 640, while 0.5 is
        // rejected rather than cut to 0.
        double width = 0.0, height = 0.0;
        readIfPresent(element, "imageWidth", width, index);
        readIfPresent(element, "imageHeight", height, index);
        // Images are sized from these before any frame arrives.
        if (!(width >= 1 && width <= MAX_IMAGE_SIDE && height >= 1 && height <= MAX_IMAGE_SIDE)) {
            util::throwError("calibration.json: camera %zu image size %gx%g: each side must lie "
                             "in [1, %d] pixels.",
                             index, width, height, MAX_IMAGE_SIDE);
        }
        // A fraction is truncated toward zero.
        camera.imageWidth = static_cast<int>(width);
        camera.imageHeight = static_cast<int>(height);
    } else {
        // Also reached when just one of the two is given; that one is then ignored.
        util::warn("Camera #%zu in calibration.json is missing `imageWidth` and `imageHeight` "
                   "fields.\n",
                   index);
    }
    record.cameras.push_back(camera);
}

void readLidar(const json &element, std::size_t index, odometry::Parameters &parameters) {
    odometry::LidarCalibration lidar;
    lidar.imuToLidar = util::readJsonMatrix4(element, "imuToLidar");
    checkRigidTransform(lidar.imuToLidar, "lidar" + std::to_string(index) + " imuToLidar");
    const auto model = element.find("model");
    if (model == element.end() || !model->is_string()) {
        util::throwError("calibration.json: Field `model` is missing or not a text for lidar %zu.",
                         index);
    }
    lidar.model = util::parseLidarModel(model->get<std::string>());
    // Compares with the lidars read so far, so each model occurs at most once in the list. This
    // relies on the caller having emptied the list, or a second read would clash with the first.
    for (const odometry::LidarCalibration &other : parameters.lidars) {
        if (other.model == lidar.model) {
            util::throwError("Multiple lidars with the same model are not supported.");
        }
    }
    parameters.lidars.push_back(lidar);
}

} // namespace

// Compares cameras 0 and 1 only; with fewer than two there is nothing to check. The rotations must
// be valid, because the transpose is used as their inverse.
void checkStereoBaseline(const api::CameraCalibrations &cameras) {
    if (cameras.size() < 2) return;
    // A camera maps x to R x + t, so its centre, the point mapped to zero, is -Rᵀt. With identity
    // rotations and translations (0, 0, 0) and (-0.1, 0, 0) the centres are 0.1 apart, which
    // passes. The explicit return type makes Eigen compute the vector instead of handing back a
    // lazy expression.
    const auto centre = [](const Eigen::Matrix4d &imuToCamera) -> Eigen::Vector3d {
        return -imuToCamera.topLeftCorner<3, 3>().transpose() * imuToCamera.topRightCorner<3, 1>();
    };
    const double baseline = (centre(cameras[0].imuToCamera) - centre(cameras[1].imuToCamera)).norm();
    if (!(baseline >= MIN_STEREO_BASELINE_METRES)) {
        util::throwError("calibration.json: cameras 0 and 1 are %g m apart (their `imuToCamera`); "
                         "a stereo pair needs a baseline of at least %g m.",
                         baseline, MIN_STEREO_BASELINE_METRES);
    }
}

void readCalibrationJson(CommandLineParameters &record, std::istream &stream) {
    json root;
    try {
        // The last two arguments make the parser throw on errors and treat comments in the file as
        // syntax errors.
        root = json::parse(stream, nullptr, true, false);
    } catch (const json::exception &) {
        // Syntax errors and numbers that overflow a double.
        util::throwError("Malformed calibration.json file.");
    }
    // A top level that is not an object fails as any keyed access to it does.
    if (!root.is_object()) (void)root.at("cameras");

    odometry::Parameters &parameters = record.parameters;
    // Emptied so that a second read replaces the cameras instead of adding to them; without a
    // "cameras" field the list stays empty.
    record.cameras.clear();
    if (const json *cameras = arrayIfPresent(root, "cameras")) {
        for (std::size_t i = 0; i < cameras->size(); ++i) readCamera((*cameras)[i], i, record);
    }

    parameters.lidars.clear();
    if (const json *lidars = arrayIfPresent(root, "lidars")) {
        for (std::size_t i = 0; i < lidars->size(); ++i) readLidar((*lidars)[i], i, parameters);
    }

    const bool hasImuToOutput = root.contains("imuToOutput");
    // An absent transform is reset to identity, whereas the vectors read further down keep the
    // value they already had.
    parameters.imuToOutput =
        hasImuToOutput ? util::readJsonMatrix4(root, "imuToOutput") : Eigen::Matrix4d::Identity();
    checkRigidTransform(parameters.imuToOutput, "imuToOutput");

    parameters.imuToMagnetometer = root.contains("imuToMagnetometer")
                                       ? util::readJsonMatrix3(root, "imuToMagnetometer")
                                       : Eigen::Matrix3d::Identity();
    // A matrix that mirrors an axis throws here as well, so a magnetometer with a left-handed
    // frame cannot be described this way.
    checkRotation(parameters.imuToMagnetometer, "imuToMagnetometer");

    readVector3(root, "imuToGnss", parameters.imuToGnss);
    const bool hasImuForward = readVector3(root, "imuForward", parameters.imuForward);

    // Compared only when the file gives both, since a default or leftover value says nothing about
    // the file.
    if (hasImuToOutput && hasImuForward) {
        const Eigen::Vector3d a = parameters.imuToOutput.block<1, 3>(0, 0).transpose();
        const Eigen::Vector3d &b = parameters.imuForward;
        // The tolerance is relative and squared: for unit vectors it allows a distance of 1e-12.
        // Comparing (1, 0, 0) with (1, 1e-6, 0) gives 1e-12 against a limit of 1e-24 and warns.
        // The row is taken after any repair of the rotation, which can itself cause a small
        // difference.
        if (!((a - b).squaredNorm() <=
              FORWARD_TOLERANCE * std::min(a.squaredNorm(), b.squaredNorm()))) {
            util::warn("It is recommended to use IMU to FRD (Front-Right-Down) convention for "
                       "imuToOutput. In such case the first row of imuToOutput should be equal to "
                       "imuForward vector.\n");
        }
    }

    const std::pair<const char *, Eigen::Vector3d *> biases[] = {
        {"accelerometer", &parameters.accelerometerAdditiveBias},
        {"gyroscope", &parameters.gyroscopeAdditiveBias},
        {"magnetometer", &parameters.magnetometerAdditiveBias},
    };
    // Matched to `biases` by index, so both arrays must keep the same order.
    const double biasLimits[] = {MAX_ACCELEROMETER_BIAS, MAX_GYROSCOPE_BIAS, MAX_MAGNETOMETER_BIAS};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto &[key, bias] = biases[i];
        const auto sensor = root.find(key);
        // A sensor entry that is not an object is skipped without a message. The limit is tested
        // only for a bias the file gives; an absent one keeps its earlier value.
        if (sensor != root.end() && sensor->is_object() &&
            readVector3(*sensor, "additiveBias", *bias)) {
            checkBias(*bias, key, biasLimits[i]);
        }
    }
}
