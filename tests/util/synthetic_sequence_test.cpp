// The ground truth of the synthetic sequences: IMU readings that integrate
// back to the path, and the rendered room seen where the geometry says.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "examples/synthetic/handheld_trajectory.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/render.hpp"
#include "tests/support/synthetic_trajectory.hpp"

namespace {

constexpr double GRAVITY = 9.819;

Eigen::Matrix3d exponential(const Eigen::Vector3d &rotation) {
    const double angle = rotation.norm();
    if (angle < 1e-12) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, rotation / angle).toRotationMatrix();
}

// The rays of a 64 x 48 pinhole view with a 77-degree field of view.
test::RayTable smallViewRays() {
    test::PinholeView view;
    view.width = 64;
    view.height = 48;
    view.fx = view.fy = 40.0;
    view.cx = 31.5;
    view.cy = 23.5;
    return test::makeRayTable(64, 48, test::pinholeRay(view));
}

TEST(SyntheticSequence, ImuReadingsIntegrateToThePath) {
    const test::RoomTrajectory room;
    const test::RoomLoopTrajectory loop(6.0);
    const test::HandheldTrajectory walks[] = {
        {test::walkingProfile(), test::imuMount(0).topLeftCorner<3, 3>()},
        {test::walkingProfile(), test::imuMount(1).topLeftCorner<3, 3>()},
        {test::walkingProfile(), test::imuMount(2).topLeftCorner<3, 3>()},
        {test::fastProfile(), test::imuMount(2).topLeftCorner<3, 3>()},
    };
    const struct {
        const char *name;
        const test::SyntheticTrajectory *trajectory;
        // Least mean speed once moving.
        double speed;
    } cases[] = {{"room", &room, 0.8},          {"room loop", &loop, 0.8},
                 {"walk, mount 0", &walks[0], 0.9},
                 {"walk, mount 1", &walks[1], 0.9}, {"walk, mount 2", &walks[2], 0.9},
                 {"fast", &walks[3], 2.8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const test::SyntheticTrajectory &trajectory = *c.trajectory;
        const double rate = 1000.0;
        const std::vector<test::ImuReading> readings =
            test::synthesizeImu(trajectory, rate, 10.0, GRAVITY, test::ImuErrors(), 1);
        ASSERT_EQ(readings.size(), 10001u);
        // At rest before the motion starts: no rotation, gravity upwards.
        const test::TrajectoryState start = trajectory.at(0.0);
        EXPECT_EQ(readings[0].gyroscope, Eigen::Vector3d::Zero());
        EXPECT_TRUE(readings[0].accelerometer.isApprox(
            start.rotation.transpose() * Eigen::Vector3d(0.0, 0.0, GRAVITY), 1e-12));
        EXPECT_EQ(start.velocity, Eigen::Vector3d::Zero());
        EXPECT_NEAR(start.rotation.determinant(), 1.0, 1e-12);

        // Each reading is the mean over the interval that ends at its stamp:
        // the interval turns by the reading's exponential, and the force acts
        // as turned at the interval's middle.
        Eigen::Matrix3d rotation = start.rotation;
        Eigen::Vector3d velocity = start.velocity;
        Eigen::Vector3d position = start.position;
        const double dt = 1.0 / rate;
        const Eigen::Vector3d gravity(0.0, 0.0, -GRAVITY);
        for (std::size_t n = 1; n < readings.size(); ++n) {
            const Eigen::Vector3d turn = readings[n].gyroscope * dt;
            const Eigen::Vector3d a =
                rotation * exponential(0.5 * turn) * readings[n].accelerometer + gravity;
            position += velocity * dt + 0.5 * a * dt * dt;
            velocity += a * dt;
            rotation = rotation * exponential(turn);
        }
        const test::TrajectoryState end = trajectory.at(10.0);
        // Readings of the instant at their stamp miss these by half an
        // interval's motion (5e-4 m, 5e-4 m/s, 8e-5 rad or more).
        EXPECT_LT((position - end.position).norm(), 2e-4) << position.transpose();
        EXPECT_LT((velocity - end.velocity).norm(), 1e-4);
        EXPECT_LT(Eigen::AngleAxisd(rotation.transpose() * end.rotation).angle(), 1e-5);
        // It moves once the motion has faded in.
        EXPECT_GT(test::pathLength(trajectory, 3.0, 10.0), 7.0 * c.speed);
    }
}

TEST(SyntheticSequence, HandheldMotionIsAWalkAroundTheHall) {
    const test::HandheldTrajectory walk(test::walkingProfile(), test::imuMount(0).topLeftCorner<3, 3>());
    const test::HandheldTrajectory fast(test::fastProfile(), test::imuMount(0).topLeftCorner<3, 3>());
    double walkSpeed = 0.0, walkRate = 0.0, fastSpeed = 0.0, fastRate = 0.0, lowest = 10.0, highest = 0.0;
    for (double t = 0.0; t < 60.0; t += 0.005) {
        const test::TrajectoryState w = walk.at(t);
        walkSpeed = std::max(walkSpeed, w.velocity.norm());
        walkRate = std::max(walkRate, w.angularVelocity.norm());
        lowest = std::min(lowest, w.position.z());
        highest = std::max(highest, w.position.z());
        // Inside the hall, clear of its block and panels.
        EXPECT_LT(std::abs(w.position.x()), 7.5);
        EXPECT_LT(std::abs(w.position.y()), 4.5);
        EXPECT_FALSE(std::abs(w.position.x()) < 3.5 + 1.0 && std::abs(w.position.y()) < 1.2 + 1.0);
        const test::TrajectoryState f = fast.at(t);
        fastSpeed = std::max(fastSpeed, f.velocity.norm());
        fastRate = std::max(fastRate, f.angularVelocity.norm());
    }
    EXPECT_GT(walkSpeed, 1.0);
    EXPECT_LT(walkSpeed, 1.6);
    EXPECT_GT(walkRate, 0.5);
    EXPECT_LT(walkRate, 1.5);
    // Bobbing by a few centimetres.
    EXPECT_GT(highest - lowest, 0.03);
    EXPECT_LT(highest - lowest, 0.06);
    EXPECT_GT(fastSpeed, 3.4);
    EXPECT_LT(fastSpeed, 5.5);
    EXPECT_GT(fastRate, 2.0);
    EXPECT_LT(fastRate, 3.5);
    // The camera looks along the walking direction: its forward axis (z)
    // turned by the mount's inverse.
    const Eigen::Matrix4d mount = test::imuMount(0);
    const test::TrajectoryState moving = walk.at(20.0);
    const Eigen::Vector3d forward = moving.rotation * mount.topLeftCorner<3, 3>().transpose() *
                                    Eigen::Vector3d::UnitZ();
    EXPECT_GT(forward.head<2>().normalized().dot(moving.velocity.head<2>().normalized()), 0.5);
    // The three mounts: about a quarter turn, and more than 0.5 degree off the axes.
    for (int k = 0; k < 3; ++k) {
        const Eigen::Matrix4d m = test::imuMount(k);
        const Eigen::Matrix3d rotation = m.topLeftCorner(3, 3);
        const Eigen::Vector3d offset = m.topRightCorner(3, 1);
        EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);
        EXPECT_GT(Eigen::AngleAxisd(rotation).angle(), 1.4);
        EXPECT_GT(offset.norm(), 0.02);
        EXPECT_LT(rotation.cwiseAbs().maxCoeff(), 1.0 - 1e-5);
    }
    EXPECT_THROW(test::imuMount(3), std::out_of_range);
}

