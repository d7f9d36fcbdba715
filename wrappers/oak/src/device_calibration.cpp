/*
 * Reads the calibration of a connected device through its Python object and turns it into a JSON
 * text plus the numeric fields of a DeviceCalibration. The sockets are chosen first; the
 * extrinsics are then chained from the IMU to each camera, rotated if the images are rectified,
 * and written out camera by camera. The colour camera either leads the camera list or is described
 * separately as an auxiliary camera. Matrices are 4x4 Eigen values during the arithmetic and
 * nested row arrays in the result. The helpers keep no state, but the auxiliary part reads result
 * fields that the camera part fills.
 */
#include "wrappers/oak/src/device_calibration.hpp"

#include <charconv>

#include <Eigen/Core>

#include "util/error.hpp"
#include "wrappers/oak/src/depthai_module.hpp"

namespace tervalo::daiPlugin {
namespace {

namespace py = pybind11;

using Matrix = Eigen::Matrix4d;

// The JSON carries exactly this many coefficients for a brown-conrady camera, however many the
// device returns.
constexpr std::size_t DISTORTION_COEFFICIENTS = 14;

// One row of the board table: a name test and the upper three rows of a rigid transform,
// translation in the last column. The tests are lambdas without captures, which is what lets them
// convert to a plain function pointer.
struct BoardTransform {
    bool (*matches)(const std::string &name);
    double rows[3][4];
};

// rfind with start position 0 can match only at the very beginning, so the rest of the text is not
// searched.
bool beginsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// IMU to first camera by board family; the first match wins.
const BoardTransform BOARD_TRANSFORMS[] = {
    {[](const std::string &n) { return beginsWith(n, "BW"); },
     {{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}}},
    {[](const std::string &n) { return contains(n, "OAK_D_SR") || contains(n, "OAK-D-SR"); },
     {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}}},
    {[](const std::string &n) { return contains(n, "DM9095"); },
     {{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}},
    {[](const std::string &n) { return beginsWith(n, "DM") || beginsWith(n, "OAK-D-S2"); },
     {{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}}},
    {[](const std::string &n) { return beginsWith(n, "BC"); },
     {{0.9999125272304522, 0.010438409104181293, -0.008122653691001415, 0.11777870333665189},
      {-0.010417878562420177, 0.999942440616761, 0.002565786361769694, 0.014407768632791938},
      {0.008148968883782777, -0.0024809411055731153, 0.999963718960524,
       -0.021965572651229604}}},
    {[](const std::string &n) { return beginsWith(n, "RAE"); },
     {{-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
      {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
      {0.8696087703532873, 0.019858732921390454, -0.4933418867797468,
       -0.049834371192552886}}},
};

// Matrix4d is the nested array indexed [row][column], not Eigen's type of that name, which is
// called Matrix here. Eigen stores columns first by default, so the elements are copied by index
// and not as a block.
Matrix4d toRows(const Matrix &m) {
    Matrix4d rows;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) rows[i][k] = m(i, k);
    }
    return rows;
}

Matrix fromRows(const Matrix4d &rows) {
    Matrix m;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) m(i, k) = rows[i][k];
    }
    return m;
}

// A nested list (n x n) into a 4x4: elements pass through single precision;
// the last read column above the last read row (the translation of a 4x4)
// is scaled, for example from centimetres to metres.
Matrix matrixFromPython(const py::handle &list, float translationScale, int n) {
    // Starting from identity lets a 3x3 input become a 4x4 without translation, which can be
    // multiplied directly with the extrinsics.
    Matrix m = Matrix::Identity();
    for (int i = 0; i < n; ++i) {
        const py::object row = list[py::int_(i)];
        for (int k = 0; k < n; ++k) {
            double value = static_cast<double>(row[py::int_(k)].cast<float>());
            // With n = 4 this scales elements (0,3), (1,3) and (2,3). With n = 3 it would hit
            // (0,2) and (1,2), which are the principal point of an intrinsic matrix or part of a
            // rotation, so callers reading 3x3 lists pass 1.0f.
            if (k == n - 1 && i < n - 1) value *= static_cast<double>(translationScale);
            m(i, k) = value;
        }
    }
    return m;
}

std::vector<float> floatsFromPython(const py::handle &list) {
    std::vector<float> values;
    for (const py::handle item : list) values.push_back(item.cast<float>());
    return values;
}

