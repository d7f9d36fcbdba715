// The ground truth of the synthetic sequences: IMU readings that integrate
// back to the path, and the rendered room seen where the geometry says.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tests/support/render.hpp"
#include "tests/support/synthetic_trajectory.hpp"

namespace {

constexpr double GRAVITY = 9.819;

Eigen::Matrix3d exponential(const Eigen::Vector3d &rotation) {
    const double angle = rotation.norm();
    if (angle < 1e-12) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, rotation / angle).toRotationMatrix();
}

TEST(SyntheticSequence, ImuReadingsIntegrateToThePath) {
    const test::RoomTrajectory trajectory;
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

    // Strapdown integration (midpoint rules) follows the path.
    Eigen::Matrix3d rotation = start.rotation;
    Eigen::Vector3d velocity = start.velocity;
    Eigen::Vector3d position = start.position;
    const double dt = 1.0 / rate;
    const Eigen::Vector3d gravity(0.0, 0.0, -GRAVITY);
    for (std::size_t n = 0; n + 1 < readings.size(); ++n) {
        const Eigen::Vector3d rate0 = readings[n].gyroscope;
        const Eigen::Vector3d rate1 = readings[n + 1].gyroscope;
        const Eigen::Matrix3d next = rotation * exponential(0.5 * (rate0 + rate1) * dt);
        const Eigen::Vector3d a0 = rotation * readings[n].accelerometer + gravity;
        const Eigen::Vector3d a1 = next * readings[n + 1].accelerometer + gravity;
        position += velocity * dt + 0.25 * (a0 + a1) * dt * dt;
        velocity += 0.5 * (a0 + a1) * dt;
        rotation = next;
    }
    const test::TrajectoryState end = trajectory.at(10.0);
    EXPECT_LT((position - end.position).norm(), 0.01) << position.transpose();
    EXPECT_LT((velocity - end.velocity).norm(), 0.005);
    EXPECT_LT(Eigen::AngleAxisd(rotation.transpose() * end.rotation).angle(), 1e-4);
    // It moves: about 1 m/s on average once the motion has faded in.
    EXPECT_GT(test::pathLength(trajectory, 0.0, 10.0), 8.0);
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

TEST(SyntheticSequence, RoomIsSeenWhereItIs) {
    const test::TexturedScene room = test::makeRoomScene(3);
    test::PinholeView view;
    view.width = 64;
    view.height = 48;
    view.fx = view.fy = 40.0;
    view.cx = 31.5;
    view.cy = 23.5;
    const test::RayTable rays = test::makeRayTable(64, 48, test::pinholeRay(view));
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

} // namespace
