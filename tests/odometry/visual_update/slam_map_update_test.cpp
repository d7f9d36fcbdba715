#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/map_point_uncertainty.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/visual_update/setting_values.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tests/odometry/ekf/recording_ekf.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/finite_difference.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::KeyFrameTrailMatch;
using odometry::SlamMapPoint;

// Values of vioMapUpdate.
using namespace odometry::visual_update_values;

Eigen::Vector4d turn(double angle, const Eigen::Vector3d &axis) {
    return util::quaternionToWxyz(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

Eigen::Vector4d multiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return util::quaternionLeftMatrix(a) * b;
}

// Same rotation (q and -q alike).
void expectSameRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double tolerance) {
    EXPECT_NEAR(std::abs(a.normalized().dot(b.normalized())), 1.0, tolerance)
        << a.transpose() << " vs " << b.transpose();
}

class PoseCounter : public odometry::DebugPublisher {
public:
    void beginPoseSet() override { ++sets; }
    void publishPoseMatrix(const std::array<float, 16> &) override { ++poses; }
    int sets = 0;
    int poses = 0;
};

// A camera turned a quarter turn on the IMU, three trail poses of a filter
// that is uncertain about them, and a store holding their frames.
class SlamMapUpdate : public ::testing::Test {
protected:
    SlamMapUpdate() {
        parameters.odometry.ekfPointCount = 2;
        imuToCamera = test::rigidTransform(
            Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix(),
            Eigen::Vector3d(0.05, 0.0, 0.02));
        rig = std::make_unique<test::CameraRig>(std::vector<Eigen::Matrix4d>{imuToCamera});
        for (int i = 0; i < 3; ++i) {
            poses[i - 1].position = Eigen::Vector3d(0.3 * (2 - i), 0.1 * i, 0.02 * i);
            poses[i - 1].orientation = turn(0.1 * i, Eigen::Vector3d(0.2, 0.1, 1.0));
        }
    }

    // The filter holding the poses; every trail pose position gets the
    // standard deviation `std`, every orientation quaternion component
    // `orientationStd`.
    std::unique_ptr<test::RecordingEkf> makeFilter(double std = 0.0, double orientationStd = 0.0) {
        auto ekf = test::filterWithPoses(parameters, poses);
        Eigen::MatrixXd covariance = ekf->getCovariance();
        const odometry::EkfStateLayout &layout = ekf->getStateLayout();
        const double scale = parameters.odometry.ekfBaseStd;
        for (int i = -1; i < 2; ++i) {
            const int p = i < 0 ? layout.pos : layout.cam + 7 * i;
            covariance.block<3, 3>(p, p) += std * std * scale * scale * Eigen::Matrix3d::Identity();
            const int q = i < 0 ? layout.ori : p + 3;
            covariance.block<4, 4>(q, q) +=
                orientationStd * orientationStd * scale * scale * Eigen::Matrix4d::Identity();
        }
        ekf->setCovariance(covariance);
        return std::make_unique<test::RecordingEkf>(std::move(ekf));
    }

    std::unique_ptr<odometry::EKFStateIndex> makeStore() {
        auto store = std::make_unique<odometry::EKFStateIndex>(parameters);
        store->addFrame(11, 1.1, 1.1);
        store->addFrame(12, 1.2, 1.2);
        return store;
    }

    // Camera of trail index i (-1 current) as a world-to-camera matrix,
    // optionally in a map frame that differs from the odometry's by `mapFromWorld`.
    Eigen::Matrix4d cameraOf(int i,
                             const Eigen::Matrix4d &mapFromWorld = Eigen::Matrix4d::Identity()) {
        return odometry::toWorldToCameraMatrix(poses[i].position, poses[i].orientation,
                                               imuToCamera) *
               mapFromWorld.inverse();
    }

    // A key frame of trail index i observing `points` (world coordinates).
    slam::Slam::KeyFramePose keyFrameOf(int i, const std::vector<Eigen::Vector3d> &points = {}) {
        slam::Slam::KeyFramePose keyFrame;
        keyFrame.pose = cameraOf(i);
        for (std::size_t k = 0; k < points.size(); ++k) {
            const Eigen::Vector4d X = keyFrame.pose * points[k].homogeneous();
            keyFrame.observations.push_back(
                {k, static_cast<float>(X.x() / X.z()), static_cast<float>(X.y() / X.z())});
        }
        return keyFrame;
    }