// Holds only for a rotation plus a translation: the transpose then equals the inverse rotation,
// and the translation becomes -R^T t. With no rotation and t = (0.1, 0, 0) the result has t =
// (-0.1, 0, 0). A matrix with scale or shear would come out wrong.
Matrix rigidInverse(const Matrix &m) {
    Matrix inverse = Matrix::Identity();
    const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>().transpose();
    inverse.topLeftCorner<3, 3>() = rotation;
    inverse.topRightCorner<3, 1>() = -rotation * m.topRightCorner<3, 1>();
    return inverse;
}

// The shortest text that reads back as exactly the same value.
template <typename T> std::string number(T value) {
    // The shortest form of a double takes at most 24 characters, so the buffer is large enough and
    // the error code is not consulted. to_chars ignores the locale, so the decimal separator stays
    // a point, as JSON requires.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// The name is inserted without escaping, so pass plain literals.
std::string key(const char *name) { return std::string("\"") + name + "\":"; }

// Writes row by row: an identity matrix starts as [[1,0,0,0],[0,1,0,0].
std::string matrixToJson(const Matrix &m) {
    std::string text = "[";
    for (int i = 0; i < 4; ++i) {
        text += i > 0 ? ",[" : "[";
        for (int k = 0; k < 4; ++k) text += (k > 0 ? "," : "") + number(m(i, k));
        text += "]";
    }
    return text + "]";
}

// Returns two JSON members without braces, for the caller to place inside an object. A short list
// is padded with zeros and a long one is cut, each with a warning: 5 coefficients are followed by
// 9 zeros, and of 16 the last two are dropped.
std::string writeDistortionModel(const std::vector<float> &coefficients) {
    const std::size_t count = coefficients.size();
    if (count < DISTORTION_COEFFICIENTS) {
        util::warn("Expected %ld distortion coefficients, but got %ld. Appending 0s...",
                   static_cast<long>(DISTORTION_COEFFICIENTS), static_cast<long>(count));
    } else if (count > DISTORTION_COEFFICIENTS) {
        util::warn("Expected %ld distortion coefficients, but got %ld. Tracking quality is "
                   "impaired!",
                   static_cast<long>(DISTORTION_COEFFICIENTS), static_cast<long>(count));
    }
    std::string text = key("model") + "\"brown-conrady\"," + key("distortionCoefficients") + "[";
    for (std::size_t i = 0; i < DISTORTION_COEFFICIENTS; ++i) {
        if (i > 0) text += ",";
        // Both branches are float, so the text is the shortest for single precision: 0.1f gives
        // 0.1, not the longer digits of its double value.
        text += number(i < count ? coefficients[i] : 0.0f);
    }
    return text + "]";
}

// Members without braces. Focal lengths and principal point are in pixels, so k must have been
// requested for this same size.
std::string intrinsicsJson(const Matrix &k, const ImageSize &size) {
    return key("focalLengthX") + number(k(0, 0)) + "," + key("focalLengthY") + number(k(1, 1)) +
           "," + key("principalPointX") + number(k(0, 2)) + "," + key("principalPointY") +
           number(k(1, 2)) + "," + key("imageWidth") + std::to_string(size.width) + "," +
           key("imageHeight") + std::to_string(size.height);
}

// Asks for the intrinsics at the given image size, so they match the width and height written
// beside them. Distortion coefficients are fetched only for the brown-conrady model; another model
// is written by name alone.
std::string writeCameraJson(const Matrix &imuToCamera, const py::object &calibration,
                            const py::object &socket, const ImageSize &size,
                            const std::string &model) {
    const Matrix k = matrixFromPython(
        calibration.attr("getCameraIntrinsics")(socket, size.width, size.height), 1.0f, 3);
    std::string text = "{" + intrinsicsJson(k, size) + "," + key("imuToCamera") +
                       matrixToJson(imuToCamera) + ",";
    if (model == "brown-conrady") {
        text += writeDistortionModel(
            floatsFromPython(calibration.attr("getDistortionCoefficients")(socket)));
    } else {
        text += key("model") + "\"" + model + "\"";
    }
    return text + "}";
}

// Reads the colour fields of the result, so cameraCalibrationToJson must have filled them first.
std::string writeAuxiliaryCameraJson(const DeviceCalibration &result) {
    Matrix k = Matrix::Identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) k(i, j) = result.rgbIntrinsics[i][j];
    }
    return "{" + intrinsicsJson(k, result.rgbSize) + "," + key("rgbToPrimary") +
           matrixToJson(fromRows(result.rgbToPrimary)) + "," +
           writeDistortionModel(result.rgbDistortion) + "}";
}

