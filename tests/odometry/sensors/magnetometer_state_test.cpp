/*
 * Checks how a magnetometer sample becomes an output: which declination it gets, how its field is
 * turned into the IMU frame, when the zero-declination warning is printed, and which directions go
 * to the debug publisher. Most tests build a state from parameters, pass it hand-made samples and
 * inspect the returned output or the captured stderr. The state remembers whether it has warned,
 * so the order of samples matters in the warning test. The debug test skips the state and fills an
 * output by hand, with a recording publisher collecting the results.
 */
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/sensors/synced_sample.hpp"

namespace {

using odometry::MagnetometerSample;
using odometry::MagnetometerState;

// Compared with the whole captured stderr, so wording, spacing and the final newline must match
// exactly, and a second copy of the warning fails the test.
const std::string ZERO_DECLINATION_WARNING =
    "Tervalo WARN: Assuming zero declination with magnetometer sample(s). For better accuracy, "
    "use addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.\n";

// A zero `worldField` stands for "none known", which makes the configured declination apply.
MagnetometerSample reading(double time, const Eigen::Vector3d &field,
                           const Eigen::Vector3d &worldField = Eigen::Vector3d::Zero()) {
    MagnetometerSample sample;
    sample.time = time;
    sample.field = field;
    sample.worldField = worldField;
    return sample;
}

TEST(MagnetometerState, DeclinationFromWorldFieldOrSetting) {
    struct Case {
        Eigen::Vector3d worldField;
        double configured;
        double expected;
    };
    // Declination is the angle from north (y) towards east (x): (1, 1, 0) gives 45 degrees and
    // (-1, 0, 0) gives -90.
    const std::vector<Case> cases = {
        {{0.0, 1.0, 0.0}, 12.0, 0.0},   // field towards north: the setting is not used
        {{1.0, 1.0, 0.0}, 0.0, 45.0},
        {{1.0, 0.0, -3.0}, 0.0, 90.0},  // the vertical part does not matter
        {{-1.0, 0.0, 0.0}, 0.0, -90.0},
        {{0.0, 0.0, 0.0}, 12.0, 12.0},  // no world field: the setting
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.magneticDeclinationDegrees = c.configured;
        auto state = MagnetometerState::create(parameters);
        // Keeps any zero-declination warning out of the test log; the text is not checked here.
        testing::internal::CaptureStderr();
        const MagnetometerState::Output out =
            state->process(reading(3.5, Eigen::Vector3d(0.2, 0.3, 0.4), c.worldField));
        testing::internal::GetCapturedStderr();
        EXPECT_NEAR(out.declinationDegrees, c.expected, 1e-12) << c.worldField.transpose();
        EXPECT_EQ(out.time, 3.5);
        EXPECT_EQ(out.worldField, c.worldField);
    }
}

TEST(MagnetometerState, FieldTurnedIntoImuFrame) {
    odometry::Parameters parameters;
    // A nonzero setting, so these samples without a world field print no warning.
    parameters.odometry.magneticDeclinationDegrees = 5.0;
    const Eigen::Vector3d field(0.3, -0.1, 0.45);
    EXPECT_EQ(MagnetometerState::create(parameters)->process(reading(0.0, field)).field, field);

    // The calibration maps IMU vectors into the magnetometer frame.
    const Eigen::Matrix3d imuToMagnetometer =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
    parameters.imuToMagnetometer = imuToMagnetometer;
    const Eigen::Vector3d inImu(0.1, 0.5, -0.2);
    auto state = MagnetometerState::create(parameters);
    // The input is already rotated into the magnetometer frame, so getting `inImu` back requires
    // the inverse rotation.
    const Eigen::Vector3d out = state->process(reading(0.0, imuToMagnetometer * inImu)).field;
    EXPECT_LT((out - inImu).norm(), 1e-14);
}

TEST(MagnetometerState, ZeroDeclinationWarnsOncePerState) {
    const odometry::Parameters parameters;  // declination 0
    auto state = MagnetometerState::create(parameters);
    testing::internal::CaptureStderr();
    state->process(reading(0.0, Eigen::Vector3d::UnitX()));
    state->process(reading(0.1, Eigen::Vector3d::UnitX()));
    // A world field pointing due north also gives declination 0, yet this third sample must stay
    // silent too.
    state->process(reading(0.2, Eigen::Vector3d::UnitX(), Eigen::Vector3d(0.0, 1.0, 0.0)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ZERO_DECLINATION_WARNING);

    // A known declination does not warn; a new state warns again.
    testing::internal::CaptureStderr();
    // This state has already warned, so its silence proves little; the fresh state below could
    // still warn and must not.
    state->process(reading(0.3, Eigen::Vector3d::UnitX(), Eigen::Vector3d(1.0, 1.0, 0.0)));
    MagnetometerState::create(parameters)->process(
        reading(0.4, Eigen::Vector3d::UnitX(), Eigen::Vector3d(1.0, 1.0, 0.0)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    MagnetometerState::create(parameters)->process(reading(0.5, Eigen::Vector3d::UnitX()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ZERO_DECLINATION_WARNING);
}

// Each call appends to all three lists, so one index refers to the same call in each.
class DirectionRecorder : public odometry::DebugPublisher {
public:
    void publishMagnetometer(double t, const Eigen::Vector3f &m,
                             const Eigen::Vector3f &r) override {
        times.push_back(t);
        measured.push_back(m);
        reference.push_back(r);
    }
    std::vector<double> times;
    std::vector<Eigen::Vector3f> measured;
    std::vector<Eigen::Vector3f> reference;
};

TEST(MagnetometerState, DebugDirectionsInWorldFrame) {
    odometry::Parameters parameters;
    parameters.odometry.magneticDeclinationDegrees = 30.0;
    // R(q) maps world vectors into the IMU frame: a quarter turn about z.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()));
    // Stored w first, unlike Eigen's own coefficient order of x, y, z, w.
    const Eigen::Vector4d orientation(q.w(), q.x(), q.y(), q.z());
    const Eigen::Vector3d bias(0.1, 0.0, 0.0);
    const Eigen::Vector3d worldDirection = Eigen::Vector3d(0.0, 2.0, -1.0).normalized();

    MagnetometerState::Output out;
    out.time = 4.25;
    // Recovering `worldDirection` takes three steps: subtract the bias, rotate back, normalise
    // away the factor 3. Here the field is about (-2.58, 0, -1.34).
    out.field = 3.0 * (q.toRotationMatrix() * worldDirection) + bias;

    DirectionRecorder recorder;
    odometry::publishMagnetometerDebug(parameters, out, bias, orientation, &recorder);
    out.worldField = Eigen::Vector3d(0.0, 20.0, -40.0);
    odometry::publishMagnetometerDebug(parameters, out, bias, orientation, &recorder);
    // A null publisher must be accepted; the count of two below confirms nothing more was
    // recorded.
    odometry::publishMagnetometerDebug(parameters, out, bias, orientation, nullptr);

    ASSERT_EQ(recorder.times.size(), 2u);
    EXPECT_EQ(recorder.times[0], 4.25);
    for (const Eigen::Vector3f &m : recorder.measured) {
        EXPECT_LT((m.cast<double>() - worldDirection).norm(), 1e-6);
    }
    // North turned 30 degrees towards east, then the normalised world field.
    const double yaw = M_PI / 2.0 - M_PI / 6.0;
    // 90 - 30 = 60 degrees from east, so about (0.5, 0.866, 0): a horizontal reference.
    EXPECT_LT((recorder.reference[0].cast<double>() -
               Eigen::Vector3d(std::cos(yaw), std::sin(yaw), 0.0)).norm(), 1e-6);
    // With a world field the 30 degree setting is ignored and the vertical part stays: about (0,
    // 0.447, -0.894).
    EXPECT_LT((recorder.reference[1].cast<double>() - out.worldField.normalized()).norm(), 1e-6);
}

} // namespace
