/*
 * Feeds calibration JSON to readCalibrationJson and compares the error text, the standard error
 * output and the fields of the filled record. Most inputs start from one complete camera in which
 * members are changed or removed; rig() wraps the cameras into a root object and dumps it, so the
 * parser runs too. read() turns a std::runtime_error into a string and collects the warnings,
 * which lets failing and succeeding inputs share one table. Other tests read a whole rig file
 * twice into one record, an empty object into a prefilled record, and values of the wrong JSON
 * type.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "config/calibration_reader.hpp"
#include "config/command_line_parameters.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/test_data.hpp"

namespace {

using nlohmann::json;

// The messages are compared as whole strings, so line breaks and the final newline count. The
// camera number is part of the text, so this one fits a rig whose camera 0 lacks a focal length.
const std::string FOCAL_WARNING_0 =
    "Tervalo WARN: calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera "
    "0.\n"
    "  Focal lengths must be provided either in the calibration or per each frame.\n";
const std::string SIZE_WARNING_0 = "Tervalo WARN: Camera #0 in calibration.json is missing "
                                   "`imageWidth` and `imageHeight` fields.\n";
const std::string FRD_WARNING =
    "Tervalo WARN: It is recommended to use IMU to FRD (Front-Right-Down) convention for "
    "imuToOutput. In such case the first row of imuToOutput should be equal to imuForward "
    "vector.\n";
// Follows the model name in the error and opens with the closing backtick, so a row writes the
// prefix, then the bare name, then this.
const std::string UNKNOWN_MODEL_SUFFIX =
    "` in calibration.json. To disable distortion set the model to \"pinhole\" and remove "
    "\"distortionCoefficients\" field.";

// The braces give an array of four row arrays, since nlohmann::json makes an object of a braced
// list only if its elements are pairs starting with a string. The entries are integers, which the
// reader must accept for a matrix of doubles.
json identity4() { return {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}; }

// A complete camera object, with the given members added or replaced.
json camera(const json &changes = json::object()) {
    // These elements are such pairs, so the list becomes an object. It has no principal point and
    // no distortion coefficients, which by the first table row brings neither error nor warning.
    json c = {{"imuToCamera", identity4()}, {"model", "pinhole"}, {"focalLengthX", 300},
              {"focalLengthY", 301},        {"imageWidth", 640},  {"imageHeight", 480}};
    // Members are replaced as a whole, not merged: a new imuToCamera drops the former four rows. A
    // member can't be removed this way; withoutKey() does that.
    c.update(changes);
    return c;
}

json withoutKey(json object, const std::string &key) {
    object.erase(key);
    return object;
}

// An empty camera list still writes an empty "cameras" array, which differs from leaving the field
// out. A "cameras" member in the second argument would replace the list.
std::string rig(const std::vector<json> &cameras, const json &more = json::object()) {
    json root = {{"cameras", cameras}};
    root.update(more);
    return root.dump();
}

// Gives n different values, so a lost or reordered coefficient shows: n = 3 gives [0.01, 0.02,
// 0.03]. The dumped text reads back as the same doubles, so no tolerance is needed.
json coefficients(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(0.01 * (i + 1));
    return list;
}

struct Outcome {
    std::string error;
    std::string warnings;
};

// Reads into the caller's record, so a test can prefill it or read twice into the same one. Just
// std::runtime_error becomes a result; another exception type passes through to the test.
Outcome read(CommandLineParameters &record, const std::string &text) {
    std::istringstream stream(text);
    Outcome outcome;
    ::testing::internal::CaptureStderr();
    try {
        readCalibrationJson(record, stream);
    } catch (const std::runtime_error &e) {
        outcome.error = e.what();
    }
    // Runs after success and after failure alike. It ends the capture, which must happen before
    // the next call starts one, and keeps warnings printed before a throw: the row "zero
    // imuToCamera" expects both a warning and an error.
    outcome.warnings = ::testing::internal::GetCapturedStderr();
    return outcome;
}

class CalibrationReader : public ::testing::Test {
protected:
    // The record's constructor reads ../data/cmd.json: run where there is none.
    test::TemporaryDirectory directory;
    // The subdirectory makes ../data point inside the fresh temporary directory instead of next to
    // it. This member is declared after `directory`, whose path it uses, and so is destroyed
    // before it.
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
};

TEST_F(CalibrationReader, Table) {
    using Check = std::function<void(const CommandLineParameters &)>;
    // Makes a check of the last camera, so in rows with several cameras the one added last is
    // judged. The kinds used below are 0 for pinhole, 1 for both kannala-brandt models, 2 for
    // brown-conrady and 4 for omnidir; the flag says whether the tracker's unprojection check must
    // be on.
    const auto model = [](int kind, std::vector<double> coefficients, bool unprojection) -> Check {
        // Captured by value, because the parameters of the outer lambda are gone by the time the
        // table calls the check.
        return [=](const CommandLineParameters &r) {
            // Calling back() on an empty list is undefined. A failed assertion leaves just this
            // lambda, so the remaining rows still run.
            ASSERT_FALSE(r.cameras.empty());
            EXPECT_EQ(r.cameras.back().model, kind);
            EXPECT_EQ(r.cameras.back().distortionCoefficients, coefficients);
            EXPECT_EQ(r.parameters.tracker.checkFeatureUnprojection, unprojection);
        };
    };
    const auto c = [](int n) { return coefficients(n).get<std::vector<double>>(); };
    // A rotation of 0.3 rad about z with its rows stretched to length 1.01, so that multiplying by
    // the transpose gives 1.0201 on the diagonal. That is wrong enough for a warning and near
    // enough for the reader to normalise it.
    Eigen::Matrix4d scaled = Eigen::Matrix4d::Identity();
    scaled.topLeftCorner<3, 3>() =
        1.01 * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    json scaledJson = json::array();
    for (int r = 0; r < 4; ++r)
        scaledJson.push_back({scaled(r, 0), scaled(r, 1), scaled(r, 2), scaled(r, 3)});
    // Its rows are orthogonal and of length 1, so multiplying by the transpose shows nothing
    // wrong; the determinant of -1 tells it from a rotation.
    const json reflection = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}};
    // The rotation block is the identity, so the 2 in the corner alone makes this matrix not
    // rigid.
    const json lastRowTwo = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 2}};
    // Swapping x and y and negating z gives determinant (-1) * (-1) = 1, a proper rotation. Its
    // first row (0, 1, 0) is what imuForward is compared with.
    const json frdOutput = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}};
    const json lidarOuster = {{"model", "Ouster OS0-64"}, {"imuToLidar", identity4()}};

    struct Case {
        std::string name;
        // Built by rig(), or written by hand where that can't produce it, such as broken syntax, a
        // comment, or 1e400, which lies beyond the largest double of about 1.8e308.
        std::string text;
        std::string error;    // empty: no failure
        std::string warnings; // the whole standard error output
        // Null when the messages alone are compared.
        Check check;
    };
    // A pinhole camera keeps its kind with 3 or 5 coefficients but becomes kind 2 with 8. The
    // spelling distortionCoefficient takes precedence: 3 values there against 8 in the plural
    // leave a pinhole with 3. A fisheye as second camera turns the unprojection check on, as third
    // it does not. Model names are case-sensitive, and RS2_ counts at the start of a name but not
    // inside it. A camera with an all-zero rotation is an error, while an imuToOutput beyond
    // repair just warns.
    const Case cases[] = {
        // Camera models.
        {"pinhole without coefficients", rig({camera()}), "", "", model(0, {}, false)},
        {"pinhole with 3", rig({camera({{"distortionCoefficients", coefficients(3)}})}), "", "",
         model(0, c(3), false)},
        {"pinhole with 5 kept", rig({camera({{"distortionCoefficients", coefficients(5)}})}), "",
         "", model(0, c(5), false)},
        {"pinhole with 8 is brown-conrady",
         rig({camera({{"distortionCoefficients", coefficients(8)}})}), "", "",
         model(2, c(8), false)},
        {"brown-conrady",
         rig({camera({{"model", "brown-conrady"}, {"distortionCoefficients", coefficients(5)}})}),
         "", "", model(2, c(5), false)},
        {"kannala-brandt4",
         rig({camera({{"model", "kannala-brandt4"}, {"distortionCoefficients", coefficients(4)}})}),
         "", "", model(1, c(4), true)},
        {"kannala-brandt18",
         rig({camera(
             {{"model", "kannala-brandt18"}, {"distortionCoefficients", coefficients(18)}})}),
         "", "", model(1, c(18), true)},
        {"omnidir",
         rig({camera({{"model", "omnidir"}, {"distortionCoefficients", coefficients(5)}})}), "", "",
         model(4, c(5), true)},
        {"RS2_ drops coefficients",
         rig({camera({{"model", "RS2_DISTORTION_INVERSE_BROWN_CONRADY"},
                      {"distortionCoefficients", coefficients(5)}})}),
         "", "", model(0, {}, false)},
        {"second camera fisheye", rig({camera(), camera({{"model", "kannala-brandt4"}})}), "", "",
         model(1, {}, true)},
        {"third camera fisheye", rig({camera(), camera(), camera({{"model", "kannala-brandt4"}})}),
         "", "", model(1, {}, false)},
        {"singular spelling wins",
         rig({camera({{"distortionCoefficients", coefficients(8)},
                      {"distortionCoefficient", coefficients(3)}})}),
         "", "", model(0, c(3), false)},
        {"unknown model", rig({camera({{"model", "fisheye"}})}),
         "Tervalo error: Unknown camera model `fisheye" + UNKNOWN_MODEL_SUFFIX, "", nullptr},
        {"model case", rig({camera({{"model", "Pinhole"}})}),
         "Tervalo error: Unknown camera model `Pinhole" + UNKNOWN_MODEL_SUFFIX, "", nullptr},
        {"RS2_ inside", rig({camera({{"model", "x_RS2_Y"}})}),
         "Tervalo error: Unknown camera model `x_RS2_Y" + UNKNOWN_MODEL_SUFFIX, "", nullptr},

        // Errors.
        {"malformed", "{\"cameras\": [", "Tervalo error: Malformed calibration.json file.", "",
         nullptr},
        {"comments are malformed", "{ /* none */ }",
         "Tervalo error: Malformed calibration.json file.", "", nullptr},
        {"trailing text is malformed", "{} {}", "Tervalo error: Malformed calibration.json file.",
         "", nullptr},
        {"number overflow is malformed", R"({"imuToGnss": [1e400, 0, 0]})",
         "Tervalo error: Malformed calibration.json file.", "", nullptr},
        {"missing imuToCamera", rig({camera(), withoutKey(camera(), "imuToCamera")}),
         "Tervalo error: calibration.json: Field `imuToCamera` is missing for camera 1.", "",
         nullptr},
        {"missing model", rig({withoutKey(camera(), "model")}),
         "Tervalo error: calibration.json: Field `model` missing for camera 0. For no distortion "
         "use `pinhole`.",
         "", nullptr},
        {"cameras not an array", R"({"cameras": {"imuToCamera": 1}})",
         "Tervalo error: calibration.json: Field `cameras` must be an array.", "", nullptr},
        {"imuToCamera rows",
         rig({camera({{"imuToCamera", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}})}),
         "Tervalo error: calibration.json: camera 0: Expected 4 rows in matrix `imuToCamera`, got 3.",
         "", nullptr},
        {"imuToMagnetometer columns",
         rig({}, {{"imuToMagnetometer", {{1, 0, 0}, {0, 1, 0, 0}, {0, 0, 1}}}}),
         "Tervalo error: Expected 3 cols in row #1 of matrix `imuToMagnetometer`, got 4.", "",
         nullptr},
        {"lidar without matrix", rig({}, {{"lidars", {{{"model", "Livox MID-70"}}}}}),
         "Tervalo error: Json has no key: imuToLidar", "", nullptr},
        {"unknown lidar",
         rig({}, {{"lidars", {{{"model", "ouster os0-64"}, {"imuToLidar", identity4()}}}}}),
         "Tervalo error: Unknown lidar model `ouster os0-64`.", "", nullptr},
        {"duplicate lidar", rig({}, {{"lidars", {lidarOuster, lidarOuster}}}),
         "Tervalo error: Multiple lidars with the same model are not supported.", "", nullptr},
        {"imuToGnss of 2", rig({}, {{"imuToGnss", {1, 2}}}),
         "Tervalo error: Failed to parse calibration.json field `imuToGnss`, expected vector with "
         "3 values.",
         "", nullptr},
        {"imuForward of 4", rig({}, {{"imuForward", {1, 0, 0, 0}}}),
         "Tervalo error: Failed to parse calibration.json field `imuForward`, expected vector with "
         "3 values.",
         "", nullptr},
        {"imuToGnss as object", rig({}, {{"imuToGnss", {{"x", 1}, {"y", 2}, {"z", 3}}}}),
         "Tervalo error: Failed to parse calibration.json field `imuToGnss`, expected vector with "
         "3 values.",
         "", nullptr},
        {"bias of 1", rig({}, {{"gyroscope", {{"additiveBias", {1}}}}}),
         "Tervalo error: Failed to parse calibration.json field `additiveBias`, expected vector "
         "with 3 values.",
         "", nullptr},
        {"reflected camera", rig({camera({{"imuToCamera", reflection}})}),
         "Tervalo error: Calibration: camera0 imuToCamera has a negative determinant (a "
         "reflection, not a rotation).",
         "", nullptr},
        {"reflected magnetometer",
         rig({}, {{"imuToMagnetometer", {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}}),
         "Tervalo error: Calibration: imuToMagnetometer has a negative determinant (a reflection, "
         "not a rotation).",
         "", nullptr},

        // Values that describe no camera: refused, naming the camera and the value.
        {"zero focal length", rig({camera({{"focalLengthX", 0}})}),
         "Tervalo error: calibration.json: camera 0 `focalLengthX` is 0; a focal length must lie "
         "in [1, 1e+07] pixels.",
         "", nullptr},
        {"negative focal length", rig({camera({{"focalLengthY", -300}})}),
         "Tervalo error: calibration.json: camera 0 `focalLengthY` is -300; a focal length must "
         "lie in [1, 1e+07] pixels.",
         "", nullptr},
        {"zero image width", rig({camera({{"imageWidth", 0}})}),
         "Tervalo error: calibration.json: camera 0 image size 0x480: each side must lie in [1, "
         "65536] pixels.",
         "", nullptr},
        {"image width as text", rig({camera({{"imageWidth", "w"}})}),
         "Tervalo error: calibration.json: camera 0 `imageWidth` is \"w\", which is not of the "
         "expected kind (a number, a list of numbers or true/false).",
         "", nullptr},
        {"huge image", rig({camera({{"imageHeight", 1e12}})}),
         "Tervalo error: calibration.json: camera 0 image size 640x1e+12: each side must lie in "
         "[1, 65536] pixels.",
         "", nullptr},
        {"zero imuToCamera", rig({camera({{"imuToCamera", json::array({{0, 0, 0, 0}, {0, 0, 0, 0},
                                                                       {0, 0, 0, 0}, {0, 0, 0, 1}})}})}),
         "Tervalo error: Calibration: camera0 imuToCamera holds no rotation (all zero, or beyond "
         "repair).",
         "Tervalo WARN: Calibration: camera0 imuToCamera has invalid rotation matrix!\n", nullptr},
        {"camera far from the IMU",
         rig({camera({{"imuToCamera", json::array({{1, 0, 0, 1e300}, {0, 1, 0, 0}, {0, 0, 1, 0},
                                                   {0, 0, 0, 1}})}})}),
         "Tervalo error: Calibration: camera0 imuToCamera places the camera 1e+300 m from the IMU; "
         "at most 100 m is accepted.",
         "", nullptr},

        // Warnings.
        {"missing focal length", rig({withoutKey(camera(), "focalLengthY")}), "", FOCAL_WARNING_0,
         [](const CommandLineParameters &r) {
             EXPECT_EQ(r.cameras[0].focalLengthX, 300);
             EXPECT_EQ(r.cameras[0].focalLengthY, -1);
         }},
        {"missing image height", rig({withoutKey(camera(), "imageHeight")}), "", SIZE_WARNING_0,
         [](const CommandLineParameters &r) {
             // The size is taken as a pair: both sides read -1 although the input still has
             // imageWidth 640. A missing focal length, in contrast, leaves the other one in place.
             EXPECT_EQ(r.cameras[0].imageWidth, -1);
             EXPECT_EQ(r.cameras[0].imageHeight, -1);
         }},
        {"scaled rotation normalised", rig({camera({{"imuToCamera", scaledJson}})}), "",
         "Tervalo WARN: Calibration: camera0 imuToCamera has invalid rotation matrix "
         "(automatically normalized)\n",
         [&](const CommandLineParameters &r) {
             const Eigen::Matrix4d &m = r.cameras[0].imuToCamera;
             const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
             // Rows still of length 1.01 would give 1.0201 on the diagonal and fail; the tolerance
             // leaves room for rounding.
             EXPECT_TRUE(
                 (rotation * rotation.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-12))
                 << m;
             // A reflection would also pass the product test above, so the sign is checked as
             // well.
             EXPECT_NEAR(rotation.determinant(), 1, 1e-12);
             // Close to the rotation that was scaled, and the rest of the transform kept.
             Eigen::Matrix4d unscaled = scaled;
             unscaled.topLeftCorner<3, 3>() /= 1.01;
             // isApprox is relative to the matrix norm, here 2, so the difference may reach about
             // 0.002. The matrix before normalising differs by 0.01 * sqrt(3), about 0.017, and
             // would fail.
             EXPECT_TRUE(m.isApprox(unscaled, 1e-3)) << m;
             EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
         }},
        {"not rigid",
         rig({}, {{"lidars", {{{"model", "Hesai PandarXT-32"}, {"imuToLidar", lastRowTwo}}}}}), "",
         "Tervalo WARN: Calibration: lidar0 imuToLidar is not valid rigid transformation!\n",
         [](const CommandLineParameters &r) {
             ASSERT_EQ(r.parameters.lidars.size(), 1u);
             EXPECT_EQ(r.parameters.lidars[0].model, 2);
             // The warning neither rejects nor repairs the matrix: the 2 arrives as given.
             EXPECT_EQ(r.parameters.lidars[0].imuToLidar(3, 3), 2);
         }},
        {"rotation beyond repair",
         R"({"imuToOutput": [[1, 0, 0, 0], [0, 1, -1e308, 0], [0, 1e308, 1, 0], [0, 0, 0, 1]]})",
         "", "Tervalo WARN: Calibration: imuToOutput has invalid rotation matrix!\n", nullptr},
        {"forward is first row", rig({}, {{"imuToOutput", frdOutput}, {"imuForward", {0, 1, 0}}}),
         "", "",
         [](const CommandLineParameters
                &r) { EXPECT_EQ(r.parameters.imuForward, Eigen::Vector3d(0, 1, 0)); }},
        {"forward differs", rig({}, {{"imuToOutput", frdOutput}, {"imuForward", {1, 0, 0}}}), "",
         FRD_WARNING, nullptr},
        {"zero forward", rig({}, {{"imuToOutput", frdOutput}, {"imuForward", {0, 0, 0}}}), "",
         FRD_WARNING, nullptr},
        {"forward without imuToOutput", rig({}, {{"imuForward", {1, 0, 0}}}), "", "", nullptr},
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new record for each row, so values left by an earlier row can't satisfy a later check.
        CommandLineParameters record;
        const Outcome outcome = read(record, k.text);
        EXPECT_EQ(outcome.error, k.error);
        EXPECT_EQ(outcome.warnings, k.warnings);
        // Calling a null std::function would throw std::bad_function_call. After an error the
        // record is not judged.
        if (k.check && outcome.error.empty()) k.check(record);
    }
}

