#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <opencv2/core.hpp>
#include <vector>

#include "odometry/visual_update/collect_track_observations.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tracker/frame_visualization.hpp"
#include "odometry/visual_update/output.hpp"
#include "tracker/triangulate_two_views.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "util/bitmap.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "util/inertial_math.hpp"

namespace {

using odometry::FrameObservation;
using tracker::Feature;

Eigen::Vector3d inverseDepth(const Eigen::Vector3d &p) {
    Eigen::Matrix3d unused;
    return util::inverseDepthCoordinates(p, unused);
}

// Camera 0 at the IMU, camera 1 `baseline` metres to its right.
std::vector<Eigen::Matrix4d> stereoRig(double baseline = 0.1) {
    return {Eigen::Matrix4d::Identity(),
            test::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-baseline, 0, 0))};
}

class CollectObservations : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    odometry::Output output;
    std::vector<std::size_t> candidates{42};

    // A feature of a point given in camera-0 coordinates (= IMU coordinates),
    // seen by camera 0 and, when `stereo`, by the rig's camera 1.
    Feature featureOf(const test::CameraRig &rig, int id, const Eigen::Vector3d &X, bool stereo) {
        Feature f;
        f.id = id;
        f.cameraIndex = 0;
        f.status = Feature::STATUS_TRACKED;
        const Eigen::Vector2d pixel = rig.pixelOf(X);
        f.pixel = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        if (stereo) {
            const Eigen::Matrix4d T = rig.set.frames[1]->getExtrinsics();
            const Eigen::Vector2d second =
                rig.pixelOf(T.topLeftCorner<3, 3>() * X + T.topRightCorner<3, 1>());
            f.stereoCameraIndex = 1;
            f.stereoStatus = Feature::STATUS_TRACKED;
            f.stereoPixel = {static_cast<float>(second.x()), static_cast<float>(second.y())};
        }
        return f;
    }
};

TEST_F(CollectObservations, MonoAndStereoStorage) {
    test::CameraRig rig(stereoRig(), {{0.0, false}, {0.0, true}});
    odometry::EKFStateIndex store(parameters);
    const Eigen::Vector3d X(0.5, -0.2, 4.0);
    std::vector<Feature> features{featureOf(rig, 1, Eigen::Vector3d(-1.0, 0.6, 2.0), false),
                                  featureOf(rig, 2, X, true)};
    features[0].stereoCameraIndex = 1;  // a second camera whose status says "not tracked"
    features[0].stereoStatus = Feature::STATUS_LOST;
    odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                       parameters, nullptr);
    EXPECT_EQ(output.focalLength, 400.0f);
    EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 1}));
    const odometry::ObservationMap &stored = store.frameEntries()[0].observations;
    ASSERT_EQ(stored.size(), 2u);

    const FrameObservation &mono = stored.at(1);
    EXPECT_EQ(mono.cameraIndices, (std::array<int, 2>{0, -1}));
    EXPECT_TRUE(mono.measurements[0].coordinates.isApprox(Eigen::Vector2d(-0.5, 0.3), 1e-6));
    EXPECT_EQ(mono.measurements[0].measuredCoordinates, mono.measurements[0].coordinates);
    EXPECT_EQ(mono.measurements[0].pixel, Eigen::Vector2d(120.0, 360.0));
    // Camera 0 reads row by row.
    EXPECT_DOUBLE_EQ(mono.measurements[0].readoutFraction, 360.0 / 480.0);
    EXPECT_EQ(mono.measurements[1].pixel, Eigen::Vector2d(-1.0, -1.0));
    EXPECT_FALSE(mono.hasStereoDepth);
    EXPECT_EQ(mono.depthPoint, Eigen::Vector3d::Zero());
    EXPECT_EQ(features[0].depth, -1.0f);

    const FrameObservation &stereo = stored.at(2);
    EXPECT_EQ(stereo.cameraIndices, (std::array<int, 2>{0, 1}));
    EXPECT_TRUE(stereo.hasStereoDepth);
    EXPECT_TRUE(stereo.depthPoint.isApprox(inverseDepth(X), 1e-6));
    // Camera 1 reads column by column.
    EXPECT_DOUBLE_EQ(stereo.measurements[1].readoutFraction, 360.0 / 640.0);
    EXPECT_GT(stereo.depthPointCovariance(2, 2), 0.0);
    EXPECT_TRUE(stereo.depthPointCovariance.isApprox(
        stereo.depthPointJacobian * stereo.depthPointJacobian.transpose()));
    // A feature without depth gets the distance of its triangulated point.
    EXPECT_NEAR(features[1].depth, X.norm(), 1e-4);
}