TEST(SyntheticSequence, ImuErrorsAreSeededAndWalk) {
    const test::RoomTrajectory trajectory;
    test::ImuErrors errors = test::realisticImuErrors();
    const auto a = test::synthesizeImu(trajectory, 200.0, 2.0, GRAVITY, errors, 5);
    const auto b = test::synthesizeImu(trajectory, 200.0, 2.0, GRAVITY, errors, 5);
    const auto clean = test::synthesizeImu(trajectory, 200.0, 2.0, GRAVITY, test::ImuErrors(), 5);
    ASSERT_EQ(a.size(), b.size());
    double gyroMean = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        EXPECT_EQ(a[n].gyroscope, b[n].gyroscope);
        EXPECT_EQ(a[n].accelerometer, b[n].accelerometer);
        gyroMean += (a[n].gyroscope - clean[n].gyroscope).x() / static_cast<double>(a.size());
    }
    // The initial bias shows through the white noise.
    EXPECT_NEAR(gyroMean, errors.gyroBias.x(), 0.001);
}

// The revisit sequence's parts: laps that repeat once faded in, a bias
// jump in the IMU readings, covered lenses in the frames.
TEST(SyntheticSequence, LoopLapsRepeatBiasStepsAndBlindStretchesShow) {
    const test::RoomLoopTrajectory loop(6.0);
    for (double t : {2.5, 3.7, 5.1}) {
        const test::TrajectoryState a = loop.at(t);
        const test::TrajectoryState b = loop.at(t + 6.0);
        EXPECT_LT((a.position - b.position).norm(), 1e-9) << t;
        EXPECT_LT((a.velocity - b.velocity).norm(), 1e-9) << t;
        EXPECT_LT(Eigen::AngleAxisd(a.rotation.transpose() * b.rotation).angle(), 1e-9) << t;
    }
    EXPECT_GT((loop.at(1.0).position - loop.at(7.0).position).norm(), 0.1);

    test::ImuErrors errors;
    errors.biasSteps = {{1.0, Eigen::Vector3d(0.0, 0.01, 0.0), Eigen::Vector3d(0.2, 0.0, 0.0)}};
    const auto stepped = test::synthesizeImu(loop, 100.0, 2.0, GRAVITY, errors, 1);
    const auto clean = test::synthesizeImu(loop, 100.0, 2.0, GRAVITY, test::ImuErrors(), 1);
    for (std::size_t n : {std::size_t(50), std::size_t(99), std::size_t(100), std::size_t(150)}) {
        const double on = stepped[n].time >= 1.0 ? 1.0 : 0.0;
        const Eigen::Vector3d accStep = stepped[n].accelerometer - clean[n].accelerometer;
        EXPECT_LT((accStep - on * Eigen::Vector3d(0.2, 0.0, 0.0)).norm(), 1e-12) << n;
        EXPECT_NEAR((stepped[n].gyroscope - clean[n].gyroscope).y(), on * 0.01, 1e-12) << n;
    }

    test::RecordingSpec setup;
    setup.scene = test::RecordingSpec::Scene::ROOM;
    setup.roomLoopPeriod = 6.0;
    setup.frameCount = 8;
    // Frames are captured at 0.1, 0.2, ... s: the third to fifth see nothing.
    setup.blindStretches = {{0.25, 0.3}};
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    for (int i = 0; i < setup.frameCount; ++i) {
        const cv::Mat &image = sequence.frames[0][std::size_t(i)];
        double low = 0.0, high = 0.0;
        cv::minMaxLoc(image, &low, &high);
        if (i >= 2 && i <= 4) {
            EXPECT_EQ(low, 128.0) << i;
            EXPECT_EQ(high, 128.0) << i;
        } else {
            EXPECT_GT(high - low, 50.0) << i;
        }
    }
}