// Checks one complete file field by field. Decimal numbers in the file and in the code turn into
// the nearest double alike, so equality needs no tolerance.
TEST_F(CalibrationReader, FullRigFile) {
    std::ifstream file(std::string(test::testDataDirectory()) + "/config/calibration_rig.json");
    ASSERT_TRUE(file.is_open());
    std::stringstream text;
    text << file.rdbuf();

    CommandLineParameters record;
    const Outcome outcome = read(record, text.str());
    EXPECT_EQ(outcome.error, "");
    // No warning fits with imuForward being equal to the first row of imuToOutput; both are (0, 1,
    // 0), as checked below.
    EXPECT_EQ(outcome.warnings, "");

    ASSERT_EQ(record.cameras.size(), 2u);
    // Refers into the record's list, which the second read replaces, so it must not be used after
    // that.
    const api::CameraCalibration &c0 = record.cameras[0];
    Eigen::Matrix4d imuToCamera0;
    // Filled row by row, with the translation as the fourth number of the first three rows. The
    // rotation block has determinant 1.
    imuToCamera0 << 0, -1, 0, 0.01, -1, 0, 0, 0.02, 0, 0, -1, 0.03, 0, 0, 0, 1;
    EXPECT_EQ(c0.imuToCamera, imuToCamera0);
    EXPECT_EQ(c0.focalLengthX, 285.5);
    EXPECT_EQ(c0.focalLengthY, 285.25);
    EXPECT_EQ(c0.principalPointX, 320.5);
    EXPECT_EQ(c0.principalPointY, 240.75);
    EXPECT_EQ(c0.model, 1);
    EXPECT_EQ(c0.distortionCoefficients, (std::vector<double>{0.01, -0.02, 0.003, -0.0004}));
    EXPECT_EQ(c0.fieldOfViewDegrees, 180.0f);
    EXPECT_EQ(c0.imageWidth, 640);
    EXPECT_EQ(c0.imageHeight, 480); // 480.9 truncated
    EXPECT_EQ(c0.shutterRollTimeSeconds, 0.015);
    EXPECT_TRUE(c0.rollingShutterLeftToRight);
    EXPECT_EQ(c0.imuToCameraShiftSeconds, -0.002);
    EXPECT_EQ(record.cameras[1].imuToCamera(0, 3), -0.09);
    // Camera 1 has false and 0 where camera 0 has true and 0.015, so one camera's shutter settings
    // don't carry over to the next.
    EXPECT_FALSE(record.cameras[1].rollingShutterLeftToRight);
    EXPECT_EQ(record.cameras[1].shutterRollTimeSeconds, 0);
    EXPECT_TRUE(record.parameters.tracker.checkFeatureUnprojection);

    const odometry::Parameters &p = record.parameters;
    ASSERT_EQ(p.lidars.size(), 2u);
    EXPECT_EQ(p.lidars[0].model, 1);
    EXPECT_EQ(p.lidars[0].imuToLidar(0, 3), 0.1);
    EXPECT_EQ(p.lidars[0].imuToLidar(2, 3), -0.05);
    EXPECT_EQ(p.lidars[1].model, 4);
    Eigen::Matrix4d imuToOutput;
    imuToOutput << 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1;
    EXPECT_EQ(p.imuToOutput, imuToOutput);
    // A named matrix, because the comma in topLeftCorner<3, 3>() would split the macro's
    // arguments. The file's magnetometer matrix equals this rotation block.
    const Eigen::Matrix3d imuToMagnetometer = imuToOutput.topLeftCorner<3, 3>();
    EXPECT_EQ(p.imuToMagnetometer, imuToMagnetometer);
    EXPECT_EQ(p.imuToGnss, Eigen::Vector3d(0.5, -0.25, 1.5));
    EXPECT_EQ(p.imuForward, Eigen::Vector3d(0, 1, 0));
    EXPECT_EQ(p.accelerometerAdditiveBias, Eigen::Vector3d(0.01, 0.02, -0.03));
    EXPECT_EQ(p.gyroscopeAdditiveBias, Eigen::Vector3d(0.001, -0.002, 0.003));
    EXPECT_EQ(p.magnetometerAdditiveBias, Eigen::Vector3d(1, 2, 3));

    // Reading again replaces cameras and lidars rather than appending.
    const Outcome again = read(record, text.str());
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(record.cameras.size(), 2u);
    EXPECT_EQ(record.parameters.lidars.size(), 2u);
}