TEST_F(CollectObservations, DepthPairTakesItsPointFromTheDepthImage) {
    // An aligned depth pair: frame 1 is the depth image of camera 0, at its
    // place; 4 m everywhere but in a hole around pixel (100, 100).
    test::CameraRig rig({Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()});
    std::shared_ptr<util::Bitmap> depth = util::Bitmap::createZeroed(
        test::CameraRig::WIDTH, test::CameraRig::HEIGHT, 1, util::Bitmap::DataType::UINT16);
    depth->asMat().setTo(cv::Scalar(4000));
    depth->asMat()(cv::Rect(95, 95, 10, 10)).setTo(cv::Scalar(0));
    tracker::Frame &depthFrame = *rig.set.frames[1];
    depthFrame.setDepth(true);
    depthFrame.depthFrame = tracker::DepthFrame::create(parameters);
    depthFrame.depthFrame->reset(test::CameraRig::WIDTH, test::CameraRig::HEIGHT, 0.001, true,
                                 rig.camera, rig.camera, Eigen::Matrix4d::Identity(),
                                 Eigen::Matrix4d::Identity());
    depthFrame.depthFrame->setDepthBitmap(depth);

    odometry::EKFStateIndex store(parameters);
    const Eigen::Vector3d X(0.5, -0.2, 4.0);
    std::vector<Feature> features{featureOf(rig, 1, X, true),
                                  featureOf(rig, 2, Eigen::Vector3d(-0.55, -0.35, 1.0), true)};
    // The tracker's projection of the depth point lands on the depth cell's
    // centre, not exactly on the feature.
    features[0].stereoPixel.x += 0.4f;
    ASSERT_NEAR(features[1].pixel.x, 100.0f, 1e-3);
    odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                       parameters, nullptr);
    EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 1}));

    const FrameObservation &pair = store.frameEntries()[0].observations.at(1);
    EXPECT_EQ(pair.cameraIndices, (std::array<int, 2>{0, 1}));
    EXPECT_TRUE(pair.hasStereoDepth);
    EXPECT_TRUE(pair.depthPoint.isApprox(inverseDepth(X), 1e-9));
    // The depth camera's measurement is the depth point's, seen from camera 1;
    // its coordinates only repeat camera 0's, so its update rows are the
    // inverse depth, weighed as a 1 px coordinate row (0.003 per metre for
    // 1 px at a focal length of 400).
    EXPECT_TRUE(pair.measurements[1].coordinates.isApprox(pair.measurements[0].coordinates, 1e-12));
    EXPECT_NEAR(pair.measurements[1].inverseDepth, 1.0 / X.z(), 1e-12);
    EXPECT_NEAR(pair.measurements[1].depthRowScale, 1.0 / (400.0 * 0.003), 1e-12);
    EXPECT_EQ(pair.measurements[0].depthRowScale, 0.0);
    // The point follows the first camera's coordinates; the depth has its
    // own noise, constant in inverse depth (depth noise growing with the
    // square of the depth), in units of the coordinates' noise.
    Eigen::Matrix<double, 3, 4> jacobian = Eigen::Matrix<double, 3, 4>::Zero();
    jacobian(0, 0) = jacobian(1, 1) = 1.0;
    EXPECT_EQ(pair.depthPointJacobian, jacobian);
    EXPECT_EQ(pair.depthPointCovariance(0, 0), 1.0);
    EXPECT_EQ(pair.depthPointCovariance(1, 1), 1.0);
    EXPECT_NEAR(pair.depthPointCovariance(2, 2), std::pow(0.003 * 400.0, 2), 1e-9);
    EXPECT_TRUE(pair.depthPointCovariance.isDiagonal());
    EXPECT_NEAR(features[0].depth, X.norm(), 1e-4);

    // Without depth at its pixel a feature is a single-camera observation.
    const FrameObservation &hole = store.frameEntries()[0].observations.at(2);
    EXPECT_EQ(hole.cameraIndices, (std::array<int, 2>{0, -1}));
    EXPECT_FALSE(hole.hasStereoDepth);

    // The depth variance scale applies along the ray as for stereo points.
    parameters.odometry.depthErrorScale = 0.1f;
    odometry::EKFStateIndex scaled(parameters);
    std::vector<Feature> again{featureOf(rig, 1, X, true)};
    odometry::collectTrackObservations(scaled, again, output, candidates, rig.frames(), parameters,
                                       nullptr);
    const FrameObservation &precise = scaled.frameEntries()[0].observations.at(1);
    EXPECT_LT(precise.depthPointCovariance(2, 2), 0.05 * pair.depthPointCovariance(2, 2));
    // The depth rows weigh by the same scale; without a positive one there
    // is no noise to weigh by and no depth row.
    EXPECT_NEAR(precise.measurements[1].depthRowScale, 10.0 * pair.measurements[1].depthRowScale,
                1e-5);
    parameters.odometry.depthErrorScale = 0.0f;
    odometry::EKFStateIndex exact(parameters);
    std::vector<Feature> third{featureOf(rig, 1, X, true)};
    odometry::collectTrackObservations(exact, third, output, candidates, rig.frames(), parameters,
                                       nullptr);
    EXPECT_EQ(exact.frameEntries()[0].observations.at(1).measurements[1].depthRowScale, 0.0);
}