    // A point in front of every camera (they look along about world +y).
    static Eigen::Vector3d pointNumber(int k) {
        return Eigen::Vector3d(-1.0 + 0.4 * k, 5.0 + 0.3 * k, 0.5 - 0.2 * k);
    }

    void run(odometry::EKF &ekf, odometry::EKFStateIndex &store, const slam::Slam::Result &result,
             const std::vector<KeyFrameTrailMatch> &matches,
             odometry::DebugPublisher *publisher = nullptr) {
        auto visualUpdate = odometry::VisualUpdate::create(parameters);
        visualUpdate->setDebugPublisher(publisher);
        visualUpdate->slamMapUpdate(ekf, store, rig->frames(), result, matches);
    }

    odometry::Parameters parameters;
    Eigen::Matrix4d imuToCamera;
    std::unique_ptr<test::CameraRig> rig;
    std::map<int, test::PoseValue> poses;
};

TEST_F(SlamMapUpdate, CreationRefusesALimitBelowOne) {
    parameters.slam.vioMapUpdateIterations = 0;
    EXPECT_EQ(test::exceptionText<std::invalid_argument>(
                  [&] { odometry::VisualUpdate::create(parameters); }),
              "vioMapUpdateIterations must be at least 1, got 0");
}

TEST_F(SlamMapUpdate, StateOverwriteFillsTheFreePointSlots) {
    parameters.slam.vioMapUpdate = MAP_MODE_STATE_OVERWRITE;
    auto ekf = makeFilter();
    auto store = makeStore();
    slam::Slam::Result result;
    result.mapPoints = {{1, 5, pointNumber(0), {}},
                        {2, -1, pointNumber(1), {}},
                        {3, 7, pointNumber(2), {}},
                        {4, 9, pointNumber(3), {}}};
    result.keyFrames = {keyFrameOf(0)};
    // An invalid result changes nothing.
    run(*ekf, *store, result, {{1, 0, 11}});
    EXPECT_EQ(store->getPointSlotTracks(), (std::vector<int>{-1, -1}));

    result.valid = true;
    result.placed = true;
    run(*ekf, *store, result, {{1, 0, 11}});
    EXPECT_EQ(store->getPointSlotTracks(), (std::vector<int>{5, 7}));
    EXPECT_EQ(ekf->resetPoints, (std::vector<int>{0, 1}));
    EXPECT_TRUE(ekf->getPoint(0).isApprox(pointNumber(0)));
    EXPECT_TRUE(ekf->getPoint(1).isApprox(pointNumber(2)));
    EXPECT_TRUE(ekf->setPoses.empty());
    EXPECT_TRUE(ekf->updateRows.empty());
}

TEST_F(SlamMapUpdate, NoUsablePointMeasuresTheFirstMatchedPoseWithYawOnly) {
    // The key frame of trail pose 0 sits elsewhere, turned and slightly tilted.
    const Eigen::Vector3d keyFramePosition(1.0, -0.5, 0.3);
    const Eigen::Vector4d filterOrientation = poses[0].orientation;
    const Eigen::Vector4d keyFrameOrientation =
        multiply(multiply(filterOrientation, turn(0.3, Eigen::Vector3d::UnitZ())),
                 turn(0.02, Eigen::Vector3d::UnitX()));
    slam::Slam::Result result;
    result.valid = true;
    result.placed = true;
    result.keyFrames.resize(2);
    result.keyFrames[1].pose =
        odometry::toWorldToCameraMatrix(keyFramePosition, keyFrameOrientation, imuToCamera);
    struct Case {
        const char *name;
        int mode;
        // Mode 1: behind the first matched key frame; mode 2: a tracked point.
        SlamMapPoint point;
        std::string warning;
    };
    const Eigen::Vector3d behind =
        keyFramePosition -
        3.0 * (util::quaternionRotationMatrix(keyFrameOrientation).transpose() *
               imuToCamera.topLeftCorner<3, 3>().transpose() * Eigen::Vector3d::UnitZ());
    const std::vector<Case> cases = {
        {"reprojection",
         MAP_MODE_POINT_UPDATE_MATCHES,
         {1, -1, behind, {}},
         "Tervalo WARN: should not happen\n"},
        {"observations", MAP_MODE_POINT_UPDATE_OBSERVATIONS, {1, 4, pointNumber(0), {{1, 0}}}, ""},
    };
    for (const Case &c : cases) {
        parameters.slam.vioMapUpdate = c.mode;
        // A filter unsure of its trail poses.
        auto ekf = makeFilter(1.0, 1.0);
        auto store = makeStore();
        result.mapPoints = {c.point};
        testing::internal::CaptureStderr();
        run(*ekf, *store, result, {{1, 1, 11}});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.name;
        EXPECT_TRUE(ekf->updateRows.empty()) << c.name;
        // A measurement of that trail pose, not a move of the trajectory.
        EXPECT_TRUE(ekf->setPoses.empty()) << c.name;
        ASSERT_EQ(ekf->poseUpdates.size(), 1u) << c.name;
        const test::RecordingEkf::PoseUpdate &update = ekf->poseUpdates[0];
        ASSERT_EQ(update.poses.size(), 1u);
        EXPECT_EQ(update.poses[0].trailIndex, 0);
        EXPECT_FALSE(update.differences);
        EXPECT_TRUE(update.withOrientation);
        EXPECT_EQ(update.variance, double(parameters.slam.vioMapPoseUpdateNoise));
        // The filter takes the key frame's position; its orientation turns
        // by the key frame's yaw and keeps its tilt.
        EXPECT_LT((ekf->getTrailPosition(0) - keyFramePosition).norm(), 0.01) << c.name;
        expectSameRotation(ekf->getTrailOrientation(0),
                           multiply(filterOrientation, turn(0.3, Eigen::Vector3d::UnitZ())), 1e-4);
    }
}

