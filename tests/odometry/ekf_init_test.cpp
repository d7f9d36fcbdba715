#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf_init.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/feature.hpp"

namespace {

double angleBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return 2.0 * std::acos(std::min(1.0, std::abs(a.normalized().dot(b.normalized()))));
}

// A stereo rig (camera 0 at the IMU, camera 1 10 cm to its right) looking at
// 30 points 3 to 5 m ahead, with a filter at the origin.
class EkfInit : public ::testing::Test {
protected:
    EkfInit()
        : rig({Eigen::Matrix4d::Identity(), test::translationMatrix(-0.1, 0.0, 0.0)}),
          frames(rig.frames()) {
        parameters.odometry.cameraTrailLength = 7;
        // A position prior of 1 m, so that the measurements show.
        parameters.odometry.initialPositionVariance = 1.0;
        ekf = odometry::EKF::create(parameters);
        store = std::make_unique<odometry::EKFStateIndex>(parameters);
        for (int i = 0; i < 30; ++i) {
            points.emplace_back(-1.0 + 0.07 * i, 0.6 * std::sin(1.3 * i), 3.0 + (i % 5) * 0.5);
        }
        init = odometry::EkfInit::create(parameters);
    }

    // A frame at the given IMU pose observing the first `count` points with
    // stereo depth in camera `camera`; runs the initialiser on it.
    bool frame(int count, const Eigen::Vector3d &position = Eigen::Vector3d::Zero(),
               const Eigen::Quaterniond &orientation = Eigen::Quaterniond::Identity(),
               int camera = 0) {
        if (sequence == 0) {
            store->stampNewestFrame(0, 0.0, 0.0);
        } else {
            store->addFrame(sequence, 0.1 * sequence, 0.1 * sequence);
        }
        rig.set.sequenceNumber = sequence++;
        std::vector<tracker::Feature> tracks;
        for (int i = 0; i < count; ++i) {
            const Eigen::Vector3d c = orientation.toRotationMatrix() * (points[i] - position);
            odometry::FrameObservation o;
            o.cameraIndices = {camera, -1};
            o.measurements[0].pixel = rig.pixelOf(c);
            o.depthPoint = Eigen::Vector3d(c.x(), c.y(), 1.0) / c.z();
            store->frameEntries()[0].observations[i + 1] = o;
            tracker::Feature feature;
            feature.id = i + 1;
            tracks.push_back(feature);
        }
        return init->update(*ekf, *store, *rig.camera, tracks, frames, rig.set);
    }

    odometry::Parameters parameters;
    test::CameraRig rig;
    std::vector<const tracker::Frame *> frames;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::EKFStateIndex> store;
    std::vector<Eigen::Vector3d> points;
    std::unique_ptr<odometry::EkfInit> init;
    int sequence = 0;
};

TEST_F(EkfInit, PoseMeasurementsFromTheKeyFrame) {
    ASSERT_TRUE(init);
    EXPECT_FALSE(frame(30));
    EXPECT_FALSE(init->isDone());
    // The rig moved and turned; the measured pose pulls the filter to it.
    const Eigen::Vector3d position(0.1, -0.05, 0.2);
    const Eigen::Quaterniond orientation(
        Eigen::AngleAxisd(0.14, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()));
    const Eigen::Vector4d truth(orientation.w(), orientation.x(), orientation.y(), orientation.z());
    EXPECT_TRUE(frame(30, position, orientation));
    EXPECT_LT((ekf->getPosition() - position).norm(), 1e-3);
    // The filter's orientation, not its inverse (0.28 rad away).
    EXPECT_LT(angleBetween(ekf->getOrientation(), truth), 1e-3);
    // Half the trail (7 / 2 = 3) of measurements ends it.
    EXPECT_TRUE(frame(30, position, orientation));
    EXPECT_FALSE(init->isDone());
    EXPECT_TRUE(frame(30, position, orientation));
    EXPECT_TRUE(init->isDone());
}

TEST_F(EkfInit, MonocularFramesEndItAtOnce) {
    test::CameraRig mono({Eigen::Matrix4d::Identity()});
    store->stampNewestFrame(0, 0.0, 0.0);
    EXPECT_TRUE(init->update(*ekf, *store, *mono.camera, {}, mono.frames(), mono.set));
    EXPECT_TRUE(init->isDone());
}

TEST_F(EkfInit, KeyFrameNeedsTwentyFirstCameraPoints) {
    // 19 points: no key frame, so the next frame collects again.
    EXPECT_FALSE(frame(19));
    EXPECT_FALSE(frame(20));
    EXPECT_TRUE(frame(20));

    // Depth from another camera than the first does not count.
    init = odometry::EkfInit::create(parameters);
    EXPECT_FALSE(frame(30, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), 1));
    EXPECT_FALSE(frame(30));
    EXPECT_TRUE(frame(30));
}

TEST_F(EkfInit, TooFewMatchesRestartCollection) {
    EXPECT_FALSE(frame(30));
    EXPECT_TRUE(frame(30));
    EXPECT_TRUE(frame(30));
    // Two matches: the key frame and the count are dropped.
    EXPECT_FALSE(frame(2));
    EXPECT_FALSE(frame(30));
    EXPECT_TRUE(frame(30));
    EXPECT_TRUE(frame(30));
    EXPECT_FALSE(init->isDone());
    EXPECT_TRUE(frame(30));
    EXPECT_TRUE(init->isDone());
}

TEST_F(EkfInit, Creation) {
    parameters.odometry.useStereoObservations = false;
    EXPECT_EQ(odometry::EkfInit::create(parameters), nullptr);
    parameters.odometry.useStereoObservations = true;
    parameters.tracker.useStereo = false;
    EXPECT_EQ(
        test::exceptionText<std::runtime_error>([&] { odometry::EkfInit::create(parameters); }),
        "Tervalo error: EkfInit requires -useStereo.");
}

} // namespace