TEST_F(CollectObservations, StereoDistanceLimit) {
    parameters.odometry.stereoMaxDistanceEnabled = true;
    test::CameraRig rig(stereoRig());
    odometry::EKFStateIndex store(parameters);
    std::vector<Feature> features{featureOf(rig, 1, Eigen::Vector3d(1.0, 0.5, 25.0), true),
                                  featureOf(rig, 2, Eigen::Vector3d(1.0, 0.5, 15.0), true)};
    odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                       parameters, nullptr);
    EXPECT_EQ(candidates.size(), 2u);
    const FrameObservation &far = store.frameEntries()[0].observations.at(1);
    EXPECT_FALSE(far.hasStereoDepth);
    EXPECT_EQ(far.cameraIndices[1], -1);
    EXPECT_NEAR(far.depthPoint.z(), 1.0 / 25.0, 1e-4);  // the depth point stays
    EXPECT_EQ(features[0].stereoCameraIndex, -1);
    EXPECT_EQ(features[0].stereoStatus, Feature::STATUS_NONE);
    EXPECT_EQ(features[0].depth, -1.0f);

    const FrameObservation &near = store.frameEntries()[0].observations.at(2);
    EXPECT_TRUE(near.hasStereoDepth);
    EXPECT_EQ(near.cameraIndices[1], 1);
    EXPECT_EQ(features[1].stereoStatus, Feature::STATUS_TRACKED);
}

TEST_F(CollectObservations, FeaturesThatCannotBeUsed) {
    test::CameraRig narrow(stereoRig(0.0005));
    odometry::EKFStateIndex store(parameters);
    std::vector<Feature> features{featureOf(narrow, 1, Eigen::Vector3d(0.1, 0.1, 0.5), true),
                                  featureOf(narrow, 2, Eigen::Vector3d(0.1, 0.1, 0.5), false)};
    odometry::collectTrackObservations(store, features, output, candidates, narrow.frames(),
                                       parameters, nullptr);
    // The stereo pair with a 0.5 mm baseline is dropped; the mono feature stays.
    EXPECT_EQ(candidates, std::vector<std::size_t>{1});
    EXPECT_FALSE(store.frameEntries()[0].observations.contains(1));

    // A stereo partner without a frame.
    test::CameraRig rig(stereoRig());
    odometry::EKFStateIndex other(parameters);
    std::vector<Feature> stereo{featureOf(rig, 1, Eigen::Vector3d(0.1, 0.1, 2.0), true)};
    std::vector<const tracker::Frame *> frames = rig.frames();
    frames[1] = nullptr;
    odometry::collectTrackObservations(other, stereo, output, candidates, frames, parameters,
                                       nullptr);
    EXPECT_TRUE(candidates.empty());
    EXPECT_TRUE(other.frameEntries()[0].observations.empty());
    // A camera index outside the frame list is a programming error.
    frames.resize(1);
    EXPECT_THROW(odometry::collectTrackObservations(other, stereo, output, candidates, frames,
                                                    parameters, nullptr),
                 std::out_of_range);
}

