#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/optimized_calibration_validator.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

constexpr double DEGREE = M_PI / 180.0;

// A stereo rig (camera 1 0.1 m to the right, turned about z by the given
// angle) moving 0.2 m per second along x, seeing a wall of points at z = 3.
class CalibrationValidator : public ::testing::Test {
protected:
    CalibrationValidator() {
        parameters.calibrationJson = R"({"cameras":[{"model":"pinhole"}],"name":"rig"})";
        parameters.slam.calibrationOutputPath = (directory.path() / "calibration.json").string();
        parameters.slam.calibrationMaxSamples = 3;
        parameters.slam.calibrationSampleInterval = 0.5;
        parameters.slam.calibrationMinObservations = 4;
        parameters.slam.calibrationMinSpeed = 0.025;
        parameters.slam.calibrationMinSamples = 1;
        parameters.slam.calibrationSampleFraction = 1.0;
        parameters.slam.calibrationMapMode = 0;
        // The validator runs only when SLAM optimises the extrinsics.
        parameters.slam.optimizeCameraRotation = true;
        parameters.slam.optimizeCameraTranslation = true;
        resetMap();
    }

    void resetMap() {
        map->clear();
        for (int c = 0; c < 2; ++c) {
            map->addCamera(c).model = slam::Camera::Model::create(slam::Camera::Model::KIND_NORMALIZED, nullptr, 0);
        }
        setCameraAngle(0);
        keyFrames = 0;
    }

    void setCameraAngle(double degrees) {
        map->camera(1).pose = util::SE3::fromTranslationRotation(
            {-0.1, 0, 0}, Eigen::Quaterniond(Eigen::AngleAxisd(degrees * DEGREE, Eigen::Vector3d::UnitZ())));
    }