TEST(SyntheticSequence, RoomIsSeenWhereItIs) {
    const test::TexturedScene room = test::makeRoomScene(3);
    const test::RayTable rays = smallViewRays();
    // From the middle of the room, level, looking along +x at the wall 4 m away.
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    cameraToWorld.topLeftCorner<3, 3>() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    cameraToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0.0, 0.0, 1.5);
    const cv::Mat depth = test::renderSceneDepth(room, rays, cameraToWorld, 0.001);
    // Every pixel that sees the wall x = 4 has depth 4 m.
    EXPECT_EQ(depth.at<std::uint16_t>(23, 31), 4000);
    EXPECT_EQ(depth.at<std::uint16_t>(24, 32), 4000);
    // Looking straight up (camera axes = world axes): the ceiling 1.5 m above.
    Eigen::Matrix4d up = Eigen::Matrix4d::Identity();
    up.topRightCorner<3, 1>() = Eigen::Vector3d(0.0, 0.0, 1.5);
    EXPECT_EQ(test::renderSceneDepth(room, rays, up, 0.001).at<std::uint16_t>(23, 31), 1500);
    // The room is closed: every pixel sees a surface.
    EXPECT_EQ(cv::countNonZero(depth), 64 * 48);
    // Deterministic for a seed.
    const cv::Mat image = test::renderScene(room, rays, cameraToWorld);
    EXPECT_EQ(cv::norm(image, test::renderScene(test::makeRoomScene(3), rays, cameraToWorld),
                       cv::NORM_INF),
              0.0);
    EXPECT_GT(cv::norm(image, test::renderScene(test::makeRoomScene(4), rays, cameraToWorld),
                       cv::NORM_INF),
              0.0);
}