TEST_F(CollectObservations, OneCandidatePerTrack) {
    test::CameraRig rig(stereoRig());
    odometry::EKFStateIndex store(parameters);
    std::vector<Feature> features{featureOf(rig, 5, Eigen::Vector3d(0.1, 0.1, 2.0), true),
                                  featureOf(rig, 5, Eigen::Vector3d(-0.3, 0.2, 3.0), false)};
    odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                       parameters, nullptr);
    EXPECT_EQ(candidates, std::vector<std::size_t>{0});
    const FrameObservation &o = store.frameEntries()[0].observations.at(5);
    EXPECT_EQ(o.cameraIndices[1], 1);
    EXPECT_TRUE(o.hasStereoDepth);
}

TEST_F(CollectObservations, DepthVarianceScaleActsAlongTheRay) {
    test::CameraRig rig(stereoRig());
    const Eigen::Vector3d X(0.8, -0.4, 3.0);
    Eigen::Vector3d ray;
    auto covarianceOfPoint = [&](float scale) {
        parameters.odometry.depthErrorScale = scale;
        odometry::EKFStateIndex store(parameters);
        std::vector<Feature> features{featureOf(rig, 1, X, true)};
        odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                           parameters, nullptr);
        const FrameObservation &o = store.frameEntries()[0].observations.at(1);
        // The first camera's viewing ray as measured.
        ray = o.measurements[0].coordinates.homogeneous().normalized();
        Eigen::Matrix3d J;
        util::inverseDepthCoordinates(o.depthPoint, J);
        return Eigen::Matrix3d(J * o.depthPointCovariance * J.transpose());
    };
    const Eigen::Matrix3d plain = covarianceOfPoint(1.0f);
    const Eigen::Matrix3d scaled = covarianceOfPoint(2.0f);
    const Eigen::Vector3d across1 = ray.cross(Eigen::Vector3d::UnitX()).normalized();
    const Eigen::Vector3d across2 = ray.cross(across1);
    EXPECT_NEAR(ray.dot(scaled * ray), 4.0 * ray.dot(plain * ray), 1e-6 * ray.dot(plain * ray));
    const double tolerance = 1e-9 * plain.norm();
    for (const Eigen::Vector3d &u : {across1, across2}) {
        EXPECT_NEAR(u.dot(scaled * u), u.dot(plain * u), tolerance);
        EXPECT_NEAR(u.dot(scaled * ray), u.dot(plain * ray), tolerance);
    }
}

