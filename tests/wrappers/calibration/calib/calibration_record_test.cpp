/*
 * Checks the calibration record as a value type: what a new record holds, whether a copy shares
 * anything with its source, and how the two bias blocks lay out and apply their parameters. A
 * builder returns the same filled record on each call, so a test can alter one instance, keep a
 * copy and compare both with a fresh third one. Most comparisons are exact, because the values are
 * stored and copied rather than recomputed. Small tolerances appear just where a result is
 * recalculated or a Jacobian is set against central differences.
 */
#include <gtest/gtest.h>

#include <memory>

#include "calib/calibration.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calib::Calibration;

TEST(CalibRecord, Defaults) {
    const Calibration calibration;
    EXPECT_TRUE(calibration.T_i_c.empty());
    // A tolerance of 0.0 leaves no room for rounding, so the default has to equal a default-built
    // transform exactly.
    EXPECT_TRUE(calibration.T_i_out.isApprox(calib::lie::SE3(), 0.0));
    EXPECT_TRUE(calibration.intrinsics.empty());
    EXPECT_TRUE(calibration.image_sizes.empty());
    EXPECT_TRUE(calibration.vignette.empty());
    EXPECT_EQ(calibration.camera_time_offset_ns, 0);
    EXPECT_TRUE(calibration.accel_bias_block.getParam().isZero());
    EXPECT_TRUE(calibration.gyro_bias_block.getParam().isZero());
    EXPECT_EQ(calibration.imu_rate, 200.0);
    // Exact comparison works here because Constant puts the very same literal in each component; a
    // default computed at run time could miss by its last bit.
    EXPECT_EQ(calibration.gyro_noise_std, Eigen::Vector3d::Constant(2.82e-4));
    EXPECT_EQ(calibration.accel_noise_std, Eigen::Vector3d::Constant(0.016));
    EXPECT_EQ(calibration.gyro_bias_std, Eigen::Vector3d::Constant(1e-4));
    EXPECT_EQ(calibration.accel_bias_std, Eigen::Vector3d::Constant(0.001));
}

