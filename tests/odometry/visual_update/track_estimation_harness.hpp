#ifndef TERVALO_TESTS_ODOMETRY_TRACK_ESTIMATION_HARNESS_HPP
#define TERVALO_TESTS_ODOMETRY_TRACK_ESTIMATION_HARNESS_HPP

// Synthetic tracks for the per-track point estimators, and the one check of
// their derivative outputs against central differences. A track is a list of
// observations, each with its own trail pose parameters: the camera centre
// (moving one to one with the trail position) and the trail quaternion, which
// turns the camera about that centre. The camera time shift moves every image
// observation along its velocity and every depth point along the image
// motion of its stereo pair.

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "odometry/visual_update/trail_camera_pose.hpp"
#include "tracker/triangulate_two_views.hpp"
#include "tests/support/finite_difference.hpp"

namespace test {

struct SceneObservation {
    odometry::ObservationReference reference;
    // The camera's rotation on the IMU (A of the IMU-to-camera transform).
    Eigen::Matrix3d cameraOnImu = Eigen::Matrix3d::Identity();
    // The trail pose's quaternion (w, x, y, z).
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Vector2d coordinates = Eigen::Vector2d::Zero();
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
    bool hasDepth = false;
    Eigen::Vector3d depthPoint = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 3, 4> depthPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d depthPointCovariance = Eigen::Matrix3d::Zero();
    // The other camera's observation of the same frame, whose velocity also
    // moves the depth point; -1 for none.
    int partner = -1;

    Eigen::Matrix3d worldToCamera() const {
        return cameraOnImu * util::quaternionRotationMatrix(orientation);
    }
};

// A unit quaternion (w, x, y, z) of a turn by `angle` about `axis`.
inline Eigen::Vector4d turn(double angle, const Eigen::Vector3d &axis) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// An observation of the world point X by a camera at `centre`, its exact
// normalized coordinates included.
inline SceneObservation observe(const Eigen::Vector3d &X, int frameIndex, std::size_t cameraIndex,
                                const Eigen::Vector3d &centre, const Eigen::Vector4d &orientation,
                                const Eigen::Matrix3d &cameraOnImu = Eigen::Matrix3d::Identity()) {
    SceneObservation o;
    o.reference = {frameIndex, cameraIndex};
    o.cameraOnImu = cameraOnImu;
    o.orientation = orientation;
    o.centre = centre;
    const Eigen::Vector3d inCamera = o.worldToCamera() * (X - centre);
    o.coordinates = inCamera.head<2>() / inCamera.z();
    return o;
}

// Gives `first` the depth point that the two-view triangulation makes of its
// coordinates and those of `second` (another camera of the same frame).
inline bool addDepthPoint(std::vector<SceneObservation> &observations, int first, int second) {
    SceneObservation &a = observations[first];
    const SceneObservation &b = observations[second];
    const Eigen::Matrix3d Ma = a.worldToCamera();
    const Eigen::Matrix3d Mb = b.worldToCamera();
    Eigen::Matrix4d relative = Eigen::Matrix4d::Identity();
    relative.topLeftCorner<3, 3>() = Ma * Mb.transpose();
    relative.topRightCorner<3, 1>() = Ma * (b.centre - a.centre);
    a.hasDepth = odometry::triangulateTwoViews(a.coordinates, b.coordinates, relative,
                                               a.depthPoint, &a.depthPointCovariance,
                                               &a.depthPointJacobian);
    a.partner = second;
    return a.hasDepth;
}

class TrackScene {
public:
    std::vector<SceneObservation> observations;
    int layout = 2;
    bool hasDepthPoints = false;

    // The parameter blocks at their values: per observation its camera
    // centre (3) and trail quaternion (4), then the time shift (1, at 0).
    std::vector<Eigen::VectorXd> blocks() const {
        std::vector<Eigen::VectorXd> out;
        for (const SceneObservation &o : observations) {
            out.emplace_back(o.centre);
            out.emplace_back(o.orientation);
        }
        out.emplace_back(Eigen::VectorXd::Zero(1));
        return out;
    }

    std::vector<std::string> blockNames() const {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < observations.size(); ++i) {
            names.push_back("position " + std::to_string(i));
            names.push_back("orientation " + std::to_string(i));
        }
        names.push_back("time shift");
        return names;
    }

