#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/render.hpp"

namespace {

// A trail of poses by index (-1 first) with times only.
class TimeTrail : public odometry::VioAdapter {
public:
    explicit TimeTrail(std::vector<double> times) : times(std::move(times)) {}
    bool isReady() const override { return true; }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
        return false;
    }
    Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
    int poseCount() const override { return static_cast<int>(times.size()) - 1; }
    Eigen::Vector3d position(int) const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d orientation(int) const override { return Eigen::Vector4d(1, 0, 0, 0); }
    double poseTime(int index) const override { return times.at(index + 1); }
    double poseSecondTime(int index) const override { return poseTime(index); }
    int frameNumber(int index) const override { return index; }

    std::vector<double> times;
};

// An EKF whose current pose and two trail poses hold chosen values and times,
// with a track store of three frames and a two-camera rig.
class VioAdapters : public ::testing::Test {
protected:
    VioAdapters()
        : rig({imuToCamera, test::translationMatrix(-0.1, 0.0, 0.0) * imuToCamera}),
          frames(rig.frames()) {
        current.position = Eigen::Vector3d(1.0, 2.0, 0.5);
        current.orientation = test::quaternionWxyz(
            Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())));
        trail0.position = Eigen::Vector3d(0.6, 2.1, 0.5);
        trail0.orientation = test::quaternionWxyz(
            Eigen::Quaterniond(Eigen::AngleAxisd(0.25, Eigen::Vector3d::UnitZ())));
        trail1.position = Eigen::Vector3d(0.2, 2.2, 0.4);
        ekf = test::filterWithPoses(trailParameters, {{-1, current}, {0, trail0}, {1, trail1}},
                                    {2.0, 1.0}, 3.0);
        store = std::make_unique<odometry::EKFStateIndex>(trailParameters);
        store->stampNewestFrame(10, 1.0, 11.0);
        store->addFrame(11, 2.0, 12.0);
        store->addFrame(12, 3.0, 13.0);
        adapter = odometry::EKFVioAdapter::create(*ekf, *store);
    }

    // A world point seen from a pose by camera 0.
    Eigen::Vector3d cameraPoint(const test::PoseValue &pose, const Eigen::Vector3d &world) const {
        const Eigen::Matrix3d r = Eigen::Quaterniond(pose.orientation(0), pose.orientation(1),
                                                     pose.orientation(2), pose.orientation(3))
                                      .toRotationMatrix();
        return imuToCamera.topLeftCorner<3, 3>() * (r * (world - pose.position)) +
               imuToCamera.topRightCorner<3, 1>();
    }

    void observe(std::size_t entry, int trackId, const Eigen::Vector3d &cameraPoint,
                 bool withDepth) {
        odometry::FrameObservation o;
        o.cameraIndices = {0, -1};
        o.measurements[0].coordinates = cameraPoint.head<2>() / cameraPoint.z();
        if (withDepth) {
            o.depthPoint = Eigen::Vector3d(cameraPoint.x(), cameraPoint.y(), 1.0) / cameraPoint.z();
        }
        store->frameEntries()[entry].observations[trackId] = o;
    }

    // IMU-to-camera: the camera looks along the IMU's x axis.
    const Eigen::Matrix4d imuToCamera = [] {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
        m.topRightCorner<3, 1>() = Eigen::Vector3d(0.01, 0.02, 0.03);
        return m;
    }();
    odometry::Parameters trailParameters;
    test::CameraRig rig;
    std::vector<const tracker::Frame *> frames;
    test::PoseValue current;
    test::PoseValue trail0;
    test::PoseValue trail1;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::EKFStateIndex> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
};