// A two-camera record with every field away from its default.
Calibration filledRecord() {
    Calibration c;
    // The two poses differ in rotation and in the sign of x, so a copy that mixed up the cameras
    // would not compare equal.
    c.T_i_c.emplace_back(calib::lie::SO3::exp(Eigen::Vector3d(0.1, 0.2, -0.3)),
                         Eigen::Vector3d(0.05, 0, 0.01));
    c.T_i_c.emplace_back(calib::lie::SO3::exp(Eigen::Vector3d(-0.1, 0.0, 0.3)),
                         Eigen::Vector3d(-0.05, 0, 0.01));
    c.T_i_out = c.T_i_c[0];
    calib::PinholeRadtan8Camera radtan;
    radtan.initFromPinhole(Eigen::Vector4d(500, 500, 320, 240));
    // The limit must follow initFromPinhole, which resets it to 0; in the other order the 0.83
    // would be lost.
    radtan.setRpmax(0.83);
    c.intrinsics.emplace_back(radtan);
    c.intrinsics[0].optimized_param_count = 8;
    c.intrinsics.emplace_back();
    // A new element holds the first model, eucm, so the model is switched first. Switching zeroes
    // the parameters, which is why initFromPinhole comes second.
    c.intrinsics[1].fromName("kb18");
    c.intrinsics[1].initFromPinhole(Eigen::Vector4d(380, 380, 320, 240));
    c.image_sizes = {Eigen::Vector2i(640, 480), Eigen::Vector2i(1280, 720)};
    // The first value is the knot spacing in nanoseconds, 50 s. It is beyond the 32-bit range, so
    // narrowing it anywhere on the way would change it.
    c.vignette.push_back({50'000'000'000, 0, {1.0, 0.98, 0.9}});
    c.camera_time_offset_ns = -1234;
    // Nine values from 0.1 to 0.9 and, below, twelve from -0.6 to 0.5 both advance in steps of
    // 0.1, so each slot gets its own value and a swapped pair shows up.
    c.accel_bias_block.setParam(Eigen::Matrix<double, 9, 1>::LinSpaced(0.1, 0.9));
    c.gyro_bias_block.setParam(Eigen::Matrix<double, 12, 1>::LinSpaced(-0.6, 0.5));
    c.imu_rate = 400.0;
    c.gyro_noise_std.setConstant(1e-3);
    return c;
}

// Compares model type, parameters and optimised count camera by camera. The radius limit is not
// part of getParam, so callers check it separately. A failed size check leaves this helper at
// once, which keeps the loop from indexing past the shorter list.
void expectSameCameras(const Calibration &a, const Calibration &b) {
    ASSERT_EQ(a.intrinsics.size(), b.intrinsics.size());
    for (std::size_t i = 0; i < a.intrinsics.size(); ++i) {
        EXPECT_EQ(a.intrinsics[i].index(), b.intrinsics[i].index());
        EXPECT_EQ(a.intrinsics[i].getParam(), b.intrinsics[i].getParam());
        EXPECT_EQ(a.intrinsics[i].optimized_param_count, b.intrinsics[i].optimized_param_count);
    }
}

TEST(CalibRecord, CopyIsDeepAndKeepsTheRadiusLimit) {
    auto original = std::make_shared<Calibration>(filledRecord());
    // Dereferencing copies the record itself; copying the pointer would leave both names on one
    // object and make the later checks meaningless.
    const auto copy = std::make_shared<Calibration>(*original);
    const Calibration reference = filledRecord();

    // Change everything in the original; the copy keeps its values.
    original->T_i_c[1].translation().x() = 9.0;
    // The increment length must match the model: 12 is 4 pinhole values plus 8 distortion
    // coefficients, and 22 below is 4 plus 18. For the first camera this step also recomputes the
    // radius limit, so finding 0.83 again later proves that the limit travels with the record.
    original->intrinsics[0].addIncrement(Eigen::VectorXd::Constant(12, 0.01));
    original->intrinsics[1].addIncrement(Eigen::VectorXd::Constant(22, 0.01));
    original->image_sizes[0].x() = 1;
    original->vignette[0].knots[1] = 0.0;
    original->accel_bias_block.addIncrement(Eigen::Matrix<double, 9, 1>::Ones());
    original->gyro_bias_block.addIncrement(Eigen::Matrix<double, 12, 1>::Ones());

    expectSameCameras(*copy, reference);
    const auto &radtan = std::get<calib::PinholeRadtan8Camera>(copy->intrinsics[0].model);
    EXPECT_EQ(radtan.rpmax(), 0.83);
    EXPECT_TRUE(copy->T_i_c[1].isApprox(reference.T_i_c[1], 0.0));
    EXPECT_EQ(copy->image_sizes, reference.image_sizes);
    EXPECT_EQ(copy->vignette[0].knots, reference.vignette[0].knots);
    EXPECT_EQ(copy->vignette[0].spacing_ns, 50'000'000'000);
    EXPECT_EQ(copy->accel_bias_block.getParam(), reference.accel_bias_block.getParam());
    EXPECT_EQ(copy->gyro_bias_block.getParam(), reference.gyro_bias_block.getParam());
    EXPECT_EQ(copy->camera_time_offset_ns, -1234);
    EXPECT_EQ(copy->imu_rate, 400.0);

    // Assigning the copy back restores the original exactly (a rejected step).
    *original = *copy;
    expectSameCameras(*original, reference);
    EXPECT_EQ(std::get<calib::PinholeRadtan8Camera>(original->intrinsics[0].model).rpmax(), 0.83);
    EXPECT_EQ(original->T_i_c[1].translation(), reference.T_i_c[1].translation());
    EXPECT_EQ(original->vignette[0].knots, reference.vignette[0].knots);
}

TEST(CalibRecord, ZeroBiasBlocksLeaveSamplesUnchanged) {
    const calib::CalibAccelBias accel;
    const calib::CalibGyroBias gyro;
    const Eigen::Vector3d sample(0.3, -9.7, 1.2);
    // With all parameters zero the correction is (I + 0) * sample - 0, which involves no rounding,
    // so exact equality is the right check.
    EXPECT_EQ(accel.getCalibrated(sample), sample);
    EXPECT_EQ(gyro.getCalibrated(sample), sample);
    Eigen::Vector3d bias;
    Eigen::Matrix3d scale;
    accel.getBiasAndScale(bias, scale);
    EXPECT_TRUE(bias.isZero());
    EXPECT_TRUE(scale.isZero());
}

TEST(CalibRecord, BiasBlockLayouts) {
    calib::CalibAccelBias accel;
    // The first three values are the bias and the other six the scale. Traced through, 1, 2, 3
    // fill the first column, 4, 5 the second from the diagonal down, and 6 the last diagonal
    // entry.
    accel.setParam((Eigen::Matrix<double, 9, 1>() << 0.1, 0.2, 0.3, 1, 2, 3, 4, 5, 6).finished());
    Eigen::Vector3d bias;
    Eigen::Matrix3d scale;
    accel.getBiasAndScale(bias, scale);
    EXPECT_EQ(bias, Eigen::Vector3d(0.1, 0.2, 0.3));
    // Lower triangle in column order, nothing above the diagonal.
    EXPECT_EQ(scale, (Eigen::Matrix3d() << 1, 0, 0, 2, 4, 0, 3, 5, 6).finished());

    calib::CalibGyroBias gyro;
    Eigen::Matrix<double, 12, 1> values;
    values << -0.1, 0.0, 0.1, 1, 2, 3, 4, 5, 6, 7, 8, 9;
    gyro.setParam(values);
    gyro.getBiasAndScale(bias, scale);
    EXPECT_EQ(bias, Eigen::Vector3d(-0.1, 0.0, 0.1));
    // The nine scale values fill a full matrix column by column, while the literal here is written
    // row by row, so 1, 2, 3 appear as the first entries of the three rows.
    EXPECT_EQ(scale, (Eigen::Matrix3d() << 1, 4, 7, 2, 5, 8, 3, 6, 9).finished());

    const Eigen::Vector3d sample(0.5, -1.0, 2.0);
    // The scale is added to the identity and the bias subtracted afterwards, unscaled. The first
    // component is 2 * 0.5 + 4 * -1 + 7 * 2 = 11, minus -0.1, which gives 11.1.
    EXPECT_LT((gyro.getCalibrated(sample) -
               ((Eigen::Matrix3d::Identity() + scale) * sample - bias))
                  .norm(),
              1e-15);
    gyro.addIncrement(Eigen::Matrix<double, 12, 1>::Constant(0.5));
    EXPECT_EQ(gyro.getParam(), (values.array() + 0.5).matrix());
}

TEST(CalibRecord, BiasBlockJacobiansMatchCentralDifferences) {
    const Eigen::Vector3d sample(0.4, -9.6, 1.1);
    calib::CalibAccelBias accel;
    accel.setParam(Eigen::Matrix<double, 9, 1>::LinSpaced(-0.2, 0.3));
    // Each call builds its own block from the varied values, so the block under test stays as it
    // was set. For a fixed sample the result is linear in the parameters, so central differences
    // add rounding error but no truncation error.
    const auto accelCalibrated = [&](const Eigen::VectorXd &values) -> Eigen::VectorXd {
        calib::CalibAccelBias varied;
        varied.setParam(values);
        return varied.getCalibrated(sample);
    };
    EXPECT_JACOBIAN_NEAR(accel.calibratedJacobian(sample),
                         test::numericalJacobian(accelCalibrated, accel.getParam()),
                         test::tolerance::JACOBIAN_DOUBLE);

    calib::CalibGyroBias gyro;
    gyro.setParam(Eigen::Matrix<double, 12, 1>::LinSpaced(-0.2, 0.3));
    const auto gyroCalibrated = [&](const Eigen::VectorXd &values) -> Eigen::VectorXd {
        calib::CalibGyroBias varied;
        varied.setParam(values);
        return varied.getCalibrated(sample);
    };
    // As for the accelerometer, the derivative is by the block's parameters and not by the sample,
    // which makes it 3 x 12 here.
    EXPECT_JACOBIAN_NEAR(gyro.calibratedJacobian(sample),
                         test::numericalJacobian(gyroCalibrated, gyro.getParam()),
                         test::tolerance::JACOBIAN_DOUBLE);
}

} // namespace