// Compares the numeric values of the socket enum. For a RAE configuration the answer is false
// without asking the device.
bool hasColorCamera(const Configuration &configuration, const py::object &device) {
    if (isRae(configuration)) return false;
    const int colorSocket = depthaiMember("CameraBoardSocket.CAM_A").attr("value").cast<int>();
    for (const py::handle camera : device.attr("getConnectedCameras")()) {
        if (camera.attr("value").cast<int>() == colorSocket) return true;
    }
    return false;
}

struct Sockets {
    py::object first;
    py::object second;
    // Selects which of the two sockets leads the camera list; the extrinsics are still computed
    // from first to second.
    bool primaryIsFirst;
    const char *colorResolution;
};

// Without RAE the primary camera is CAM_B in stereo and CAM_C in monocular mode. Both RAE pairs
// lead with their first socket, whatever useStereo says.
Sockets chooseSockets(const Configuration &c) {
    if (!isRae(c)) {
        return {depthaiMember("CameraBoardSocket.CAM_B"), depthaiMember("CameraBoardSocket.CAM_C"),
                c.useStereo, "1080p"};
    }
    if (useRaeBackCameras(c)) {
        return {depthaiMember("CameraBoardSocket.CAM_D"), depthaiMember("CameraBoardSocket.CAM_E"),
                true, "720p"};
    }
    return {depthaiMember("CameraBoardSocket.CAM_B"), depthaiMember("CameraBoardSocket.CAM_C"),
            true, "720p"};
}

// The members of the "cameras" list; fills every result field but `json`.
std::string cameraCalibrationToJson(DeviceCalibration &result, const Configuration &c,
                                    const Matrix4d &imuToCameraLeft, const py::object &device,
                                    const Sockets &sockets) {
    const py::object calibration = device.attr("readCalibration")();
    const Matrix firstToSecond = matrixFromPython(
        calibration.attr("getCameraExtrinsics")(sockets.first, sockets.second), 0.01f, 4);
    const std::string boardName =
        py::str(py::dict(calibration.attr("eepromToJson")()).attr("get")("boardName", ""))
            .cast<std::string>();
    const Matrix imuToFirst = fromRows(imuToCameraForBoard(boardName, imuToCameraLeft));
    // Products apply from right to left: IMU to first camera, then first to second.
    const Matrix imuToSecond = firstToSecond * imuToFirst;

    // Unlike the pipeline's own test, encoded video does not count here.
    const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    Matrix leftRectification = Matrix::Identity();
    Matrix rightRectification = Matrix::Identity();
    Matrix first = imuToFirst;
    Matrix second = imuToSecond;
    const std::string model = rectified ? "pinhole" : "brown-conrady";
    if (rectified) {
        leftRectification =
            matrixFromPython(calibration.attr("getStereoLeftRectificationRotation")(), 1.0f, 3);
        rightRectification =
            matrixFromPython(calibration.attr("getStereoRightRectificationRotation")(), 1.0f, 3);
        // Rectification rotates the axes of a camera, so it comes after the step into that
        // camera's frame and stands on the left.
        first = leftRectification * imuToFirst;
        second = rightRectification * imuToSecond;
    }
    // The transform, socket and rectification must switch together. In monocular mode without RAE,
    // the second camera, its socket and the right rectification all become primary.
    const Matrix &primary = sockets.primaryIsFirst ? first : second;
    const Matrix &secondary = sockets.primaryIsFirst ? second : first;
    const py::object &primarySocket = sockets.primaryIsFirst ? sockets.first : sockets.second;
    const py::object &secondarySocket = sockets.primaryIsFirst ? sockets.second : sockets.first;
    const Matrix &primaryRectification =
        sockets.primaryIsFirst ? leftRectification : rightRectification;

    const bool color = hasColorCamera(c, device);
    const py::object colorSocket = depthaiMember("CameraBoardSocket.CAM_A");
    Matrix rgbToPrimary = Matrix::Identity();
    if (color) {
        rgbToPrimary = matrixFromPython(
            calibration.attr("getCameraExtrinsics")(colorSocket, primarySocket), 0.01f, 4);
    } else {
        util::warn("Setting color->primary calibration to identity matrix!");
    }
    // The target frame is the rectified primary camera, so its rotation is added last. This also
    // applies without a colour camera, where the matrix then equals the primary rectification and
    // not identity.
    if (rectified) rgbToPrimary = primaryRectification * rgbToPrimary;

    result.primarySize = trackingImageSize(c);
    const ColorPreviewResolution preview =
        colorPreviewResolution(result.primarySize.height, sockets.colorResolution);
    result.rgbSensorSize = {preview.sensor.width, preview.sensor.height};
    // Must be set before the colour intrinsics are requested, as they are scaled to this size: the
    // preview when colour is tracked, otherwise the full sensor.
    result.rgbSize = c.useColor ? ImageSize{preview.previewWidth, preview.previewHeight}
                                : result.rgbSensorSize;
    result.depthScale = 0.001;
    // Stays in place when no colour camera was found; the auxiliary entry then shows focal lengths
    // of 1 and a principal point of 0.
    result.rgbIntrinsics = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    if (color) {
        result.rgbDistortion =
            floatsFromPython(calibration.attr("getDistortionCoefficients")(colorSocket));
        const Matrix k = matrixFromPython(
            calibration.attr("getCameraIntrinsics")(colorSocket, result.rgbSize.width,
                                                    result.rgbSize.height),
            1.0f, 3);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) result.rgbIntrinsics[i][j] = k(i, j);
        }
    }

    // Rectified images share the second camera's intrinsics.
    const py::object &primaryIntrinsics = rectified ? sockets.second : primarySocket;
    // Without rectification each camera keeps the intrinsics of its own socket.
    const py::object &secondaryIntrinsics = rectified ? sockets.second : secondarySocket;
    // One statement per camera: the device is asked in list order.
    std::string cameras;
    // Both tracking cameras are listed, in monocular mode too, and the colour camera is tied to
    // them through rgbToPrimary.
    if (!c.useColor) {
        cameras = writeCameraJson(primary, calibration, primaryIntrinsics, result.primarySize,
                                  model);
        cameras += "," + writeCameraJson(secondary, calibration, secondaryIntrinsics,
                                         result.primarySize, model);
        result.rgbToPrimary = toRows(rgbToPrimary);
    } else {
        // The colour camera leads; its IMU transform goes through the primary camera.
        cameras = writeCameraJson(rigidInverse(rgbToPrimary) * primary, calibration, colorSocket,
                                  result.rgbSize, "brown-conrady");
        cameras += "," + writeCameraJson(primary, calibration, primaryIntrinsics,
                                         result.primarySize, model);
        // The colour camera is itself the leading camera here, so no transform remains between the
        // two.
        result.rgbToPrimary = toRows(Matrix::Identity());
    }
    return cameras;
}

} // namespace