// A key frame SLAM could not place, or placed only by trusting the odometry
// (one camera, no depth), carries only the odometry's pose and tracks: no
// mode feeds anything of its result back. Placed by the map, the same result
// is fed back.
TEST_F(SlamMapUpdate, KeyFramesPlacedWithoutTheMapAreNotFedBack) {
    std::vector<Eigen::Vector3d> points;
    for (int k = 0; k < 3; ++k) points.push_back(pointNumber(k));
    slam::Slam::Result result;
    result.valid = true;
    result.keyFrames = {keyFrameOf(0, points), keyFrameOf(-1, points)};
    result.keyFrames[0].pose = cameraOf(0, test::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.4, 0.0, 0.0)));
    for (int k = 0; k < 3; ++k) result.mapPoints.push_back({k, k == 0 ? 5 : -1, points[k], {{0, std::size_t(k)}}});
    struct Case {
        const char *name;
        bool placed, byOdometry, fedBack;
    };
    for (const Case &c : {Case{"not placed", false, false, false}, Case{"placed by the odometry", true, true, false},
                          Case{"placed by the map", true, false, true}}) {
        result.placed = c.placed;
        result.placedByOdometry = c.byOdometry;
        for (const int mode : {MAP_MODE_POINT_UPDATE_MATCHES, MAP_MODE_POINT_UPDATE_OBSERVATIONS,
                               MAP_MODE_STATE_OVERWRITE, MAP_MODE_POSE_UPDATE}) {
            parameters.slam.vioMapUpdate = mode;
            auto ekf = makeFilter(0.1);
            auto store = makeStore();
            const Eigen::VectorXd before = ekf->getState();
            run(*ekf, *store, result, {{1, 0, 11}, {0, 1, 12}});
            const bool touched = !(ekf->updateRows.empty() && ekf->poseUpdates.empty() && ekf->setPoses.empty() &&
                                   ekf->resetPoints.empty());
            EXPECT_EQ(touched, c.fedBack) << c.name << ", mode " << mode;
            if (!c.fedBack) EXPECT_EQ(ekf->getState(), before) << c.name << ", mode " << mode;
        }
    }
}

