/*
 * Checks the one-line state summary, the semi-definiteness test and the matrix that describes a
 * trail shift. The summary tests compare whole strings, so spacing, digits and block order are all
 * part of what is fixed. States are set up through the filter's own setters, mostly by reading the
 * covariance, changing one entry and putting it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "tests/odometry/ekf/ekf_test_filters.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using odometry::EKF;

// The bracket after a block holds one deviation for the whole block. BMA is missing because the
// default settings leave it out.
const std::string NEW_FILTER_SUMMARY =
    "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
    " BGA 0 0 0  [0.05], BAA 0 0 0  [5], BAT 1 1 1  [0.005], SFT 0  [0.005], t 0.000";

TEST(EkfSummary, NewFilterAndStationarySuffix) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    EXPECT_EQ(ekf->getStateSummary(), NEW_FILTER_SUMMARY);
    ekf->setStationary(true);
    EXPECT_EQ(ekf->getStateSummary(), NEW_FILTER_SUMMARY + " [stat.]");
}

TEST(EkfSummary, ValuesTimeAndOptionalBlocks) {
    odometry::Parameters parameters;
    parameters.odometry.initialBatVariance = 0.0;
    parameters.odometry.estimateTimeShift = false;
    parameters.odometry.initialBmaVariance = 0.2;
    parameters.odometry.initialBma = {0.5, -1.25, 2.0};
    parameters.odometry.initialPosition = {1.23456, -20.5, 300.25};
    const auto ekf = EKF::create(parameters);
    const Eigen::MatrixXd prior = ekf->getCovariance();
    // The shown time counts from this first time: 101.5 - 100 gives t 1.500.
    ekf->setTime(100.0);
    // Level and at rest: the state stays; the prior covariance is put back.
    ekf->predict(101.5, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, parameters.odometry.gravity));
    ekf->setCovariance(prior);
    // Three significant digits for the values, two for the deviations, the
    // filter time since the first sample in fixed notation.
    EXPECT_EQ(ekf->getStateSummary(),
              "POS 1.23 -20.5 300  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
              " BGA 0 0 0  [0.05], BAA 0 0 0  [5], BMA 0.5 -1.25 2  [1e+02], t 1.500");

    // A negative variance is flagged; the deviation shown is that of the
    // largest variance of the block.
    Eigen::MatrixXd P = ekf->getCovariance();
    // Only the y variance turns negative; x and z keep theirs, so the block still shows 0.005
    // beside the flag.
    P(1, 1) = -1.0;
    ekf->setCovariance(P);
    const std::string summary = ekf->getStateSummary();
    EXPECT_EQ(summary.substr(0, 60), "POS 1.23 -20.5 300  [NEGATIVE VARIANCE]  [0.005], VEL 0 0 0 ");
}

TEST(EkfSummary, PositiveSemiDefiniteCheck) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
    const auto moving = test::movingFilter(parameters);
    EXPECT_TRUE(moving->isPositiveSemiDefinite());

    Eigen::MatrixXd P = ekf->getCovariance();
    // Entry 3 is the x velocity. Even this tiny negative variance must fail, while an exact zero
    // below must pass.
    P(3, 3) = -1e-300;  // no tolerance
    ekf->setCovariance(P);
    EXPECT_FALSE(ekf->isPositiveSemiDefinite());
    P(3, 3) = 0.0;
    ekf->setCovariance(P);
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
}

TEST(EkfSummary, LastTrailShiftMatrix) {
    const odometry::Parameters parameters;
    const auto ekf = test::movingFilter(parameters, 40, 4);
    // Taken before the append, because it must map the state as it is now to the state after
    // dropping the oldest slot.
    const Eigen::MatrixXd shift = ekf->getLastTrailShiftMatrix();
    ASSERT_EQ(shift.rows(), ekf->getStateSize());
    ASSERT_EQ(shift.cols(), ekf->getStateSize());
    const Eigen::VectorXd x = ekf->getState();
    ekf->augmentTrail(-1);
    EXPECT_EQ((shift * x).eval(), ekf->getState());

    odometry::Parameters noTrail;
    noTrail.odometry.cameraTrailLength = 0;
    const auto bare = EKF::create(noTrail);
    const std::string text = test::exceptionText<std::runtime_error>([&] { bare->getLastTrailShiftMatrix(); });
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Tervalo error: x:", 0), 0u) << text;
}

} // namespace