// Starts from values that differ from the expected resets, so a field the reader leaves alone can
// be told from one it sets.
TEST_F(CalibrationReader, EmptyObjectResetsListsAndMatricesOnly) {
    CommandLineParameters record;
    record.cameras.push_back(api::CameraCalibration());
    record.parameters.lidars.push_back(odometry::LidarCalibration());
    record.parameters.imuToOutput(0, 3) = 5;
    record.parameters.imuToMagnetometer(0, 0) = -1;
    record.parameters.imuToGnss = Eigen::Vector3d(1, 2, 3);
    record.parameters.gyroscopeAdditiveBias = Eigen::Vector3d(4, 5, 6);

    const Outcome outcome = read(record, "{}");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.warnings, "");
    EXPECT_TRUE(record.cameras.empty());
    EXPECT_TRUE(record.parameters.lidars.empty());
    EXPECT_EQ(record.parameters.imuToOutput, Eigen::Matrix4d::Identity());
    EXPECT_EQ(record.parameters.imuToMagnetometer, Eigen::Matrix3d::Identity());
    // Absent vectors keep their values.
    EXPECT_EQ(record.parameters.imuToGnss, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(record.parameters.gyroscopeAdditiveBias, Eigen::Vector3d(4, 5, 6));
    EXPECT_FALSE(record.parameters.tracker.checkFeatureUnprojection);
}