TEST_F(VioAdapters, NearestPoseSearch) {
    // Current pose at 10.0, trail poses 0..2 at 9.5, 9.0, 8.5.
    const TimeTrail trail({10.0, 9.5, 9.0, 8.5});
    struct Case {
        double t;
        double maxDifference;
        std::pair<bool, int> expected;
    };
    const Case cases[] = {
        {9.1, 0.0, {true, 1}},    {9.25, 0.0, {true, 0}}, // a tie: the newer pose wins
        {10.5, 0.0, {true, 0}},                           // only trail poses are searched
        {10.5, 0.2, {false, 0}},  {8.6, 0.125, {true, 2}},
        {8.4, 0.0, {false, 0}}, // before the oldest pose
        {5.0, 100.0, {false, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trail.findNearestPose(c.t, c.maxDifference), c.expected)
            << c.t << " within " << c.maxDifference;
    }
    // Without trail poses index 0 answers unless the time is too far from it.
    const TimeTrail empty({10.0, 9.0});
    EXPECT_EQ(TimeTrail({10.0}).poseCount(), 0);
    EXPECT_EQ(empty.findNearestPose(3.0, 0.0), std::make_pair(false, 0));
}

TEST_F(VioAdapters, EkfPosesOfTheTrail) {
    EXPECT_TRUE(adapter->isReady());
    EXPECT_EQ(adapter->poseCount(), 2);
    EXPECT_DOUBLE_EQ(adapter->poseTime(-1), 3.0);
    EXPECT_DOUBLE_EQ(adapter->poseTime(1), 1.0);
    // Store entry i + 1 belongs to pose i.
    EXPECT_EQ(adapter->frameNumber(-1), 12);
    EXPECT_EQ(adapter->frameNumber(0), 11);
    EXPECT_DOUBLE_EQ(adapter->poseSecondTime(1), 11.0);
    EXPECT_TRUE(adapter->position(0).isApprox(trail0.position, 1e-9));
    EXPECT_TRUE(adapter->orientation(-1).isApprox(current.orientation, 1e-9));
    EXPECT_TRUE(adapter->currentCameraToWorld(imuToCamera)
                    .isApprox(odometry::composePoseMatrix(current.position, current.orientation,
                                                          imuToCamera),
                              1e-12));
    EXPECT_TRUE(
        adapter->previousCameraToWorld(imuToCamera)
            .isApprox(odometry::composePoseMatrix(trail0.position, trail0.orientation, imuToCamera),
                      1e-12));
    const Eigen::Vector3d imuPosition = adapter->imuToWorld().topRightCorner<3, 1>();
    EXPECT_TRUE(imuPosition.isApprox(current.position, 1e-12));
}

TEST_F(VioAdapters, EkfNearestPose) {
    // The newest store entry is the current pose, without a time limit.
    EXPECT_EQ(adapter->findNearestPose(3.0, 0.0), std::make_pair(true, -1));
    EXPECT_EQ(adapter->findNearestPose(2.2, 0.0), std::make_pair(true, 0));
    EXPECT_EQ(adapter->findNearestPose(1.2, 0.5), std::make_pair(true, 1));
    EXPECT_EQ(adapter->findNearestPose(1.2, 0.1), std::make_pair(false, 0));
    EXPECT_EQ(adapter->findNearestPose(0.5, 100.0), std::make_pair(false, 0));
}

TEST_F(VioAdapters, EkfTrackPoints) {
    adapter->updateCameraPoses(frames);
    // A depth observation 0.2 m away: not subject to the minimum distance,
    // but to the range bounds.
    const Eigen::Vector3d nearWorld = current.position + Eigen::Vector3d(0.19, 0.02, 0.01);
    observe(0, 5, cameraPoint(current, nearWorld), true);
    Eigen::Vector3d world;
    ASSERT_TRUE(adapter->trackPoint(5, false, 0.25, -1.0, -1.0, world));
    EXPECT_TRUE(world.isApprox(nearWorld, 1e-9));
    EXPECT_FALSE(adapter->trackPoint(5, false, 0.25, 0.25, -1.0, world));
    EXPECT_FALSE(adapter->trackPointWithDefaults(5, trailParameters, false, world));

    // Two views without depth: triangulated in the newer frame when allowed.
    const Eigen::Vector3d farWorld(5.0, 3.0, 1.0);
    observe(0, 6, cameraPoint(current, farWorld), false);
    observe(1, 6, cameraPoint(trail0, farWorld), false);
    EXPECT_FALSE(adapter->trackPoint(6, false, 0.25, -1.0, -1.0, world));
    ASSERT_TRUE(adapter->trackPoint(6, true, 0.25, -1.0, -1.0, world));
    EXPECT_TRUE(world.isApprox(farWorld, 1e-6));
    // A triangulated point nearer than the minimum distance is refused.
    EXPECT_FALSE(adapter->trackPoint(6, true, 10.0, -1.0, -1.0, world));
    EXPECT_FALSE(adapter->trackPoint(6, true, 0.25, -1.0, 1.0, world));
    // A track with a single view, or unknown, has no point.
    observe(0, 7, cameraPoint(current, farWorld), false);
    EXPECT_FALSE(adapter->trackPoint(7, true, 0.25, -1.0, -1.0, world));
    EXPECT_FALSE(adapter->trackPoint(99, true, 0.25, -1.0, -1.0, world));

    // Without camera poses (no frames) nothing can be placed.
    adapter->updateCameraPoses({nullptr, nullptr});
    EXPECT_FALSE(adapter->trackPoint(5, false, 0.0, -1.0, -1.0, world));
}

} // namespace