TEST(SyntheticSequence, HallIsClosedAndLowTextureIsBlank) {
    const test::RayTable rays = smallViewRays();
    // On the loop at (7, 0), level, looking along +x: on the right, the
    // wall 4 m ahead.
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    cameraToWorld.topLeftCorner<3, 3>() = test::cameraToVehicle();
    cameraToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(7.0, 0.0, 1.5);
    const test::TexturedScene hall = test::makeHallScene(2);
    const cv::Mat depth = test::renderSceneDepth(hall, rays, cameraToWorld, 0.001);
    EXPECT_EQ(cv::countNonZero(depth), 64 * 48);
    EXPECT_EQ(depth.at<std::uint16_t>(23, 60), 4000);
    // The lit surfaces leave room for brighter exposures.
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(test::renderScene(hall, rays, cameraToWorld), &lowest, &highest);
    EXPECT_GE(lowest, 25.0);
    EXPECT_LE(highest, 220.0);

    // Along a low-texture wall the grey values are nearly flat over long
    // stretches, and textured elsewhere.
    const test::TexturedScene low = test::makeHallScene(2, true);
    const test::TexturedPlane &wall = low.planes.at(4);
    const test::TexturedPlane &texturedWall = hall.planes.at(4);
    int blank = 0, textured = 0;
    for (int k = 0; k < 100; ++k) {
        const double along = -10.0 + 0.2 * k;
        float lo = 255.0f, hi = 0.0f, plainLo = 255.0f, plainHi = 0.0f;
        for (int j = 0; j < 10; ++j) {
            const Eigen::Vector3d point(along + 0.02 * j, 7.0, 1.0 + 0.05 * j);
            const float value = low.shade(4, point);
            const float plain = hall.shade(4, point);
            lo = std::min(lo, value);
            hi = std::max(hi, value);
            plainLo = std::min(plainLo, plain);
            plainHi = std::max(plainHi, plain);
        }
        blank += hi - lo < 6.0f ? 1 : 0;
        textured += plainHi - plainLo > 20.0f ? 1 : 0;
    }
    EXPECT_EQ(wall.normal(), texturedWall.normal());
    EXPECT_GT(blank, 30);
    EXPECT_LT(blank, 80);
    EXPECT_GT(textured, 90);
}

TEST(SyntheticSequence, HandheldSequenceKeepsItsClockMountAndExposure) {
    test::RecordingSpec setup = test::handheldSpec(test::Handheld::RGBD, 2.0);
    setup.width = 80;
    setup.height = 60;
    setup.frameCount = 24;
    setup.cameraTimeOffset = 0.012;
    setup.exposureSteps = {{0.3, 1.3, 4}};
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    ASSERT_EQ(sequence.frameTimes.size(), 24u);
    ASSERT_EQ(sequence.depthFrames.size(), 24u);
    // The recording's own clock: IMU from the origin, frames stamped late.
    EXPECT_DOUBLE_EQ(sequence.gyroscope.front().time, setup.timeOrigin);
    EXPECT_NEAR(sequence.frameTimes.front(), setup.timeOrigin + 1.0 / 30.0 + 0.012, 1e-9);
    EXPECT_GE(sequence.gyroscope.back().time, sequence.frameTimes.back());
    EXPECT_DOUBLE_EQ(sequence.groundTruth.front().time, sequence.frameTimes.front());
    // The colour and depth cameras share the mounted IMU-to-camera transform.
    ASSERT_EQ(sequence.cameras.size(), 2u);
    EXPECT_EQ(sequence.cameras[0].imuToCamera, test::imuMount(0));
    EXPECT_EQ(sequence.cameras[1].imuToCamera, test::imuMount(0));
    EXPECT_NE(sequence.calibrationJson.find("imuToCamera"), std::string::npos);
    // At rest at the start: the biased gyroscope reads its bias.
    EXPECT_NEAR(sequence.gyroscope.front().value.x, setup.gyroBias.x(), 0.015);
    // The exposure step brightens the image by about 30 %: frames 6 (before,
    // 0.2 s) and 20 (after, 0.67 s), with the camera still at rest.
    const double before = cv::mean(sequence.frames[0][5])[0];
    const double after = cv::mean(sequence.frames[0][19])[0];
    EXPECT_NEAR(after / before, 1.3, 0.05);
    // Depth in millimetres with noise growing with the square of the depth:
    // the same view twice differs by a few millimetres at 4 m and more.
    cv::Mat difference;
    cv::absdiff(sequence.depthFrames[0], sequence.depthFrames[1], difference);
    const double meanDepth = cv::mean(sequence.depthFrames[0])[0];
    EXPECT_GT(meanDepth, 1500.0);
    EXPECT_LT(meanDepth, 12000.0);
    EXPECT_GT(cv::mean(difference)[0], 2.0);
    EXPECT_LT(cv::mean(difference)[0], 100.0);
}

} // namespace