// The inputs are valid JSON of the wrong type, which must not be converted: the text "300" does
// not pass as a number, nor 1 as true.
TEST_F(CalibrationReader, WrongJsonTypesStopTheReader) {
    // A camera's value of the wrong kind: the error names the camera, the field and the value.
    const std::pair<std::string, std::string> cameraValues[] = {
        {rig({camera({{"focalLengthX", "300"}})}),
         "Tervalo error: calibration.json: camera 0 `focalLengthX` is \"300\", which is not of "
         "the expected kind (a number, a list of numbers or true/false)."},
        {rig({camera(), camera({{"rollingShutterLeftToRight", 1}})}),
         "Tervalo error: calibration.json: camera 1 `rollingShutterLeftToRight` is 1, which is "
         "not of the expected kind (a number, a list of numbers or true/false)."},
    };
    for (const auto &[text, error] : cameraValues) {
        CommandLineParameters record;
        EXPECT_EQ(read(record, text).error, error) << text;
    }
    {
        CommandLineParameters record;
        // Called directly, because read() catches std::runtime_error and json::type_error is not
        // derived from it. An array as the root ends in the library's own exception.
        std::istringstream stream("[]");
        EXPECT_THROW(readCalibrationJson(record, stream), json::type_error);
    }
    // The reader's own messages where the library would accept the value.
    const Outcome modelNumber = [&] {
        // The number 0 is the kind a pinhole camera gets in the record, yet the input must name
        // the model in text.
        CommandLineParameters record;
        return read(record, rig({camera({{"model", 0}})}));
    }();
    EXPECT_EQ(modelNumber.error,
              "Tervalo error: calibration.json: Field `model` of camera 0 must be a text.");
    const Outcome lidarsObject = [&] {
        CommandLineParameters record;
        // One brace level fewer than in the table's lidar rows: the pair makes lidars an object
        // instead of a list holding one object.
        return read(record, rig({}, {{"lidars", {{"model", "Livox MID-70"}}}}));
    }();
    EXPECT_EQ(lidarsObject.error,
              "Tervalo error: calibration.json: Field `lidars` must be an array.");
}

} // namespace
