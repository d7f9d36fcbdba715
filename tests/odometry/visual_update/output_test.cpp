/*
 * Checks the Output record and the small helpers around it. The record mixes plain values, which
 * reset() returns to their initial state, with a pose trail and a point cloud held through shared
 * pointers, which survive reset() and are shared by copies. Trail entries are added by
 * setPoseTrailPose() and overwritten by replacePoseTrailPose(); both do nothing until
 * setPoseTrail() has supplied a vector. The remaining tests cover status mapping, pose matrix
 * conventions, slerp, statistics, formatting, the rate buffer and the optional debug publisher.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tests/support/exception_text.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/visual_update/output.hpp"
#include "tervalo/gnss_vio_output.hpp"
#include "tervalo/vio_output.hpp"
#include "util/ring_buffer.hpp"
#include "util/text.hpp"

using odometry::Output;

namespace {

// A unit (w, x, y, z) quaternion of a general rotation.
Eigen::Vector4d someOrientation() {
    Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, -0.5, 0.8).normalized()));
    // Written out by component because Eigen stores quaternion coefficients as (x, y, z, w);
    // copying coeffs() would put the scalar last.
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// The rotation and translation are both non-trivial, so a swapped multiplication order or a
// forgotten inverse changes the result in the matrix tests.
Eigen::Matrix4d someRigidTransform() {
    Eigen::Matrix4d a = Eigen::Matrix4d::Identity();
    a.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0.6, 0.3, -0.2).normalized()).toRotationMatrix();
    a.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.25, 0.4);
    return a;
}

// Same rotation: q or -q.
void expectSameRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    // q and -q describe the same rotation, and their dot product is negative when the signs
    // differ. Flipping b in that case lets the comparison stay strict at 1e-12.
    const double sign = a.dot(b) < 0.0 ? -1.0 : 1.0;
    EXPECT_TRUE(a.isApprox(sign * b, 1e-12)) << a.transpose() << " vs " << b.transpose();
}

} // namespace

TEST(OutputRecord, NewRecordValues) {
    const Output output;
    EXPECT_EQ(output.time, 0.0);
    EXPECT_EQ(output.focalLength, -1.0f);
    // A record without a pose is recognised by time -1, frame number -1 and an all-zero
    // quaternion, which is no valid rotation. The record's own time starts at 0 instead.
    EXPECT_EQ(output.getPose().time, -1.0);
    EXPECT_EQ(output.getPose().frameNumber, -1);
    EXPECT_EQ(output.getPose().orientation, Eigen::Vector4d::Zero());
    EXPECT_EQ(output.status, 0);
    EXPECT_FALSE(output.aboveGroundLevelMeters.has_value());
    EXPECT_FALSE(output.gnssConverter.has_value());
    EXPECT_EQ(output.poseTrailSize(), 0u);
    EXPECT_THROW(output.getPoseTrailTime(0), std::out_of_range);
}

TEST(OutputRecord, ResetKeepsTagGlobalStateAndSharedObjects) {
    Output output;
    auto trail = std::make_shared<Output::PoseTrail>(2);
    auto cloud = std::make_shared<std::vector<odometry::PointFeature>>(3);
    output.setPoseTrail(trail);
    output.pointCloud = cloud;
    output.tag = 17;
    output.gnssConverter = util::GnssConverter(60.0, 25.0);
    output.globalPoseReady = true;

    // From here on the fields get values that differ from their initial ones, so a field that
    // reset() skips is caught below. A field added to the record needs a line here and a check
    // after the reset.
    output.time = 3.5;
    output.focalLength = 400.0f;
    output.stationaryVisual = output.stationaryImu = output.initializedNow = true;
    output.status = 2;
    output.globalStatus = 1;
    output.trackingQuality = 0.8f;
    output.aboveGroundLevelMeters = 12.0;
    output.angularVelocity = Eigen::Vector3f(1, 2, 3);
    output.acceleration = Eigen::Vector3f(4, 5, 6);
    output.pose.time = 3.5;
    output.pose.frameNumber = 9;
    output.pose.position = Eigen::Vector3d(1, 2, 3);
    output.pose.orientation = someOrientation();
    output.velocity = Eigen::Vector3d(1, 1, 1);
    output.positionCovariance = Eigen::Matrix3d::Identity();
    output.velocityCovariance = Eigen::Matrix3d::Identity();
    output.setBiasGyroscopeAdditive(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
    output.setBiasAccelerometerAdditive(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
    output.setBiasBma(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
    output.setBiasAccelerometerTransform(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
    output.timeShift = 0.004;
    output.visualUpdateTried = 6;
    output.visualUpdateUsed = 5;
    output.visualUpdateGateRejected = 1;

    output.reset();

    const Output fresh;
    EXPECT_EQ(output.time, fresh.time);
    EXPECT_EQ(output.focalLength, fresh.focalLength);
    EXPECT_FALSE(output.stationaryVisual || output.stationaryImu || output.initializedNow);
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.globalStatus, 0);
    EXPECT_EQ(output.trackingQuality, 0.0f);
    EXPECT_FALSE(output.aboveGroundLevelMeters.has_value());
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
    EXPECT_EQ(output.acceleration, Eigen::Vector3f::Zero());
    EXPECT_EQ(output.pose.time, -1.0);
    EXPECT_EQ(output.pose.frameNumber, -1);
    EXPECT_EQ(output.pose.position, Eigen::Vector3d::Zero());
    EXPECT_EQ(output.pose.orientation, Eigen::Vector4d::Zero());
    EXPECT_EQ(output.velocity, Eigen::Vector3d::Zero());
    EXPECT_EQ(output.positionCovariance, Eigen::Matrix3d::Zero());
    EXPECT_EQ(output.velocityCovariance, Eigen::Matrix3d::Zero());
    EXPECT_EQ(output.timeShift, 0.0);
    EXPECT_EQ(output.visualUpdateTried, 0);
    EXPECT_EQ(output.visualUpdateUsed, 0);
    EXPECT_EQ(output.visualUpdateGateRejected, 0);
    // The setters above took a mean and a variance each; the loop checks both halves of the four
    // biases.
    for (const Eigen::Vector3d *bias :
         {&output.biasMeanGyroscopeAdditive, &output.biasMeanAccelerometerAdditive,
          &output.biasMeanBma, &output.biasMeanAccelerometerTransform,
          &output.biasVarianceGyroscopeAdditive, &output.biasVarianceAccelerometerAdditive,
          &output.biasVarianceBma, &output.biasVarianceAccelerometerTransform}) {
        EXPECT_EQ(*bias, Eigen::Vector3d::Zero());
    }

    EXPECT_EQ(output.tag, 17);
    EXPECT_TRUE(output.gnssConverter.has_value());
    EXPECT_TRUE(output.globalPoseReady);
    // Comparing shared pointers compares addresses: reset() must keep the very same trail and
    // cloud objects, not replace them with equal or empty ones.
    EXPECT_EQ(output.getPoseTrail(), trail);
    EXPECT_EQ(output.pointCloud, cloud);
}

TEST(OutputRecord, CopySharesTheVariableSizeParts) {
    Output output;
    output.setPoseTrail(std::make_shared<Output::PoseTrail>(1));
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>();
    const Output copy = output;
    EXPECT_EQ(copy.getPoseTrail(), output.getPoseTrail());
    EXPECT_EQ(copy.pointCloud, output.pointCloud);
    // The two owners are the record and its copy, so a change to the trail through one is visible
    // in the other. The temporary from make_shared is gone by now, and the getter adds no owner of
    // its own.
    EXPECT_EQ(output.getPoseTrail().use_count(), 2);
}

TEST(OutputRecord, StatusMaps) {
    struct Case {
        int input;
        tervalo::TrackingStatus tracking;
        tervalo::GnssVioOutputStatus global;
    };
    // The two maps read the same number differently and neither is one-to-one: 0 and 1 both give
    // INIT, and 0 and 3 both give VIO.
    const Case cases[] = {
        {0, tervalo::TrackingStatus::INIT, tervalo::GnssVioOutputStatus::VIO},
        {1, tervalo::TrackingStatus::INIT, tervalo::GnssVioOutputStatus::GNSS},
        {2, tervalo::TrackingStatus::TRACKING, tervalo::GnssVioOutputStatus::VPS},
        {3, tervalo::TrackingStatus::LOST_TRACKING, tervalo::GnssVioOutputStatus::VIO},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(odometry::toPublicTrackingStatus(c.input), c.tracking) << c.input;
        EXPECT_EQ(odometry::toPublicGlobalStatus(c.input), c.global) << c.input;
    }
    // The values just outside the valid range 0 to 3 must throw instead of falling back to some
    // status.
    for (int invalid : {-1, 4}) {
        EXPECT_EQ(test::exceptionText<std::runtime_error>(
                      [&] { odometry::toPublicTrackingStatus(invalid); }),
                  "Tervalo error: invalid label");
        EXPECT_EQ(test::exceptionText<std::runtime_error>(
                      [&] { odometry::toPublicGlobalStatus(invalid); }),
                  "Tervalo error: invalid label");
    }
}

// Setting an index beyond the end grows the trail to index + 1 and then writes the last entry.
// Entries therefore have to be set in ascending order; going back to a lower index overwrites the
// end of the trail, and changing an existing entry is the job of replacePoseTrailPose().
TEST(OutputRecord, PoseTrailSetGrowsAndOverwritesTheLastEntry) {
    Output output;
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Vector4d q = someOrientation();

    output.setPoseTrailPose(0, 1.0, 5, p, q);  // no vector: nothing
    EXPECT_EQ(output.poseTrailSize(), 0u);

    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    output.setPoseTrailPose(0, 1.0, 5, p, q);
    ASSERT_EQ(output.poseTrailSize(), 1u);
    // Index 2 on a trail of size 1 grows it to 3. Entry 1 is skipped and stays zeroed, with time 0
    // and frame number 0, unlike the -1 values of a new record's pose.
    output.setPoseTrailPose(2, 2.0, 6, 2 * p, q);
    ASSERT_EQ(output.poseTrailSize(), 3u);
    EXPECT_EQ(output.getPoseTrailTime(0), 1.0);
    EXPECT_EQ(output.getPoseTrailFrameNumber(0), 5);
    EXPECT_EQ(output.getPoseTrailTime(1), 0.0);
    EXPECT_EQ(output.getPoseTrailFrameNumber(1), 0);
    EXPECT_EQ(output.getPoseTrailPosition(1), Eigen::Vector3d::Zero());
    EXPECT_EQ(output.getPoseTrailTime(2), 2.0);
    EXPECT_EQ(output.getPoseTrailFrameNumber(2), 6);
    EXPECT_EQ(output.getPoseTrailPosition(2), 2 * p);
    EXPECT_EQ(output.getPoseTrailOrientation(2), q);
    EXPECT_THROW(output.getPoseTrailOrientation(3), std::out_of_range);

    // An index below the size still writes the last entry.
    output.setPoseTrailPose(0, 4.0, 7, p, q);
    EXPECT_EQ(output.poseTrailSize(), 3u);
    EXPECT_EQ(output.getPoseTrailTime(0), 1.0);
    EXPECT_EQ(output.getPoseTrailTime(2), 4.0);
}

TEST(OutputRecord, PoseTrailReplace) {
    Output output;
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Vector4d q = someOrientation();
    output.replacePoseTrailPose(0, 1.0, p, q);  // no vector

    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    output.replacePoseTrailPose(0, 1.0, p, q);  // empty vector
    EXPECT_EQ(output.poseTrailSize(), 0u);

    output.setPoseTrailPose(0, 1.0, 5, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    output.replacePoseTrailPose(0, 2.0, p, q);
    output.replacePoseTrailPose(1, 3.0, p, q);  // beyond the size: ignored
    ASSERT_EQ(output.poseTrailSize(), 1u);
    EXPECT_EQ(output.getPoseTrailTime(0), 2.0);
    // Replacing an entry drops its frame number: the 5 set above becomes -1, because the call
    // takes no frame number.
    EXPECT_EQ(output.getPoseTrailFrameNumber(0), -1);
    EXPECT_EQ(output.getPoseTrailPosition(0), p);
    EXPECT_EQ(output.getPoseTrailOrientation(0), q);
}

TEST(OutputRecord, PoseMatrices) {
    const Eigen::Vector3d p(0.5, -1.0, 2.0);
    const Eigen::Vector4d q = someOrientation();
    // R(q) maps world vectors into the IMU frame; Eigen's matrix of the same
    // quaternion is that rotation.
    const Eigen::Matrix3d r = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();

    // The quaternion rotates world to IMU, but the matrix goes from IMU to world. Its rotation
    // block is thus the transpose of R(q), and p, the IMU position in the world, can be used
    // directly as the translation.
    const Eigen::Matrix4d imuToWorld = odometry::poseToMatrix(p, q);
    const Eigen::Matrix3d rotation = imuToWorld.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = imuToWorld.topRightCorner<3, 1>();
    EXPECT_TRUE(rotation.isApprox(r.transpose(), 1e-14));
    EXPECT_EQ(translation, p);
    EXPECT_EQ(imuToWorld.row(3), Eigen::RowVector4d(0, 0, 0, 1));

    const Eigen::Matrix4d a = someRigidTransform();
    // Here a takes IMU to camera coordinates, so multiplying by its inverse on the right gives
    // camera to world. The world-to-camera matrix below is the inverse of this product, a *
    // imuToWorld^-1.
    EXPECT_TRUE(odometry::composePoseMatrix(p, q, a).isApprox(imuToWorld * a.inverse(), 1e-12));

    const Eigen::Matrix4d worldToCamera = odometry::toWorldToCameraMatrix(p, q, a);
    EXPECT_TRUE(worldToCamera.isApprox(a * imuToWorld.inverse(), 1e-12));
    // The zero quaternion of a record without a pose gives the identity, even though p and a are
    // not trivial.
    EXPECT_EQ(odometry::toWorldToCameraMatrix(p, Eigen::Vector4d::Zero(), a),
              Eigen::Matrix4d::Identity());

    // Undoing the camera matrix gives back the pose: the position, and the
    // rotation of the IMU-to-world block, R(q)^T, i.e. the conjugate of q.
    const auto [position, orientation] = odometry::transformPoseByInverse(worldToCamera, a);
    EXPECT_TRUE(position.isApprox(p, 1e-12));
    // The returned orientation follows the opposite convention to the input q. It has to be
    // conjugated before it goes back into poseToMatrix(), or the rotation comes out inverted.
    expectSameRotation(orientation, Eigen::Vector4d(q(0), -q(1), -q(2), -q(3)));
}

TEST(OutputRecord, SlerpMatchesEigen) {
    const Eigen::Vector4d q0 = someOrientation();
    const Eigen::Quaterniond e0(q0(0), q0(1), q0(2), q0(3));
    Eigen::Quaterniond e1(Eigen::AngleAxisd(2.0, Eigen::Vector3d::UnitX()));
    for (double sign : {1.0, -1.0}) {  // -1: the shorter way round is taken
        // This constructor takes the coefficients in storage order (x, y, z, w), while the
        // four-argument one above takes w first. Negating them keeps the rotation but makes the
        // dot product with q0 negative, so the interpolation has to flip one end.
        const Eigen::Quaterniond e1s(sign * e1.coeffs());
        const Eigen::Vector4d q1(e1s.w(), e1s.x(), e1s.y(), e1s.z());
        for (double t : {0.0, 0.3, 1.0}) {
            const Eigen::Quaterniond expected = e0.slerp(t, e1s);
            const Eigen::Vector4d want(expected.w(), expected.x(), expected.y(), expected.z());
            EXPECT_TRUE(odometry::slerpPose(q0, q1, t).isApprox(want, 1e-14)) << sign << " " << t;
        }
    }
    // Identical inputs take the linear weights.
    EXPECT_EQ(odometry::slerpPose(q0, q0, 0.25), 0.75 * q0 + 0.25 * q0);
}

TEST(OutputRecord, SmallNumericHelpers) {
    // The mean is 5 and the squared deviations add up to 9 + 3 * 1 + 4 + 16 = 32, divided by n - 1
    // = 7. A single sample would divide by zero, so it gives 0.
    EXPECT_DOUBLE_EQ(odometry::sampleStandardDeviation({2, 4, 4, 4, 5, 5, 7, 9}),
                     std::sqrt(32.0 / 7.0));
    EXPECT_EQ(odometry::sampleStandardDeviation({3.0}), 0.0);

    EXPECT_EQ(util::formatString("%u frames", 42u), "42 frames");
    EXPECT_EQ(util::formatString("%.3f", 1.23456), "1.235");
    // The value does not fit in 32 bits, so a length or argument cut to 32 bits would show in the
    // text.
    EXPECT_EQ(util::formatString("%zu", static_cast<std::size_t>(123456789012ull)),
              "123456789012");
    EXPECT_EQ(util::formatString("", 1u), "");

    // The rate is the number of intervals divided by the time between the oldest and the newest
    // entry: 1 / 0.25 = 4 for two entries, and 2 / (2.5 - 1.25) = 1.6 once the first has been
    // pushed out. Fewer than two entries give 0.
    util::RingBuffer times(3);
    EXPECT_EQ(times.rate(), 0.0f);
    times.push(1.0);
    EXPECT_EQ(times.rate(), 0.0f);
    times.push(1.25);
    EXPECT_EQ(times.rate(), 4.0f);
    times.push(1.5);
    times.push(2.5);  // full: the oldest is now 1.25
    EXPECT_EQ(times.rate(), 2.0f / 1.25f);
    util::RingBuffer backwards(2);
    backwards.push(2.0);
    backwards.push(1.0);
    // Time running backwards gives a span of -1; the rate is then 0, not negative.
    EXPECT_EQ(backwards.rate(), 0.0f);
}

TEST(OutputRecord, DebugPublisherIsOptional) {
    // A null api and an api without a publisher give the same null result, so callers need one
    // check for both.
    EXPECT_EQ(odometry::connectedPublisher(nullptr), nullptr);
    odometry::DebugAPI api;
    EXPECT_EQ(odometry::connectedPublisher(&api), nullptr);

    // A publisher that overrides nothing publishes nothing and gives SLAM none.
    odometry::DebugPublisher nullPublisher;
    api.publisher = &nullPublisher;
    ASSERT_EQ(odometry::connectedPublisher(&api), &nullPublisher);
    bool ran = false;
    // The callback is not run when nobody takes the output, so work placed inside it is skipped,
    // and code after publish() must not rely on its effects.
    nullPublisher.publish([&](odometry::DebugPublisher::Output &) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(nullPublisher.createSlamDebugPublisher(1), nullptr);
}