TEST_F(SlamMapUpdate, MapPointsUpdateTheMatchedTrailPoses) {
    std::vector<Eigen::Vector3d> points;
    for (int k = 0; k < 6; ++k) points.push_back(pointNumber(k));
    slam::Slam::Result result;
    result.valid = true;
    result.placed = true;
    // Key frames of trail poses 1, 0 and the current pose; the middle one is
    // not matched.
    result.keyFrames = {keyFrameOf(1, points), keyFrameOf(0, points), keyFrameOf(-1, points)};
    const std::vector<KeyFrameTrailMatch> matches = {{2, 0, 10}, {0, 2, 12}};

    // Reprojection into the matched key frames: two rows per match, at most
    // vioMapUpdateIterations points.
    parameters.slam.vioMapUpdate = MAP_MODE_POINT_UPDATE_MATCHES;
    parameters.slam.vioMapUpdateIterations = 3;
    for (int k = 0; k < 6; ++k) result.mapPoints.push_back({k, k, points[k], {}});
    {
        auto ekf = makeFilter(0.05);
        auto store = makeStore();
        run(*ekf, *store, result, matches);
        EXPECT_EQ(ekf->updateRows, (std::vector<Eigen::Index>{4, 4, 4}));
        EXPECT_TRUE(ekf->setPoses.empty());
    }

    // The key frames' own observations: only of points without a track and
    // only in matched key frames.
    parameters.slam.vioMapUpdate = MAP_MODE_POINT_UPDATE_OBSERVATIONS;
    result.mapPoints = {{0, -1, points[0], {{0, 0}, {1, 0}, {2, 0}}},
                        {1, 3, points[1], {{0, 1}, {2, 1}}},
                        {2, -1, points[2], {{1, 2}}}};
    {
        auto ekf = makeFilter(0.05);
        // The current pose is 3 cm off: the observations pull it back.
        Eigen::VectorXd state = ekf->getState();
        state.segment<3>(ekf->getStateLayout().pos) += Eigen::Vector3d(0.03, 0.0, -0.01);
        ekf->setState(state);
        auto store = makeStore();
        run(*ekf, *store, result, matches);
        EXPECT_EQ(ekf->updateRows, (std::vector<Eigen::Index>{4}));
        EXPECT_TRUE(ekf->setPoses.empty());
        EXPECT_LT((ekf->getPosition() - poses[-1].position).norm(), 0.02);
    }
}

TEST(MapPointUncertainty, ProjectionDerivativeByThePoint) {
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.3, -1.0, 0.2).normalized()).toRotationMatrix();
    const Eigen::Vector3d centre(0.2, -0.1, 0.3);
    const auto project = [&](const Eigen::VectorXd &X) -> Eigen::VectorXd {
        const Eigen::Vector3d y = rotation * (X - centre);
        return Eigen::Vector2d(y.x() / y.z(), y.y() / y.z());
    };
    const Eigen::Vector3d X = centre + rotation.transpose() * Eigen::Vector3d(0.5, -0.3, 2.0);
    EXPECT_TRUE(test::jacobiansMatch(odometry::projectionByPoint(rotation * (X - centre), rotation),
                                     test::numericalJacobian(project, X), test::tolerance::JACOBIAN_DOUBLE));
}

// The map's points are no better known than their observations make them:
// fed back, a few of them must not leave the filter surer of its position
// than the points are of theirs. Held exactly at their map positions they
// did, by orders of magnitude, and the filter then followed every error of
// the map.
TEST_F(SlamMapUpdate, MapPointsLeaveTheFilterNoSurerThanTheMapIsOfThem) {
    std::vector<Eigen::Vector3d> points;
    for (int k = 0; k < 3; ++k) points.push_back(pointNumber(k));
    slam::Slam::Result result;
    result.valid = true;
    result.placed = true;
    // Each point seen by the key frames of trail pose 0 and the current pose.
    result.keyFrames = {keyFrameOf(0, points), keyFrameOf(-1, points)};
    for (int k = 0; k < 3; ++k) {
        result.mapPoints.push_back({k, -1, points[k], {{0, std::size_t(k)}, {1, std::size_t(k)}}});
    }
    parameters.slam.vioMapUpdate = MAP_MODE_POINT_UPDATE_OBSERVATIONS;
    // A filter sure of its orientation that knows nothing of where it is.
    auto ekf = makeFilter(10.0);
    auto store = makeStore();
    run(*ekf, *store, result, {{1, 0, 11}, {0, 1, 12}});
    ASSERT_EQ(ekf->updateRows.size(), 3u);

    // Across its viewing ray a point seen twice is known to about its depth
    // times the pixel noise over the square root of two; three such points
    // can at best pin the camera by a further square root of three.
    const double focal = rig->frames()[0]->camera->getFocalLength();
    const double pixel = parameters.odometry.visualNoisePixels / focal;
    double nearest = 1e9;
    for (const Eigen::Vector3d &p : points) nearest = std::min(nearest, (p - poses[-1].position).norm());
    const double pointLateral = nearest * pixel / std::sqrt(2.0);
    const double scale = parameters.odometry.ekfBaseStd;
    const int pos = ekf->getStateLayout().pos;
    const Eigen::Matrix3d positionCovariance = ekf->getCovariance().block<3, 3>(pos, pos) / (scale * scale);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> spread(positionCovariance);
    EXPECT_GT(std::sqrt(spread.eigenvalues().minCoeff()), 0.3 * pointLateral / std::sqrt(3.0))
        << "position std " << spread.eigenvalues().cwiseSqrt().transpose() << " m";
}