    // The observation set at the given block values; it points into this
    // scene's lists, which the next call rebuilds.
    odometry::TrackObservationSet build(const std::vector<Eigen::VectorXd> &values,
                                        bool computeJacobians, bool computeTimeShiftDerivative) {
        const double tau = values.back()(0);
        poses.clear();
        coordinates.clear();
        velocities.clear();
        odometry::TrackObservationSet set;
        for (std::size_t i = 0; i < observations.size(); ++i) {
            const SceneObservation &o = observations[i];
            const Eigen::Vector4d q = values[2 * i + 1];
            std::array<Eigen::Matrix3d, 4> rotationDerivatives;
            const Eigen::Matrix3d R = util::quaternionRotationMatrix(q, &rotationDerivatives);
            odometry::TrailCameraPose &pose = poses.emplace_back();
            pose.position = values[2 * i];
            pose.worldToCamera = o.cameraOnImu * R;
            for (int k = 0; k < 4; ++k) {
                pose.worldToCameraDerivatives[k] = o.cameraOnImu * rotationDerivatives[k];
            }
            pose.hasDepth = o.hasDepth;
            pose.depthPoint = o.depthPoint;
            if (o.hasDepth && o.partner >= 0) {
                Eigen::Vector4d imageMotion;
                imageMotion << o.velocity, observations[o.partner].velocity;
                pose.depthPoint += tau * (o.depthPointJacobian * imageMotion);
            }
            pose.depthPointJacobian = o.depthPointJacobian;
            pose.depthPointCovariance = o.depthPointCovariance;
            coordinates.push_back(o.coordinates + tau * o.velocity);
            velocities.push_back(o.velocity);
            set.observations.push_back(o.reference);
        }
        set.coordinates = &coordinates;
        set.coordinateVelocities = &velocities;
        set.cameraPoses = &poses;
        set.layout = layout;
        set.hasDepthPoints = hasDepthPoints;
        set.computeJacobians = computeJacobians;
        set.computeTimeShiftDerivative = computeTimeShiftDerivative;
        return set;
    }

    odometry::TrackObservationSet build(bool computeJacobians = false,
                                        bool computeTimeShiftDerivative = false) {
        return build(blocks(), computeJacobians, computeTimeShiftDerivative);
    }

    std::vector<odometry::TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;
};

// A track of X over four frames of a turning camera pair: the first camera
// in every frame (frame indices 3, 2, 1, 0), then the second camera in the
// frames of indices 2 and 1 (layout 0, per-camera lists), whose first-camera
// observations carry the stereo depth points. `noise` scales a fixed pattern
// of coordinate errors; every observation moves with its own velocity.
inline TrackScene turningStereoTrack(const Eigen::Vector3d &X, double noise) {
    const Eigen::Matrix3d first =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
    const Eigen::Matrix3d second =
        Eigen::AngleAxisd(-0.15, Eigen::Vector3d(0.1, 1.0, -0.3).normalized()).toRotationMatrix();
    const Eigen::Vector3d centres[] = {
        {0.0, 0.0, 0.0}, {0.3, 0.1, -0.05}, {0.7, -0.1, 0.1}, {1.1, 0.05, 0.2}};
    const Eigen::Vector4d orientations[] = {
        turn(0.05, {0.0, 1.0, 0.2}), turn(-0.1, {0.3, 1.0, 0.0}), turn(0.12, {1.0, 0.2, 0.4}),
        turn(-0.2, {0.1, 1.0, -0.2})};
    TrackScene scene;
    scene.layout = 0;
    for (int f = 0; f < 4; ++f) {
        scene.observations.push_back(observe(X, 3 - f, 0, centres[f], orientations[f], first));
    }
    for (int f : {1, 2}) {
        const Eigen::Vector3d centre = centres[f] + Eigen::Vector3d(0.08, 0.0, 0.0);
        scene.observations.push_back(observe(X, 3 - f, 1, centre, orientations[f], second));
    }
    for (std::size_t i = 0; i < scene.observations.size(); ++i) {
        SceneObservation &o = scene.observations[i];
        const double k = static_cast<double>(i);
        o.coordinates += noise * Eigen::Vector2d(std::sin(3.0 * k + 1.0), std::cos(5.0 * k));
        o.velocity = Eigen::Vector2d(0.2 * std::cos(2.0 * k), -0.3 + 0.1 * k);
    }
    addDepthPoint(scene.observations, 1, 4);
    addDepthPoint(scene.observations, 2, 5);
    return scene;
}

// The derivative outputs of an estimation, as blocks in the order of
// TrackScene::blocks.
inline std::vector<Eigen::MatrixXd> derivativeBlocks(const odometry::TriangulatedPoint &point) {
    std::vector<Eigen::MatrixXd> out;
    for (std::size_t i = 0; i < point.dPointdPosition.size(); ++i) {
        out.emplace_back(point.dPointdPosition[i]);
        out.emplace_back(i < point.dPointdOrientation.size()
                             ? Eigen::MatrixXd(point.dPointdOrientation[i])
                             : Eigen::MatrixXd());
    }
    out.emplace_back(point.dPointdTimeShift);
    return out;
}

// The point that an estimator gives for an observation set.
using PointOfSet = std::function<Eigen::Vector3d(const odometry::TrackObservationSet &)>;

// Checks every derivative output (`analytic`, blocks as TrackScene::blocks)
// against central differences of the whole estimation by every block.
inline ::testing::AssertionResult derivativesMatchDifferences(
    TrackScene &scene, const PointOfSet &pointOf, const std::vector<Eigen::MatrixXd> &analytic,
    double tolerance = tolerance::JACOBIAN_DOUBLE, double step = 1e-6) {
    const BlockFunction f = [&](const std::vector<Eigen::VectorXd> &values) {
        return Eigen::VectorXd(pointOf(scene.build(values, false, false)));
    };
    return blockJacobiansMatch(f, scene.blocks(), analytic, tolerance, scene.blockNames(), step);
}

} // namespace test

#define EXPECT_DERIVATIVES_MATCH_DIFFERENCES(scene, pointOf, analytic, ...) \
    EXPECT_TRUE(::test::derivativesMatchDifferences((scene), (pointOf), (analytic), ##__VA_ARGS__))

#endif
