/*
 * Checks how external positions and full poses turn into alignment values and filter updates,
 * measured against a hand-written trail of odometry poses. Samples go in through addPosition or
 * addPose, and the returned Result holds initial values while the state is unaligned and scaled
 * updates once it is aligned. Order matters, because the alignment, the time of the last update
 * and the samples buffered for SLAM carry over from call to call. The last test covers the free
 * functions that interpolate the trail and express one sample as a camera pose at the current
 * time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "slam/pose_sample.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/render.hpp"

namespace {

// Quaternions are stored as (w, x, y, z) in a plain vector, so a yaw fills only the first and last
// entries: a yaw of pi / 2 gives (0.707, 0, 0, 0.707).
Eigen::Vector4d yawQuaternion(double yaw) {
    return Eigen::Vector4d(std::cos(yaw / 2.0), 0.0, 0.0, std::sin(yaw / 2.0));
}

// q and -q are the same rotation, hence the absolute value of the dot product. Both inputs must
// have unit length. The 1e-9 margin allows a difference of about 9e-5 rad, since 1 - cos(x) is
// roughly x^2 / 2 with x half the angle.
bool sameRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return std::abs(std::abs(a.dot(b)) - 1.0) < 1e-9;
}

// A pose trail by index: entry 0 is the current pose (-1).
class Trail : public odometry::VioAdapter {
public:
    // The default is a pose at the origin with the identity rotation, so a test sets only the
    // parts it needs; the fixture sets just the time.
    struct Pose {
        double time = 0.0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    };

    bool isReady() const override { return true; }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
        return false;
    }
    Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
    // The current pose is not counted: 21 entries give 20, and valid indices run from -1 to 19.
    // The accessors add 1 to the index and use at(), so an index outside that range throws instead
    // of reading past the end.
    int poseCount() const override { return static_cast<int>(poses.size()) - 1; }
    Eigen::Vector3d position(int i) const override { return poses.at(i + 1).position; }
    Eigen::Vector4d orientation(int i) const override { return poses.at(i + 1).orientation; }
    double poseTime(int i) const override { return poses.at(i + 1).time; }
    double poseSecondTime(int i) const override { return poseTime(i); }
    int frameNumber(int i) const override { return i; }

    std::vector<Pose> poses;
};

// The fixture shares its name with the class under test, so the latter has to be written with its
// odometry:: qualifier in here.
class ExternalPoseState : public ::testing::Test {
protected:
    ExternalPoseState() {
        // Current pose at 20 s, trail poses at 19, 18, ..., 0 s.
        for (int k = 20; k >= 0; --k) trail.poses.push_back({static_cast<double>(k)});
        create();
    }

    // Replaces the state with a fresh one, dropping its alignment and history. Tests call it after
    // changing parameters that must be in place from construction on, or to start out aligned.
    void create(bool aligned = false) {
        state = odometry::ExternalPoseState::create(parameters, aligned);
    }

    // The zero default for the orientation marks a sample without one. The three position
    // variances differ so that an expectation shows which axis it came from: 1 and 2 are
    // horizontal, 4 is vertical.
    static slam::PoseSample input(double time, const Eigen::Vector3d &position,
                                  const Eigen::Vector4d &orientation = Eigen::Vector4d::Zero(),
                                  int kind = 0) {
        slam::PoseSample s;
        s.time = time;
        s.position = position;
        s.orientation = orientation;
        s.positionCovariance = Eigen::Vector3d(1.0, 2.0, 4.0).asDiagonal();
        s.orientationVariance = 0.5;
        s.kind = kind;
        return s;
    }

    odometry::ExternalPoseState::Result position(double time, const Eigen::Vector3d &p) {
        return state->addPosition(input(time, p), trail);
    }

    // Some tests change these after create() and expect the existing state to follow, so the state
    // must see this object and not a snapshot. Declared before the state, it is also destroyed
    // after it.
    odometry::Parameters parameters;
    Trail trail;
    std::unique_ptr<odometry::ExternalPoseState> state;
};

TEST_F(ExternalPoseState, GnssPositionsBeforeAndAfterAlignment) {
    const auto first = position(5.0, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(first.time, 5.0);
    // The first position only offers a starting point. It does not align the state: that takes
    // setAligned(), so the second input yields nothing at all.
    ASSERT_TRUE(first.initialPosition.present);
    EXPECT_EQ(*first.initialPosition, Eigen::Vector3d(1, 2, 3));
    EXPECT_FALSE(first.positionUpdate.present);
    EXPECT_FALSE(first.altitudeUpdate.present);
    EXPECT_FALSE(state->isAligned());
    // Nothing until aligned.
    const auto second = position(6.0, Eigen::Vector3d(1, 2, 3));
    EXPECT_FALSE(second.initialPosition.present);
    EXPECT_FALSE(second.positionUpdate.present);
    // An input that produced no update does not count as a recent one.
    EXPECT_FALSE(state->hasRecentUpdate(6.0));

    state->setAligned();
    EXPECT_TRUE(state->isAligned());
    // 2 s after the previous input, so the variance is only scaled and not inflated for being too
    // close.
    const auto third = position(8.0, Eigen::Vector3d(1, 2, 3));
    ASSERT_TRUE(third.positionUpdate.present);
    EXPECT_TRUE(third.positionUpdate->positionOnly);
    // The scale 0.01 squared, updates at least 1 s apart.
    EXPECT_TRUE(third.positionUpdate->covariance.isApprox(
        1e-4 * Eigen::Matrix3d(Eigen::Vector3d(1.0, 2.0, 4.0).asDiagonal())));
    // 0.1 s later the variance grows tenfold.
    const auto fourth = position(8.1, Eigen::Vector3d(1, 2, 3));
    // The update at 8.0 s is 0.1 s earlier, a tenth of the 1 s spacing, so 1e-4 * 1.0 is divided
    // by 0.1 and gives 1e-3.
    EXPECT_NEAR(fourth.positionUpdate->covariance(0, 0), 1e-3, 1e-12);
    // Counted from the update at 8.1 s: 4.9 s later is still recent, 5 s later is not.
    EXPECT_TRUE(state->hasRecentUpdate(13.0));
    EXPECT_FALSE(state->hasRecentUpdate(13.1));

    state->reset();
    EXPECT_FALSE(state->isAligned());
    EXPECT_FALSE(state->hasRecentUpdate(8.2));
    // After a reset the state is unaligned again, so the next position is once more offered as the
    // initial one.
    EXPECT_TRUE(position(9.0, Eigen::Vector3d(1, 2, 3)).initialPosition.present);
}

TEST_F(ExternalPoseState, HorizontalOnly) {
    parameters.odometry.globalPositionHorizontalOnly = true;
    parameters.odometry.gnssHeadingAlignment = true;
    create();
    const auto first = position(5.0, Eigen::Vector3d(1, 2, 3));
    EXPECT_FALSE(first.initialPosition.present);
    // The x and y of the first input arrive in a separate field, so that the height is left alone.
    // Heading alignment would otherwise give an altitude update here, as the next test shows;
    // horizontal-only mode suppresses it.
    ASSERT_TRUE(first.initialHorizontalPosition.present);
    EXPECT_EQ(*first.initialHorizontalPosition, Eigen::Vector2d(1, 2));
    EXPECT_FALSE(first.altitudeUpdate.present);
}

TEST_F(ExternalPoseState, HeadingFromGnssTrack) {
    parameters.odometry.gnssHeadingAlignment = true;
    create();
    // The anchor: altitude updates from the start.
    const auto first = position(5.0, Eigen::Vector3d(0, 0, 10));
    EXPECT_TRUE(first.initialPosition.present);
    ASSERT_TRUE(first.altitudeUpdate.present);
    EXPECT_EQ(first.altitudeUpdate->altitude, 10.0);
    // Altitude scale 0.001 squared times the vertical variance 4.
    EXPECT_NEAR(first.altitudeUpdate->standardDeviation, std::sqrt(1e-6 * 4.0), 1e-15);
    // 29 m: still only altitude updates.
    const auto second = position(7.0, Eigen::Vector3d(29, 0, 11));
    // 29 m from the anchor is just under the 30 m at which the heading gets solved, and the
    // initial position was already given with the first input.
    EXPECT_FALSE(second.headingCorrection.present);
    EXPECT_FALSE(second.initialPosition.present);
    EXPECT_TRUE(second.altitudeUpdate.present);
    // 30 m east while the odometry went 30 m north: a quarter turn.
    trail.poses[0].position = Eigen::Vector3d(0, 30, 0);
    const auto third = position(9.0, Eigen::Vector3d(30, 0, 12));
    ASSERT_TRUE(third.headingCorrection.present);
    // The track points along atan2(0, 30) = 0 in the input and along atan2(30, 0) = pi / 2 in the
    // odometry; the correction is the odometry direction minus the input direction. Only the
    // current pose was moved in the trail, so the odometry track is taken from there and not from
    // the pose at 9 s.
    EXPECT_NEAR(*third.headingCorrection, M_PI / 2.0, 1e-12);
    ASSERT_TRUE(third.initialPosition.present);
    EXPECT_EQ(*third.initialPosition, Eigen::Vector3d(30, 0, 12));
    // From the alignment on, the height is part of the full position update, so the separate
    // altitude update stops. The aligning input itself already gives that update.
    EXPECT_FALSE(third.altitudeUpdate.present);
    EXPECT_TRUE(third.positionUpdate.present);
    EXPECT_TRUE(state->isAligned());
    // Then plain position updates.
    const auto fourth = position(11.0, Eigen::Vector3d(31, 0, 12));
    EXPECT_FALSE(fourth.headingCorrection.present);
    EXPECT_TRUE(fourth.positionUpdate.present);
}

TEST_F(ExternalPoseState, FullPoses) {
    // The filter is turned by 0.3 rad; the input says the IMU is at yaw 1.0.
    for (auto &pose : trail.poses) pose.orientation = yawQuaternion(-0.3);
    const Eigen::Vector4d inputOrientation = yawQuaternion(1.0);
    const auto first =
        state->addPose(input(5.0, Eigen::Vector3d(1, 2, 3), inputOrientation), trail);
    ASSERT_TRUE(first.initialPosition.present);
    ASSERT_TRUE(first.initialOrientation.present);
    // Inputs carry the orientation of the IMU in the world, the filter the inverse, so yaw 1.0
    // comes back as -1.0. The filter's own 0.3 rad does not enter the result.
    EXPECT_TRUE(sameRotation(*first.initialOrientation, yawQuaternion(-1.0)));
    // A full pose aligns the state by itself, without setAligned(). The aligning pose gives
    // initial values only; updates start with the next one.
    EXPECT_FALSE(first.positionUpdate.present);
    EXPECT_FALSE(first.orientationUpdate.present);
    EXPECT_TRUE(state->isAligned());

    const auto second =
        state->addPose(input(7.0, Eigen::Vector3d(1, 2, 3), inputOrientation, 1), trail);
    ASSERT_TRUE(second.positionUpdate.present);
    EXPECT_FALSE(second.positionUpdate->positionOnly);
    // 0.01 squared times the vertical variance 4; the inputs are 2 s apart, so nothing is
    // inflated.
    EXPECT_NEAR(second.positionUpdate->covariance(2, 2), 4e-4, 1e-15);
    ASSERT_TRUE(second.orientationUpdate.present);
    EXPECT_EQ(second.orientationUpdate->orientation, yawQuaternion(-1.0));
    // 0.01 squared times the input's orientation variance.
    EXPECT_NEAR(second.orientationUpdate->variance, 1e-4 * 0.5, 1e-15);
    EXPECT_FALSE(second.initialOrientation.present);

    // Re-aligning on every pose.
    parameters.odometry.globalPoseAlwaysRealign = true;
    // The option is switched on without create(), and the already aligned state still hands out an
    // initial orientation.
    EXPECT_TRUE(state->addPose(input(8.0, Eigen::Vector3d(1, 2, 3), inputOrientation), trail)
                    .initialOrientation.present);
    parameters.odometry.globalPoseAlwaysRealign = false;
    parameters.odometry.useGlobalPoseOrientation = false;
    const auto third =
        state->addPose(input(9.0, Eigen::Vector3d(1, 2, 3), inputOrientation), trail);
    // Turning off the orientation drops that update alone; the position of the same pose is still
    // used.
    EXPECT_TRUE(third.positionUpdate.present);
    EXPECT_FALSE(third.orientationUpdate.present);
}

TEST_F(ExternalPoseState, InputsAreKeptForSlam) {
    // Inputs before the trail starts are ignored and not kept.
    EXPECT_FALSE(position(-1.0, Eigen::Vector3d::Zero()).initialPosition.present);
    // Sample k has time 1.0 + 0.1 k and x = k, so the x of a returned sample tells which one it
    // is. The state stays unaligned throughout, and the samples are buffered all the same.
    for (int k = 0; k < 31; ++k) position(1.0 + 0.1 * k, Eigen::Vector3d(k, 0, 0));
    // 30 kept: the input of 1.0 s is gone; the newest one up to 2.05 s is
    // handed out and the older ones discarded.
    const Optional<slam::PoseSample> taken = state->takeSamplesUntil(2.05);
    ASSERT_TRUE(taken.present);
    EXPECT_EQ(taken->position.x(), 10.0);
    // Handing out sample 10 also removed the earlier ones, so asking again with the same time
    // finds nothing.
    EXPECT_FALSE(state->takeSamplesUntil(2.05).present);
    // The limit is inclusive: sample 11 has the time 2.1 s.
    EXPECT_EQ(state->takeSamplesUntil(2.1)->position.x(), 11.0);
    EXPECT_EQ(state->takeSamplesUntil(100.0)->position.x(), 30.0);
    EXPECT_FALSE(state->takeSamplesUntil(100.0).present);

    // Full poses are kept even without global pose updates, positions are not.
    parameters.odometry.globalPoseUpdates = false;
    EXPECT_FALSE(position(3.0, Eigen::Vector3d::Zero()).initialPosition.present);
    EXPECT_FALSE(state->takeSamplesUntil(100.0).present);
    const auto pose = state->addPose(input(3.0, Eigen::Vector3d::Zero(), yawQuaternion(0)), trail);
    EXPECT_FALSE(pose.initialPosition.present);
    EXPECT_TRUE(state->takeSamplesUntil(100.0).present);
}

TEST_F(ExternalPoseState, InputKinds) {
    // Starting aligned, the first position is already an update and needs no initial one before
    // it.
    create(true);
    EXPECT_TRUE(
        state->addPosition(input(5.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero(), 1), trail)
            .positionUpdate.present);
    // Kinds 0 and 1 have their own noise settings; a kind beyond them throws instead of picking up
    // some other value.
    EXPECT_THROW(
        state->addPosition(input(6.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero(), 2), trail),
        std::out_of_range);
    slam::PoseSample s;
    EXPECT_TRUE(odometry::lacksOrientation(s));
    // Only a zero orientation means that there is none. A NaN entry counts as a given orientation,
    // so finiteness has to be checked elsewhere.
    s.orientation(2) = std::nan("");
    EXPECT_FALSE(odometry::lacksOrientation(s));
}

TEST_F(ExternalPoseState, SlamGlobalPose) {
    // The current pose at 2 s, then 1 s and 0 s, 1 m apart along x.
    trail.poses = {{2.0, Eigen::Vector3d(2, 0, 0)},
                   {1.0, Eigen::Vector3d(1, 0, 0)},
                   {0.0, Eigen::Vector3d(0, 0, 0)}};
    // The matrix maps IMU to camera coordinates, so a shift of -0.1 puts the camera at +0.1 on the
    // IMU's y axis.
    test::CameraRig rig({test::translationMatrix(0.0, -0.1, 0.0)});
    const std::vector<const tracker::Frame *> frames = rig.frames();

    // Later than the current pose: absent.
    EXPECT_FALSE(odometry::computeSlamGlobalPose(input(2.5, Eigen::Vector3d::Zero()), trail, frames,
                                                 parameters)
                     .present);
    // The oldest pose is at 0 s, and times before it are not extrapolated.
    EXPECT_FALSE(odometry::interpolateTrailPose(trail, -0.5, false).present);

    // Without orientation: the input's position, no orientation information.
    const odometry::SlamGlobalPose gnss = odometry::computeSlamGlobalPose(
        input(1.5, Eigen::Vector3d(10, 0, 0)), trail, frames, parameters);
    ASSERT_TRUE(gnss.present);
    // The result is stamped with the current pose's time, not with the 1.5 s of the input.
    EXPECT_EQ(gnss.time, 2.0);
    EXPECT_FALSE(gnss.hasOrientation);
    // Without an orientation the odometry motion and the camera offset cannot be turned into the
    // input's frame, so neither is added.
    EXPECT_EQ(gnss.position, Eigen::Vector3d(10, 0, 0));
    EXPECT_NEAR(gnss.positionCovariance(1, 1), 2e-4, 1e-15);
    EXPECT_TRUE(std::isinf(gnss.orientationCovariance(0, 0)));
    // Multiplying an identity matrix by infinity would leave inf * 0 = NaN off the diagonal; these
    // entries have to stay zero.
    EXPECT_EQ(gnss.orientationCovariance(0, 1), 0.0);

    // An input between the two older poses is interpolated by their own
    // times (0.5 m along x at 0.5 s) and carried to the current pose (1.5 m
    // further), then to the camera, 0.1 m along the IMU's y axis.
    const odometry::SlamGlobalPose external = odometry::computeSlamGlobalPose(
        input(0.5, Eigen::Vector3d(10, 0, 0), yawQuaternion(M_PI / 2.0), 1), trail, frames,
        parameters);
    ASSERT_TRUE(external.present);
    EXPECT_EQ(external.time, 2.0);
    EXPECT_TRUE(external.hasOrientation);
    // The input faces a quarter turn left, so the 1.5 m along the odometry's x become 1.5 m along
    // y, and the camera's 0.1 m along the IMU's y become -0.1 m along x.
    EXPECT_TRUE(external.position.isApprox(Eigen::Vector3d(10.0 - 0.1, 1.5, 0.0), 1e-12));
    EXPECT_NEAR(std::abs(external.orientation.dot(
                    Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ())))),
                1.0, 1e-12);
    EXPECT_NEAR(external.orientationCovariance(2, 2), 1e-4 * 0.5, 1e-15);

    // An empty frame list throws even for an input without orientation, whose position needs no
    // camera offset.
    EXPECT_THROW(
        odometry::computeSlamGlobalPose(input(1.5, Eigen::Vector3d::Zero()), trail, {}, parameters),
        std::out_of_range);
}

} // namespace