    // Key frame `id` at time id - 1 with five points seen by both cameras.
    void addKeyFrame(int id, int cameras = 2) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id - 1.0;
        keyFrame.pose = util::SE3::fromTranslationRotation({0.2 * (id - 1), 0, 0}, Eigen::Quaterniond::Identity());
        for (int p = 0; p < 5; ++p) {
            const int pointId = 100 * id + p;
            const Eigen::Vector3d position(0.2 * (id - 1) + 0.3 * (p - 2), 0.2 * (p % 2), 3.0);
            map->addMapPoint(pointId).position = position;
            slam::MapPointObservation &observation = map->addObservation(id, pointId);
            for (int c = 0; c < cameras; ++c) {
                const Eigen::Vector3d x = map->camera(c).pose * (keyFrame.pose.inverse() * position);
                observation.measurements.push_back({c, float(x.x() / x.z()), float(x.y() / x.z())});
            }
        }
    }

    // One snapshot per call: a new key frame one second later, camera 1 turned.
    // The observations follow `truth` (default: the same angle).
    void snapshot(slam::OptimizedCalibrationValidator &validator, double degrees, double truth = NAN) {
        setCameraAngle(std::isnan(truth) ? degrees : truth);
        addKeyFrame(++keyFrames);
        setCameraAngle(degrees);
        validator.collect(*map);
    }

    std::string written() const {
        std::ifstream file(parameters.slam.calibrationOutputPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    double writtenAngle() const {
        const nlohmann::json document = nlohmann::json::parse(written());
        const auto &m = document["cameras"][1]["imuToCamera"];
        return std::atan2(m[1][0].get<double>(), m[0][0].get<double>()) / DEGREE;
    }

    test::TemporaryDirectory directory;
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    int keyFrames = 0;
};

TEST_F(CalibrationValidator, FailureDocuments) {
    auto validator = slam::OptimizedCalibrationValidator::create(parameters);
    EXPECT_FALSE(validator->validate());
    EXPECT_EQ(written(), R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");

    // A camera without stereo observations never gets a snapshot.
    addKeyFrame(1, 1);
    validator->collect(*map);
    EXPECT_FALSE(validator->validate());
    EXPECT_EQ(written(), R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");

    parameters.slam.calibrationMinSamples = 2;
    auto few = slam::OptimizedCalibrationValidator::create(parameters);
    resetMap();
    snapshot(*few, 0);
    EXPECT_FALSE(few->validate());
    EXPECT_EQ(written(),
              R"({"calibrationResult":{"error":"Not enough good data for calibration","status":"FAILED"}})");

    parameters.slam.calibrationMaxSamples = 0;
    EXPECT_THROW(slam::OptimizedCalibrationValidator::create(parameters), std::invalid_argument);
}

TEST_F(CalibrationValidator, IntervalAndSpeedTests) {
    parameters.slam.calibrationMinSamples = 2;
    auto validator = slam::OptimizedCalibrationValidator::create(parameters);
    addKeyFrame(1);
    validator->collect(*map);  // time 0: 0 - (-1) passes the interval
    validator->collect(*map);  // same time: too soon
    // Too slow: the failed test still consumes the interval.
    parameters.slam.calibrationMinSpeed = 1.0;
    addKeyFrame(2);
    validator->collect(*map);
    parameters.slam.calibrationMinSpeed = 0.025;
    validator->collect(*map);  // same newest time again: too soon
    EXPECT_FALSE(validator->validate());
    EXPECT_EQ(written(),
              R"({"calibrationResult":{"error":"Not enough good data for calibration","status":"FAILED"}})");
}

TEST_F(CalibrationValidator, SuccessDocumentOfOneSnapshot) {
    auto validator = slam::OptimizedCalibrationValidator::create(parameters);
    keyFrames = 0;
    snapshot(*validator, 0);
    EXPECT_TRUE(validator->validate());
    // Five stereo observations count once per camera: 10 / 2 matches.
    EXPECT_EQ(written(),
              R"({"calibrationResult":{"mae":0.0,"rmse":0.0,"status":"SUCCESS","stereoMatches":5},)"
              R"("cameras":[{"imuToCamera":[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]],)"
              R"("model":"pinhole"},{"imuToCamera":[[1.0,0.0,0.0,-0.1],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],)"
              R"([0.0,0.0,0.0,1.0]]}],"name":"rig"})");

    // An output that cannot be written is a failure.
    parameters.slam.calibrationOutputPath = (directory.path() / "missing" / "calibration.json").string();
    EXPECT_FALSE(validator->validate());
}

TEST_F(CalibrationValidator, RingKeepsTheNewestSnapshots) {
    // Angles 0, 10, 0.5: with all three the first agrees best; a ring of two
    // overwrote it and ranks the second (the newest has nothing to compare with).
    for (const std::uint32_t capacity : {3u, 2u}) {
        SCOPED_TRACE(capacity);
        parameters.slam.calibrationMaxSamples = capacity;
        auto validator = slam::OptimizedCalibrationValidator::create(parameters);
        resetMap();
        for (double angle : {0.0, 10.0, 0.5}) snapshot(*validator, angle);
        EXPECT_TRUE(validator->validate());
        EXPECT_NEAR(writtenAngle(), capacity == 3 ? 0.0 : 10.0, 1e-9);
    }
}

TEST_F(CalibrationValidator, CombinationModes) {
    struct Case {
        int mode;
        double fraction;
        double angle;
        double mae;
    };
    // Scores: snapshot 0 (0 deg) 2.625, snapshot 1 (10 deg) 4.75, the last
    // unranked. The average weighs rotations by the squared stereo counts,
    // 5 and 10 per camera: 25 q(0) + 100 q(10 deg).
    const double average = 2 * std::atan2(100 * std::sin(5 * DEGREE), 25 + 100 * std::cos(5 * DEGREE)) / DEGREE;
    for (const Case &c : {Case{0, 0.5, 0.0, 2.625}, Case{1, 1.0, average, (2.625 + 4.75) / 2},
                          Case{0, 0.1, 0.0, 2.625}}) {
        SCOPED_TRACE(c.mode);
        parameters.slam.calibrationMapMode = c.mode;
        parameters.slam.calibrationSampleFraction = c.fraction;
        auto validator = slam::OptimizedCalibrationValidator::create(parameters);
        resetMap();
        for (double angle : {0.0, 10.0, 0.5}) snapshot(*validator, angle);
        ASSERT_TRUE(validator->validate());
        EXPECT_NEAR(writtenAngle(), c.angle, 1e-9);
        const nlohmann::json result = nlohmann::json::parse(written())["calibrationResult"];
        EXPECT_NEAR(result["mae"].get<double>(), c.mae, 1e-9);
        EXPECT_EQ(result["status"], "SUCCESS");
    }
}

TEST_F(CalibrationValidator, JointStereoAdjustment) {
    // Stereo observations only (2) and every key frame with its observations (3).
    for (const int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        parameters.slam.calibrationMapMode = mode;
        resetMap();
        auto validator = slam::OptimizedCalibrationValidator::create(parameters);
        // The snapshots believe 3 degrees; their stereo observations say 2.
        for (int i = 0; i < 3; ++i) snapshot(*validator, 3.0, 2.0);
        ASSERT_TRUE(validator->validate());
        EXPECT_EQ(nlohmann::json::parse(written())["calibrationResult"]["status"], "SUCCESS");
        EXPECT_NEAR(writtenAngle(), 2.0, 0.1);
    }

    // A problem the solver cannot solve (a NaN measurement): the failure document.
    resetMap();
    auto broken = slam::OptimizedCalibrationValidator::create(parameters);
    snapshot(*broken, 3.0, 2.0);
    map->observation(1, 100).measurements[1].x = NAN;
    for (int i = 0; i < 2; ++i) snapshot(*broken, 3.0, 2.0);
    EXPECT_FALSE(broken->validate());
    EXPECT_EQ(written(), R"({"calibrationResult":{"error":"Calibration optimization failed","status":"FAILED"}})");
}

} // namespace