// A matrix set by the caller is returned unchanged and the board name is not looked at. Otherwise
// the table decides, and an unknown name gets the first entry together with a warning.
Matrix4d imuToCameraForBoard(const std::string &boardName, const Matrix4d &imuToCameraLeft) {
    // Any non-zero value marks the matrix as set, NaN included.
    if (imuToCameraLeft[3][3] != 0.0) return imuToCameraLeft;
    const BoardTransform *chosen = &BOARD_TRANSFORMS[0];
    bool recognised = false;
    // Stopping at the first match matters: a name beginning with "DM9095" also passes the later
    // "DM" test, whose rotation differs.
    for (const BoardTransform &entry : BOARD_TRANSFORMS) {
        if (entry.matches(boardName)) {
            chosen = &entry;
            recognised = true;
            break;
        }
    }
    if (!recognised) {
        util::warn("unrecoginzed OAK board name '%s'\nyou may need to manually set "
                   "IMU-to-camera extrinsics (configuration.imuToCameraLeft)",
                   boardName.c_str());
    }
    // Starts at zero, so only the corner of the last row needs setting. That 1 also marks the
    // matrix as set, should it be passed in again as imuToCameraLeft.
    Matrix4d m{};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) m[i][k] = chosen->rows[i][k];
    }
    m[3][3] = 1.0;
    return m;
}

DeviceCalibration readDeviceCalibration(const Configuration &configuration,
                                        const Matrix4d &imuToCameraLeft,
                                        const py::object &device) {
    DeviceCalibration result;
    const Sockets sockets = chooseSockets(configuration);
    // Runs before the auxiliary entry is written, because it fills the fields that entry is made
    // from.
    const std::string cameras =
        cameraCalibrationToJson(result, configuration, imuToCameraLeft, device, sockets);
    std::string json = "{" + key("cameras") + "[" + cameras + "]";
    // With useColor the colour camera already stands in the "cameras" list, so the auxiliary entry
    // is left out.
    if (!configuration.useColor) {
        json += "," + key("auxiliary") + "[" + writeAuxiliaryCameraJson(result) + "]";
    }
    // A null pointer leaves the member out altogether.
    if (const auto &gnss = configuration.imuToGnss) {
        json += "," + key("imuToGnss") + "[" + number(gnss->x) + "," + number(gnss->y) + "," +
                number(gnss->z) + "]";
    }
    result.json = json + "}";
    return result;
}

} // namespace tervalo::daiPlugin
