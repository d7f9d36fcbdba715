/*
 * Exercises the pose trail and the operations that rewrite parts of the state and covariance. An
 * append copies the current position and orientation into slot 0 and shifts the slots before the
 * dropped one back by one; trail times must move in step. The tests take copies of state and
 * covariance, run one operation and compare entry by entry, mostly for exact equality, since a
 * move must not alter a number. Appending needs a filter time, so setTime or predict comes first.
 * Calls that are refused must leave the filter as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "tests/odometry/ekf/ekf_test_filters.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using odometry::EKF;

// A state whose every entry is distinct, so that moved entries are told apart.
Eigen::VectorXd distinctState(int n) {
    Eigen::VectorXd x(n);
    for (int i = 0; i < n; ++i) x(i) = 1.0 + 0.01 * i;
    return x;
}

// Expected source index of each entry after appending the current pose and
// dropping slot `drop`: the inverse of the trail shift.
std::vector<int> appendSources(const odometry::EkfStateLayout &layout, int n, int drop) {
    std::vector<int> source(n);
    // Starting from the identity leaves the inertial entries, the slots behind the dropped one and
    // the points where they are.
    for (int k = 0; k < n; ++k) source[k] = k;
    const int c = layout.cam;
    // A slot holds 3 position entries followed by 4 orientation entries, which is why 7 is the
    // stride throughout.
    for (int d = 0; d < 3; ++d) source[c + d] = layout.pos + d;
    for (int d = 0; d < 4; ++d) source[c + 3 + d] = layout.ori + d;
    // With c = 20 and drop = 2, entries 34 to 40 come from 27 to 33, and 27 to 33 from 20 to 26.
    // The old slot 2 is nobody's source, so it disappears. With drop = 0 the loop does not run and
    // only slot 0 is replaced.
    for (int slot = 1; slot <= drop; ++slot) {
        for (int d = 0; d < 7; ++d) source[c + 7 * slot + d] = c + 7 * (slot - 1) + d;
    }
    return source;
}

TEST(EkfTrail, TrailTimesOverTwentyOneAugmentations) {
    // The filter keeps a pointer to its settings, so this record is declared before the filter and
    // outlives it.
    const odometry::Parameters parameters;  // 20 trail slots
    const auto ekf = EKF::create(parameters);
    ASSERT_EQ(ekf->getCamPoseCount(), 20);
    std::vector<double> times;
    for (int k = 1; k <= 21; ++k) {
        ekf->predict(0.1 * k, Eigen::Vector3d(0.1, 0.0, 0.2), Eigen::Vector3d(0.2, 0.0, 9.8));
        double t = 0.0;
        ASSERT_TRUE(ekf->getTime(t));
        ekf->augmentTrail(-1);
        times.insert(times.begin(), t);
        if (times.size() > 20) times.pop_back();
        // The count is one more than the number of poses held: 2 after the first append, 21 after
        // the 20th, and still 21 after the 21st.
        EXPECT_EQ(ekf->getTrailTimeCount(), std::min(k, 20) + 1);
        EXPECT_EQ(ekf->getTrailPosition(0), ekf->getPosition());
        EXPECT_EQ(ekf->getTrailOrientation(0), ekf->getOrientation());
    }
    // Newest first; the time of the first append fell out with the 21st.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ekf->getTrailTime(i), times[i]) << i;
    // Slot 19 now holds the second append, made at 0.1 * 2. Index 20 throws although the count is
    // 21, so the count is not a bound for this getter.
    EXPECT_DOUBLE_EQ(ekf->getTrailTime(19), 0.2);
    EXPECT_THROW(ekf->getTrailTime(20), std::out_of_range);
}

TEST(EkfTrail, AugmentMovesTheSlotsBeforeTheDroppedOne) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 1;
    const auto &o = parameters.odometry;
    const double s2 = o.ekfBaseStd * o.ekfBaseStd;
    // -1 stands for the oldest slot and must act like 19; 0 replaces the newest slot without a
    // shift, and 2 stops the shift partway.
    for (const int dropIndex : {-1, 0, 2, 19}) {
        SCOPED_TRACE(dropIndex);
        const auto ekf = EKF::create(parameters);
        const int n = ekf->getStateSize();
        const odometry::EkfStateLayout &layout = ekf->getStateLayout();
        ekf->setState(distinctState(n));
        ekf->setCovariance(test::correlatedCovariance(n));
        for (int k = 0; k < 20; ++k) {
            ekf->setTime(10.0 + k);
            // Append k drops the first slot not yet filled, so no earlier time is lost: the times
            // end up as 29 in slot 0 down to 10 in slot 19.
            ekf->augmentTrail(k);  // fills the times without moving other slots
        }
        // The appends left the same pose in all the slots, which would hide a wrong move, so the
        // state is made distinct again. It is read back afterwards to compare with what the filter
        // really holds.
        ekf->setState(distinctState(n));
        const Eigen::VectorXd x = ekf->getState();
        const Eigen::MatrixXd P = ekf->getCovariance();
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) times.push_back(ekf->getTrailTime(i));
        ekf->setTime(50.0);

        ekf->augmentTrail(dropIndex);
        const int drop = dropIndex == -1 ? 19 : dropIndex;
        const std::vector<int> source = appendSources(layout, n, drop);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(ekf->getState()(i), x(source[i])) << i;
            for (int j = 0; j < n; ++j) {
                // The new slot is an exact copy of the current pose, so its rows would repeat the
                // pose's rows and make the covariance singular. A tiny variance on its 7 diagonal
                // entries, and nowhere else, prevents that.
                const bool newSlot = i == j && i >= layout.cam && i < layout.cam + 7;
                ASSERT_EQ(ekf->getCovariance()(i, j), P(source[i], source[j]) + (newSlot ? 1e-12 * s2 : 0.0))
                    << i << ", " << j;
            }
        }
        times.erase(times.begin() + drop);
        times.insert(times.begin(), 50.0);
        ASSERT_EQ(ekf->getTrailTimeCount(), 21);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(ekf->getTrailTime(i), times[i]) << i;
    }
}

// The trail moves were products with the shift matrices, which add each
// moved entry to a zero: a -0 came out as +0, and runs keep those bits.
TEST(EkfTrail, MovedNegativeZerosComeOutPositive) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 1;
    const auto ekf = EKF::create(parameters);
    const int n = ekf->getStateSize();
    Eigen::VectorXd x = distinctState(n);
    x(1) = -0.0;
    Eigen::MatrixXd P = test::correlatedCovariance(n);
    // Both mirrored entries are set so that the covariance stays symmetric.
    P(1, 2) = P(2, 1) = -0.0;
    ekf->setState(x);
    ekf->setCovariance(P);
    ekf->setTime(1.0);
    ekf->augmentTrail(0);  // the inertial entries stay in place, through the shift
    EXPECT_EQ(ekf->getState()(1), 0.0);
    // -0.0 == 0.0 holds, so the equality above cannot tell the two apart; the sign bit can.
    EXPECT_FALSE(std::signbit(ekf->getState()(1)));
    EXPECT_EQ(ekf->getCovariance()(1, 2), 0.0);
    EXPECT_FALSE(std::signbit(ekf->getCovariance()(1, 2)));
    EXPECT_FALSE(std::signbit(ekf->getCovariance()(2, 1)));
}

TEST(EkfTrail, DropNewestThenAugmentRestoresTheTrail) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 1;
    const auto ekf = test::movingFilter(parameters, 100, 4);  // 25 appends: a full trail
    const int n = ekf->getStateSize();
    const int c = ekf->getStateLayout().cam;
    const int points = n - 3;
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();
    const double secondTime = ekf->getTrailTime(1);

    // Dropping the newest pose is the append run the other way: slot i takes over slot i + 1 and
    // the last slot is emptied. x and P are copies from before the drop.
    ekf->dropNewestTrailPose();
    const Eigen::VectorXd &y = ekf->getState();
    const Eigen::MatrixXd &Q = ekf->getCovariance();
    EXPECT_EQ(y.head(c), x.head(c));
    EXPECT_EQ(y.segment(c, 7 * 19), x.segment(c + 7, 7 * 19));
    // The freed slot 19 covers entries 153 to 159. A tolerance of 0.0 demands exact zeros, here
    // and for its rows and columns of the covariance.
    EXPECT_TRUE(y.segment<7>(c + 7 * 19).isZero(0.0));
    EXPECT_EQ(y.tail<3>(), x.tail<3>());
    EXPECT_EQ(Q.block(c, c, 7 * 19, 7 * 19), P.block(c + 7, c + 7, 7 * 19, 7 * 19));
    EXPECT_EQ(Q.block(0, c, c, 7 * 19), P.block(0, c + 7, c, 7 * 19));
    EXPECT_EQ(Q.block(points, points, 3, 3), P.block(points, points, 3, 3));
    EXPECT_TRUE(Q.middleRows<7>(c + 7 * 19).isZero(0.0));
    EXPECT_TRUE(Q.middleCols<7>(c + 7 * 19).isZero(0.0));
    EXPECT_EQ(ekf->getTrailTimeCount(), 20);
    EXPECT_EQ(ekf->getTrailTime(0), secondTime);

    // The slot pushed out here is the emptied one, so no pose is lost, and the old slot 1 returns
    // to slot 1 behind a fresh copy of the current pose.
    ekf->augmentTrail(-1);
    EXPECT_EQ(ekf->getTrailTimeCount(), 21);
    EXPECT_EQ(ekf->getTrailPosition(0), ekf->getPosition());
    EXPECT_EQ(ekf->getTrailOrientation(0), ekf->getOrientation());
    EXPECT_EQ(ekf->getTrailPosition(1), x.segment<3>(c + 7));
}

TEST(EkfTrail, AugmentOutOfRangeOrWithoutTimeChangesNothing) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();

    // No time yet.
    const std::string text = test::exceptionText<std::runtime_error>([&] { ekf->augmentTrail(-1); });
    EXPECT_EQ(text.rfind("Tervalo error: x:", 0), 0u) << text;
    EXPECT_EQ(ekf->getState(), x);
    EXPECT_EQ(ekf->getCovariance(), P);
    // A count of 1 is an empty trail, so the failed append recorded no time.
    EXPECT_EQ(ekf->getTrailTimeCount(), 1);

    ekf->setTime(1.0);
    // 20 is the first index past the last slot, and -2 shows that -1 is the only negative value
    // with a meaning.
    for (const int dropIndex : {20, 21, -2, 1000}) {
        EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { ekf->augmentTrail(dropIndex); }),
                  "invalid vector subscript")
            << dropIndex;
        EXPECT_EQ(ekf->getState(), x);
        EXPECT_EQ(ekf->getCovariance(), P);
        EXPECT_EQ(ekf->getTrailTimeCount(), 1);
    }

    // Without a trail every index is out of range.
    odometry::Parameters noTrail;
    noTrail.odometry.cameraTrailLength = 0;
    const auto bare = EKF::create(noTrail);
    // The time is set so that the missing slot, not a missing time, causes the exception.
    bare->setTime(1.0);
    EXPECT_THROW(bare->augmentTrail(-1), std::out_of_range);
}

TEST(EkfTrail, ConditionOnLastPoseNeedsAFullTrail) {
    const odometry::Parameters parameters;
    // Appends happen at samples 4, 8, up to 40, which makes 10 poses and a count of 11, short of
    // the 21 of a full trail.
    const auto ekf = test::movingFilter(parameters, 40, 4);  // 10 of 20 slots
    ASSERT_EQ(ekf->getTrailTimeCount(), 11);
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();
    testing::internal::CaptureStderr();
    ekf->conditionOnLastPose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    EXPECT_EQ(ekf->getState(), x);
    EXPECT_EQ(ekf->getCovariance(), P);
    EXPECT_EQ(ekf->getTrailTimeCount(), 11);
}

// Conditioning on the oldest pose: every other entry, the point slots
// included, gets the Schur complement; the pose is released with a wide prior
// and no correlations, and P stays positive semi-definite.
TEST(EkfTrail, ConditionOnLastPoseReleasesTheOldestPose) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 2;
    const auto &o = parameters.odometry;
    const auto ekf = test::movingFilter(parameters, 100, 4);
    ASSERT_EQ(ekf->getTrailTimeCount(), 21);
    const int n = ekf->getStateSize();
    // The synthetic covariance ties all entries to the oldest pose, so conditioning has an effect
    // everywhere. Its added identity keeps the pose block invertible for the check below.
    ekf->setCovariance(test::correlatedCovariance(n));
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();
    const double newestTime = ekf->getTrailTime(0);

    ekf->conditionOnLastPose();
    EXPECT_EQ(ekf->getTrailTimeCount(), 20);
    EXPECT_EQ(ekf->getTrailTime(0), newestTime);
    EXPECT_EQ(ekf->getState(), x);

    // Two points take the last 6 entries, so the oldest pose starts at 166 - 6 - 7 = 153. The
    // remaining 159 indices lie on both sides of it, hence the index list.
    const int b = n - 6 - 7;
    std::vector<int> rest;
    for (int i = 0; i < n; ++i) {
        if (i < b || i >= b + 7) rest.push_back(i);
    }
    const int m = static_cast<int>(rest.size());
    Eigen::MatrixXd restRest(m, m), restPose(m, 7);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) restRest(i, j) = P(rest[i], rest[j]);
        for (int j = 0; j < 7; ++j) restPose(i, j) = P(rest[i], b + j);
    }
    const Eigen::MatrixXd poseBlock = P.block<7, 7>(b, b);
    const Eigen::MatrixXd expected = restRest - restPose * poseBlock.inverse() * restPose.transpose();
    const Eigen::MatrixXd &Q = ekf->getCovariance();
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) {
            // The filter may round differently from the explicit inverse used here, so the bound
            // is relative to the largest entry of P.
            ASSERT_NEAR(Q(rest[i], rest[j]), expected(i, j), 1e-9 * P.cwiseAbs().maxCoeff());
        }
    }
    Eigen::MatrixXd released = Q.middleRows<7>(b);
    const double releasedVariance =
        o.ekfBaseStd * o.ekfBaseStd * o.conditioningStdScale * o.conditioningStdScale;
    EXPECT_EQ(released.block(0, b, 7, 7), (releasedVariance * Eigen::MatrixXd::Identity(7, 7)).eval());
    // Once the pose's own block has been checked it is cleared, so whatever is left in these rows
    // would be a correlation that survived.
    released.block(0, b, 7, 7).setZero();
    EXPECT_TRUE(released.isZero(0.0));
    EXPECT_EQ(Q.middleCols<7>(b).transpose(), Q.middleRows<7>(b));
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
}

TEST(EkfTrail, ResetPointAndClearBiasCovariance) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 2;
    const auto &o = parameters.odometry;
    const double s2 = o.ekfBaseStd * o.ekfBaseStd;
    const auto ekf = EKF::create(parameters);
    const int n = ekf->getStateSize();
    ekf->setCovariance(test::correlatedCovariance(n));
    const Eigen::MatrixXd P = ekf->getCovariance();

    const Eigen::Vector3d position(1.0, -2.0, 3.5);
    ekf->resetPoint(1, position);
    // The points begin at 160, so point 1 starts at 163, which is n - 3.
    const int c = ekf->getPointIndex(1);
    EXPECT_EQ(c, n - 3);
    EXPECT_EQ(ekf->getPoint(1), position);
    Eigen::MatrixXd expected = P;
    expected.middleRows<3>(c).setZero();
    expected.middleCols<3>(c).setZero();
    // The fresh variance is a deviation of 100 in units of ekfBaseStd, with no correlation to
    // anything else.
    expected.block<3, 3>(c, c) = s2 * 100.0 * 100.0 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(ekf->getCovariance(), expected);
    for (const int bad : {-1, 2}) {
        EXPECT_THROW(ekf->resetPoint(bad, position), std::out_of_range) << bad;
    }
    EXPECT_EQ(ekf->getCovariance(), expected);

    ekf->clearBiasCovariance();
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    // BMA is not listed because the default layout has no such block; its start of -1 must not be
    // used as an index.
    for (const int start : {layout.bga, layout.baa, layout.bat}) {
        expected.middleRows<3>(start).setZero();
        expected.middleCols<3>(start).setZero();
    }
    EXPECT_EQ(ekf->getCovariance(), expected);
    EXPECT_NE(ekf->getCovariance()(layout.sft, layout.sft), 0.0);
}

// Loosening the time shift touches its variance alone, only ever upwards,
// and keeps the covariance a covariance; a filter without the block ignores it.
TEST(EkfTrail, LoosenTimeShiftRaisesOnlyItsVariance) {
    odometry::Parameters parameters;
    const double s2 = parameters.odometry.ekfBaseStd * parameters.odometry.ekfBaseStd;
    const auto ekf = test::movingFilter(parameters, 40, 4);
    const int n = ekf->getStateSize();
    ekf->setCovariance(test::correlatedCovariance(n));
    const Eigen::MatrixXd P = ekf->getCovariance();
    const int sft = ekf->getStateLayout().sft;
    ASSERT_GE(sft, 0);
    // The variance has to begin below the target, or the call would rightly do nothing and the
    // check would prove nothing.
    ASSERT_LT(P(sft, sft), s2 * 3.0 * 3.0);

    ekf->loosenTimeShift(3.0);
    Eigen::MatrixXd expected = P;
    expected(sft, sft) = s2 * 3.0 * 3.0;
    EXPECT_EQ(ekf->getCovariance(), expected);
    // Adding to one diagonal entry adds a positive semi-definite matrix, so the property is kept
    // without touching the correlations.
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
    // A tighter deviation than the current one leaves the filter as it is.
    ekf->loosenTimeShift(1.0);
    EXPECT_EQ(ekf->getCovariance(), expected);

    // The first filter points to this same record, so its checks are finished before the record
    // changes.
    parameters.odometry.estimateTimeShift = false;
    const auto without = test::movingFilter(parameters, 40, 4);
    ASSERT_LT(without->getStateLayout().sft, 0);
    const Eigen::MatrixXd before = without->getCovariance();
    without->loosenTimeShift(3.0);
    EXPECT_EQ(without->getCovariance(), before);
}

TEST(EkfTrail, InertialStateAndWholeStateReplacement) {
    const odometry::Parameters parameters;
    const auto source = test::movingFilter(parameters, 40, 4);
    const auto target = EKF::create(parameters);
    target->setTime(0.0);
    // Three appends bring the count to 4, so the count of 1 expected after the replacement shows
    // that the trail times were discarded.
    for (int k = 0; k < 3; ++k) target->augmentTrail(-1);
    const int n = target->getStateSize();
    const int c = target->getStateLayout().cam;
    target->setCovariance(test::correlatedCovariance(n));
    const Eigen::VectorXd x = target->getState();
    const Eigen::MatrixXd P = target->getCovariance();

    Eigen::VectorXd inertialState;
    Eigen::MatrixXd inertialCovariance;
    source->getInertialState(inertialState, inertialCovariance);
    ASSERT_EQ(inertialState.size(), c);
    ASSERT_EQ(inertialCovariance.rows(), c);
    ASSERT_EQ(inertialCovariance.cols(), c);
    EXPECT_EQ(inertialState, source->getState().head(c));
    EXPECT_EQ(inertialCovariance, source->getCovariance().topLeftCorner(c, c));

    // Only the leading c entries and their c by c covariance block are replaced. The trail entries
    // and the correlations between both parts keep their old values.
    target->setInertialState(inertialState, inertialCovariance);
    EXPECT_EQ(target->getState().head(c), inertialState);
    EXPECT_EQ(target->getState().tail(n - c), x.tail(n - c));
    Eigen::MatrixXd expected = P;
    expected.topLeftCorner(c, c) = inertialCovariance;
    EXPECT_EQ(target->getCovariance(), expected);
    EXPECT_EQ(target->getTrailTimeCount(), 1);

    // Longer arguments: their leading part is used.
    target->setInertialState(source->getState(), source->getCovariance());
    EXPECT_EQ(target->getState().head(c), inertialState);

    // One entry too few is refused here, while longer arguments were accepted above. The
    // whole-state setters are stricter and want exactly n entries, or n by n.
    EXPECT_THROW(target->setInertialState(inertialState.head(c - 1), inertialCovariance),
                 std::invalid_argument);
    EXPECT_THROW(target->setState(Eigen::VectorXd::Zero(n + 1)), std::invalid_argument);
    EXPECT_THROW(target->setCovariance(Eigen::MatrixXd::Zero(n, n - 1)), std::invalid_argument);
    target->setState(x);
    EXPECT_EQ(target->getState(), x);
}

} // namespace