TEST_F(CollectObservations, RollingShutterCorrectionAcrossFrames) {
    // Camera 0 has a 20 ms readout, camera 1 a global shutter.
    const double roll = 0.02;
    test::CameraRig rig(stereoRig(), {{roll, false}, {0.0, false}});
    odometry::EKFStateIndex store(parameters);
    odometry::FrameVisualization visualization;
    const Eigen::Vector3d X0(0.3, 0.1, 2.0), X1(0.34, 0.12, 2.0);
    std::vector<Feature> first{featureOf(rig, 1, X0, true)};
    odometry::collectTrackObservations(store, first, output, candidates, rig.frames(), parameters,
                                       &visualization);
    store.addFrame(1, 0.1, 0.1);
    store.stampNewestFrame(1, 0.1, 0.1);
    std::vector<Feature> second{featureOf(rig, 1, X1, true)};
    odometry::collectTrackObservations(store, second, output, candidates, rig.frames(),
                                       parameters, &visualization);

    const FrameObservation &o = store.frameEntries()[0].observations.at(1);
    const odometry::CameraMeasurement &m = o.measurements[0];
    // The first camera's coordinates moved to mid-readout.
    const odometry::CameraMeasurement &previous =
        store.frameEntries()[1].observations.at(1).measurements[0];
    const double dt = 0.1 + (m.readoutFraction - previous.readoutFraction) * roll;
    const Eigen::Vector2d velocity = (X1.head<2>() / X1.z() - X0.head<2>() / X0.z()) / dt;
    EXPECT_TRUE(m.coordinateVelocity.isApprox(velocity, 1e-4));
    EXPECT_TRUE(m.coordinates.isApprox(
        m.measuredCoordinates - (m.readoutFraction - 0.5) * roll * m.coordinateVelocity, 1e-12));
    // The global-shutter camera follows the corrected ray at the feature's depth,
    // and the re-triangulated depth point agrees with it.
    ASSERT_TRUE(o.hasStereoDepth);
    const Eigen::Vector3d corrected =
        second[0].depth * Eigen::Vector3d(m.coordinates.x(), m.coordinates.y(), 1.0).normalized();
    const Eigen::Vector3d inSecond = corrected - Eigen::Vector3d(0.1, 0.0, 0.0);
    EXPECT_TRUE(o.measurements[1].coordinates.isApprox(inSecond.head<2>() / inSecond.z(), 1e-9));
    EXPECT_TRUE(o.depthPoint.isApprox(inverseDepth(corrected), 1e-6));

    // Visualization: trails and the correction record, converted to pixels.
    EXPECT_EQ(visualization.trackTrails.at(1).pixels.size(), 2u);
    ASSERT_FALSE(visualization.rollingShutter.empty());
    const auto &record = visualization.rollingShutter.back();
    EXPECT_TRUE(record.measured.isApprox(m.pixel, 1e-4));
    EXPECT_TRUE(record.velocity.isApprox(400.0 * m.coordinateVelocity, 1e-9));
}

TEST_F(CollectObservations, FailedRetriangulationDropsTheStereoDepth) {
    // Camera 1 sits 3 m ahead of camera 0; the feature's own depth (2 m)
    // puts the corrected point behind it, so the re-triangulation fails.
    test::CameraRig rig(
        {Eigen::Matrix4d::Identity(),
         test::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.2, 0.0, -3.0))},
        {{0.02, false}, {0.0, false}});
    odometry::EKFStateIndex store(parameters);
    std::vector<Feature> features{featureOf(rig, 1, Eigen::Vector3d(1.0, 0.5, 5.0), true)};
    features[0].depth = 2.0f;
    odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                       parameters, nullptr);
    EXPECT_EQ(candidates, std::vector<std::size_t>{0});
    const FrameObservation &o = store.frameEntries()[0].observations.at(1);
    EXPECT_FALSE(o.hasStereoDepth);
    EXPECT_TRUE(o.depthPoint.allFinite());
    EXPECT_TRUE(o.depthPointCovariance.allFinite());
    EXPECT_TRUE(o.depthPointJacobian.allFinite());
}

TEST_F(CollectObservations, FeatureDepthReplacesTheSecondCamera) {
    parameters.odometry.dropSecondCameraWithDepth = true;
    test::CameraRig rig(stereoRig());
    odometry::EKFStateIndex store(parameters);
    std::vector<Feature> features{featureOf(rig, 1, Eigen::Vector3d(0.2, 0.1, 2.0), true)};
    features[0].depth = 4.0f;
    odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                       parameters, nullptr);
    const FrameObservation &o = store.frameEntries()[0].observations.at(1);
    EXPECT_EQ(o.cameraIndices[1], -1);
    // 4 m along the first camera's ray.
    EXPECT_NEAR(1.0 / o.depthPoint.z(), 4.0 / Eigen::Vector3d(0.1, 0.05, 1.0).norm(), 1e-4);
    EXPECT_NEAR(o.depthPoint.x(), 0.1, 1e-5);
}

} // namespace