TEST_F(SlamMapUpdate, PoseUpdatesKeepTheRelativeGeometryOfTheKeyFrames) {
    parameters.slam.vioMapUpdate = MAP_MODE_POSE_UPDATE;
    // The SLAM map frame is the odometry world turned and shifted: relative
    // measurements are the filter's own poses.
    const Eigen::Matrix4d mapFromWorld =
        test::rigidTransform(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                             Eigen::Vector3d(3.0, -2.0, 0.5));
    slam::Slam::Result result;
    result.valid = true;
    result.placed = true;
    for (int i : {1, 0, -1}) result.keyFrames.push_back({0.0, 0, cameraOf(i, mapFromWorld), {}});
    const std::vector<KeyFrameTrailMatch> matches = {{2, 0, 10}, {1, 1, 11}, {0, 2, 12}};

    auto ekf = makeFilter(0.05);
    auto store = makeStore();
    run(*ekf, *store, result, {matches[0]}); // one match: nothing
    EXPECT_TRUE(ekf->poseUpdates.empty());

    PoseCounter publisher;
    run(*ekf, *store, result, matches, &publisher);
    ASSERT_EQ(ekf->poseUpdates.size(), 1u);
    const test::RecordingEkf::PoseUpdate &update = ekf->poseUpdates[0];
    EXPECT_TRUE(update.differences);
    EXPECT_TRUE(update.withOrientation);
    EXPECT_DOUBLE_EQ(update.variance, static_cast<double>(parameters.slam.vioMapPoseUpdateNoise));
    ASSERT_EQ(update.poses.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        const int trailIndex = 1 - static_cast<int>(j);
        EXPECT_EQ(update.poses[j].trailIndex, trailIndex);
        EXPECT_TRUE(update.poses[j].position.isApprox(poses[trailIndex].position, 1e-9)) << j;
        expectSameRotation(update.poses[j].orientation, poses[trailIndex].orientation, 1e-12);
    }
    // The anchor is the filter's own pose, exactly.
    EXPECT_EQ(update.poses[2].orientation, poses[-1].orientation);
    EXPECT_EQ(publisher.sets, 1);
    EXPECT_EQ(publisher.poses, 3);

    // Absolute: the key-frame poses themselves, in the map frame.
    parameters.slam.vioMapPoseUpdateOption2 = false;
    parameters.slam.vioMapPoseUpdateAbsolute = true;
    auto absolute = makeFilter(0.05);
    run(*absolute, *store, result, matches);
    ASSERT_EQ(absolute->poseUpdates.size(), 1u);
    EXPECT_FALSE(absolute->poseUpdates[0].differences);
    const Eigen::Vector4d mapPosition = mapFromWorld * poses[-1].position.homogeneous();
    EXPECT_TRUE(absolute->poseUpdates[0].poses[2].position.isApprox(mapPosition.head<3>(), 1e-9));
}

TEST_F(SlamMapUpdate, PoseUpdateOnRequestUsesTheFirstTwoKeyFrames) {
    parameters.slam.vioMapUpdate = MAP_MODE_POSE_UPDATE_ON_REQUEST;
    slam::Slam::Result result;
    result.valid = true;
    result.placed = true;
    result.allowsPoseDifference = true;
    for (int i : {1, 0, -1}) result.keyFrames.push_back({0.0, 0, cameraOf(i), {}});
    const std::vector<KeyFrameTrailMatch> inOrder = {{2, 0, 10}, {1, 1, 11}, {0, 2, 12}};
    const std::vector<KeyFrameTrailMatch> secondFirst = {{1, 1, 11}, {0, 2, 12}};
    auto store = makeStore();

    // Refused without the ICP setting.
    auto ekf = makeFilter(0.05);
    run(*ekf, *store, result, inOrder);
    EXPECT_TRUE(ekf->poseUpdates.empty());

    parameters.slam.icpEnabled = true;
    run(*ekf, *store, result, secondFirst);
    EXPECT_TRUE(ekf->poseUpdates.empty());
    run(*ekf, *store, result, inOrder);
    ASSERT_EQ(ekf->poseUpdates.size(), 1u);
    ASSERT_EQ(ekf->poseUpdates[0].poses.size(), 2u);
    EXPECT_EQ(ekf->poseUpdates[0].poses[0].trailIndex, 1);
    EXPECT_EQ(ekf->poseUpdates[0].poses[1].trailIndex, 0);

    result.allowsPoseDifference = false;
    run(*ekf, *store, result, inOrder);
    EXPECT_EQ(ekf->poseUpdates.size(), 1u);
}

} // namespace
