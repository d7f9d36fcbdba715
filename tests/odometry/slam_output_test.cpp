// Outputs of the odometry with SLAM in map coordinates: the coordinate
// transformer's re-posed filter, the point cloud of map points and visual
// points, and whole sessions whose SLAM map is the odometry world moved by a
// known transform; a second recording placed by the map of the first.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "odometry/control.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/session.hpp"
#include "odometry/slam_point_cloud.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "slam/slam.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/trajectory_error.hpp"

namespace {

// The rotation R(q) of a (w, x, y, z) quaternion: world vectors into the IMU frame.
Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
}

Eigen::Matrix4d rigid(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    m.topRightCorner<3, 1>() = translation;
    return m;
}

Eigen::Vector3d apply(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    return (m * p.homogeneous()).head<3>();
}

// A gravity-aligned map (as SLAM keeps it): a turn about the vertical and a shift.
Eigen::Matrix4d mapFromOdometry() {
    return rigid(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                 Eigen::Vector3d(1.5, -2.0, 0.4));
}

// A filter that has moved and turned for a while, with a trail of poses.
std::unique_ptr<odometry::EKF> movedFilter(const odometry::Parameters &parameters) {
    std::unique_ptr<odometry::EKF> ekf = odometry::EKF::create(parameters);
    const Eigen::Quaterniond start(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, -0.3, 1.0).normalized()));
    ekf->initialize(Eigen::Vector3d(0.3, 0.2, 1.1), Eigen::Vector4d(start.w(), start.x(), start.y(), start.z()),
                    Eigen::Vector3d(0.5, -0.2, 0.1), true, 0.1);
    for (int i = 0; i <= 40; ++i) {
        const double t = 0.01 * i;
        ekf->predict(t, Eigen::Vector3d(0.1, -0.2, 0.6), Eigen::Vector3d(0.4, 0.3, 9.9));
        if (i % 10 == 5) ekf->augmentTrail(-1);
    }
    return ekf;
}

TEST(SlamOutputTransformer, SyncReposesTheFilterIntoMapCoordinates) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    const std::unique_ptr<odometry::EKF> ekf = movedFilter(parameters);
    odometry::CoordinateTransformer transformer(parameters);
    transformer.imuToCamera =
        rigid(Eigen::AngleAxisd(1.2, Eigen::Vector3d(1.0, 0.5, -0.2).normalized()).toRotationMatrix(),
              Eigen::Vector3d(0.05, -0.02, 0.01));
    transformer.ready = true;

    // Identity transforms: the session's own state, through any camera.
    transformer.syncFromEkf(*ekf);
    const odometry::EKF &map = transformer.mapEkf();
    EXPECT_TRUE(map.getPosition().isApprox(ekf->getPosition(), 1e-12));
    EXPECT_TRUE(rotationOf(map.getOrientation()).isApprox(rotationOf(ekf->getOrientation()), 1e-12));
    EXPECT_TRUE(map.getVelocity().isApprox(ekf->getVelocity(), 1e-12));
    EXPECT_TRUE(map.getPositionCovariance().isApprox(ekf->getPositionCovariance(), 1e-9));

    const Eigen::Matrix4d m = mapFromOdometry();
    const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
    transformer.odometryToMap = m;
    transformer.mapToOdometry = m.inverse();
    // Twice: the private filter keeps nothing of the previous sync.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        transformer.syncFromEkf(*ekf);
        EXPECT_TRUE(map.getPosition().isApprox(apply(m, ekf->getPosition()), 1e-12));
        EXPECT_TRUE(rotationOf(map.getOrientation()).isApprox(rotationOf(ekf->getOrientation()) * r.transpose(), 1e-12));
        EXPECT_TRUE(map.getVelocity().isApprox(r * ekf->getVelocity(), 1e-12));
        EXPECT_TRUE(map.getPositionCovariance().isApprox(r * ekf->getPositionCovariance() * r.transpose(), 1e-9));
        EXPECT_TRUE(map.getVelocityCovariance().isApprox(r * ekf->getVelocityCovariance() * r.transpose(), 1e-9));
        EXPECT_EQ(map.getBga(), ekf->getBga());
        EXPECT_EQ(map.getBaa(), ekf->getBaa());
        EXPECT_EQ(map.getBgaVariance(), ekf->getBgaVariance());
        // The newest trail pose, which the output's angular velocity starts from, moves along.
        EXPECT_TRUE(map.getTrailPosition(0).isApprox(apply(m, ekf->getTrailPosition(0)), 1e-12));
        EXPECT_TRUE(rotationOf(map.getTrailOrientation(0))
                        .isApprox(rotationOf(ekf->getTrailOrientation(0)) * r.transpose(), 1e-12));
    }

    // Trail poses map the same way, one at a time.
    const auto [position, orientation] =
        transformer.toMapImuPose(ekf->getTrailPosition(2), ekf->getTrailOrientation(2));
    EXPECT_TRUE(position.isApprox(apply(m, ekf->getTrailPosition(2)), 1e-12));
    EXPECT_TRUE(rotationOf(orientation).isApprox(rotationOf(ekf->getTrailOrientation(2)) * r.transpose(), 1e-12));
}

TEST(SlamOutputTransformer, TrailPoseBeforeTheFirstCameraAndPoolLimit) {
    odometry::Parameters parameters;
    odometry::CoordinateTransformer transformer(parameters);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  transformer.toMapImuPose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0));
              }),
              "Tervalo error: x:43");
    std::vector<std::shared_ptr<std::vector<odometry::Output::PoseTrailPose>>> held;
    for (int i = 0; i < 100; ++i) held.push_back(transformer.poseTrailPool.acquire());
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { transformer.poseTrailPool.acquire(); }),
              "Tervalo error: Allocator `coordinate transformer pose trail` reached max capacity: 100.");
}

// ---------------------------------------------------------------------------

// An observation of a track in a store entry by `camera` (-1: none) at a
// pixel that encodes entry and track.
void observe(odometry::EKFStateIndex &store, int entry, int trackId, int camera) {
    odometry::FrameObservation o;
    o.cameraIndices = {camera, camera == 0 ? 1 : -1};
    o.measurements[0].pixel = Eigen::Vector2d(100.0 * entry + trackId, 7.0);
    store.frameEntries().at(entry).observations[trackId] = o;
}

TEST(SlamOutputPointCloud, MapPointsAndVisualPoints) {
    odometry::Parameters parameters;
    odometry::EKFStateIndex store(parameters);
    for (int f = 1; f <= 3; ++f) store.addFrame(f, 0.1 * f, 0.1 * f);
    // Entry 0 is the newest frame.
    observe(store, 0, 1, 0);
    observe(store, 1, 1, 0);
    observe(store, 0, 2, 1);
    observe(store, 1, 3, 0);
    observe(store, 0, 4, -1);
    observe(store, 1, 4, 1);
    observe(store, 2, 5, 0);
    observe(store, 0, 6, -1);
    observe(store, 1, 6, 0);

    struct Case {
        int trackId;
        int slamId;
        bool kept;
        Eigen::Vector2f pixel;
        const char *why;
    };
    const Eigen::Vector2f none(-1.0f, -1.0f);
    const std::vector<Case> cases = {
        {1, 10, true, {1.0f, 7.0f}, "camera 0 in the newest frame"},
        {2, 11, false, none, "camera 1 in the newest frame"},
        {3, 12, true, {103.0f, 7.0f}, "camera 0 in the frame before"},
        {4, 13, false, none, "no camera in the newest frame, camera 1 before"},
        {5, 14, true, none, "not in the two newest frames"},
        {6, 15, true, {106.0f, 7.0f}, "no camera in the newest frame, camera 0 before"},
        {-1, 16, true, none, "no track: the negated SLAM id"},
    };
    std::vector<odometry::SlamMapPoint> mapPoints;
    std::unordered_map<int, int> trackIndex;
    for (const Case &c : cases) {
        odometry::SlamMapPoint point;
        point.id = c.slamId;
        point.trackId = c.trackId;
        point.position = Eigen::Vector3d(c.slamId, 1.0, -2.0);
        if (c.trackId >= 0) trackIndex[c.trackId] = static_cast<int>(mapPoints.size());
        mapPoints.push_back(point);
    }
    // Track 1 is a map point, so its visual point is left out.
    std::vector<odometry::PointFeature> visual(2);
    visual[0].id = 1;
    visual[1].id = 20;
    visual[1].status = 1;
    visual[1].pixel = Eigen::Vector2f(5.0f, 6.0f);
    visual[1].position = Eigen::Vector3d(0.5, 0.25, 3.0);

    const Eigen::Matrix4d m = mapFromOdometry();
    std::vector<odometry::PointFeature> points(3);
    odometry::fillSlamPointCloud(mapPoints, trackIndex, store, visual, m, points);
    std::size_t next = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (!c.kept) continue;
        ASSERT_LT(next, points.size());
        const odometry::PointFeature &p = points[next++];
        EXPECT_EQ(p.id, c.trackId >= 0 ? c.trackId : -c.slamId);
        EXPECT_EQ(p.status, 3);
        EXPECT_EQ(p.pixel, c.pixel);
        EXPECT_TRUE(p.position.isApprox(apply(m, Eigen::Vector3d(c.slamId, 1.0, -2.0)), 1e-12));
    }
    ASSERT_EQ(points.size(), next + 1);
    EXPECT_EQ(points.back().id, 20);
    EXPECT_EQ(points.back().status, 1);
    EXPECT_EQ(points.back().pixel, visual[1].pixel);
    EXPECT_TRUE(points.back().position.isApprox(apply(m, visual[1].position), 1e-12));

    // Without map points and transforms: the visual points as they are.
    odometry::fillSlamPointCloud({}, {}, store, visual, Eigen::Matrix4d::Identity(), points);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].id, 1);
    EXPECT_EQ(points[1].position, visual[1].position);
}

// ---------------------------------------------------------------------------

// Answers every input at once: its key frame placed in a map that is the
// odometry world moved by `odometryToMap`, and one map point in front of the
// camera for each of the first tracks (every fifth without its track).
class ShiftedMapSlam : public slam::Slam {
public:
    explicit ShiftedMapSlam(const Eigen::Matrix4d &odometryToMap) : odometryToMap(odometryToMap) {}

    std::shared_ptr<AsyncResult> submit(std::shared_ptr<Input> input) override {
        auto result = std::make_shared<Result>();
        for (const slam::PoseTrailEntry &entry : input->poseTrail) {
            if (entry.frameNumber != input->frameNumber) continue;
            KeyFramePose keyFrame;
            keyFrame.time = entry.time;
            keyFrame.frameNumber = entry.frameNumber;
            keyFrame.pose = entry.pose * odometryToMap.inverse();
            result->keyFrames.push_back(keyFrame);
            const Eigen::Matrix4d cameraToWorld = entry.pose.inverse();
            for (std::size_t i = 0; i < input->tracks.size() && i < 30; ++i) {
                MapPointOutput point;
                point.id = 100 + static_cast<int>(i);
                point.trackId = i % 5 == 4 ? -1 : input->tracks[i].id;
                point.position = apply(odometryToMap * cameraToWorld, Eigen::Vector3d(0.05 * i, 0.1, 2.0));
                result->mapPoints.push_back(point);
            }
            result->valid = true;
            // Each result closes a loop: the outputs follow such a map at once.
            result->loopClosed = true;
        }
        auto async = std::make_shared<AsyncResult>();
        async->future = async->promise.get_future();
        async->promise.set_value(result);
        return async;
    }
    void setDebugPublisher(slam::DebugPublisher *) override {}

private:
    const Eigen::Matrix4d odometryToMap;
};

std::vector<test::OutputCopy> runWithMap(const test::SyntheticSequence &sequence, const Eigen::Matrix4d &odometryToMap) {
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.slam.useSlam = true;
    test::RunOptions options;
    options.components = [odometryToMap] {
        odometry::ControlComponents components = odometry::defaultControlComponents();
        components.ekfSession = [odometryToMap](const odometry::Parameters &p, api::OutputProcessor *output,
                                                odometry::Barometer *barometer) {
            odometry::Session::Components sessionComponents;
            sessionComponents.slam = [odometryToMap](const odometry::Parameters &, api::OutputProcessor *) {
                return std::make_unique<ShiftedMapSlam>(odometryToMap);
            };
            return std::unique_ptr<odometry::EkfBackEnd>(
                odometry::Session::create(p, output, barometer, sessionComponents));
        };
        return components;
    };
    return test::runThroughControl(sequence, parameters, options);
}

// The same session twice, once with the SLAM map equal to the odometry world
// and once moved: the filter runs the same, and from the first SLAM result
// on every output (pose, velocity, covariance, rate, trail, points) is the
// first run's carried into the map.
TEST(SlamOutputSession, OutputsFollowTheMap) {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 60;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    const Eigen::Matrix4d m = mapFromOdometry();
    const std::vector<test::OutputCopy> odometryRun = runWithMap(sequence, Eigen::Matrix4d::Identity());
    const std::vector<test::OutputCopy> mapRun = runWithMap(sequence, m);
    ASSERT_EQ(odometryRun.size(), mapRun.size());

    std::size_t first = mapRun.size();
    std::size_t mapPoints = 0;
    std::size_t mapPointsWithPixel = 0;
    std::size_t pointsWithoutTrack = 0;
    for (std::size_t i = 0; i < mapRun.size(); ++i) {
        SCOPED_TRACE(i);
        const test::OutputCopy &a = odometryRun[i];
        const test::OutputCopy &b = mapRun[i];
        ASSERT_EQ(a.time, b.time);
        if (first == mapRun.size() && (a.position - b.position).norm() > 1e-9) first = i;
        const bool mapped = first <= i;
        const Eigen::Matrix4d t = mapped ? m : Eigen::Matrix4d::Identity();
        const Eigen::Matrix3d q = t.topLeftCorner<3, 3>();
        EXPECT_EQ(a.status, b.status);
        EXPECT_TRUE(b.position.isApprox(apply(t, a.position), 1e-9)) << b.position.transpose();
        EXPECT_TRUE(rotationOf(b.orientation).isApprox(rotationOf(a.orientation) * q.transpose(), 1e-9));
        EXPECT_TRUE(b.velocity.isApprox(q * a.velocity, 1e-9));
        EXPECT_TRUE(b.positionCovariance.isApprox(q * a.positionCovariance * q.transpose(), 1e-6));
        EXPECT_LT((b.angularVelocity.cast<double>() - q * a.angularVelocity.cast<double>()).norm(), 1e-4);
        EXPECT_EQ(b.accBias, a.accBias);
        ASSERT_EQ(a.trail.size(), b.trail.size());
        for (std::size_t e = 0; e < a.trail.size(); ++e) {
            EXPECT_EQ(a.trail[e].frameNumber, b.trail[e].frameNumber);
            EXPECT_TRUE(b.trail[e].position.isApprox(apply(t, a.trail[e].position), 1e-9)) << e;
            EXPECT_TRUE(rotationOf(b.trail[e].orientation).isApprox(rotationOf(a.trail[e].orientation) * q.transpose(), 1e-9))
                << e;
        }
        ASSERT_EQ(a.points.size(), b.points.size());
        for (std::size_t k = 0; k < a.points.size(); ++k) {
            EXPECT_EQ(a.points[k].id, b.points[k].id);
            EXPECT_EQ(a.points[k].status, b.points[k].status);
            EXPECT_EQ(a.points[k].pixel, b.points[k].pixel);
            EXPECT_TRUE(b.points[k].position.isApprox(apply(t, a.points[k].position), 1e-9)) << k;
            if (b.points[k].status != 3) continue;
            ++mapPoints;
            mapPointsWithPixel += b.points[k].pixel.x() >= 0.0f;
            pointsWithoutTrack += b.points[k].id <= -100;
        }
    }
    std::printf("first output in map coordinates: %zu of %zu; map points %zu (%zu with a pixel, %zu without track)\n",
                first, mapRun.size(), mapPoints, mapPointsWithPixel, pointsWithoutTrack);
    EXPECT_LT(first + 20, mapRun.size());
    EXPECT_GT(mapPointsWithPixel, 0u);
    EXPECT_GT(pointsWithoutTrack, 0u);

    // Without SLAM the point cloud is the visual update's alone.
    odometry::Parameters vio = test::sequenceParameters(sequence);
    vio.odometry.vioThread = false;
    std::size_t visualPoints = 0;
    for (const test::OutputCopy &output : test::runThroughControl(sequence, vio)) {
        for (const odometry::PointFeature &point : output.points) {
            EXPECT_NE(point.status, 3);
            ++visualPoints;
        }
    }
    EXPECT_GT(visualPoints, 0u);
}

// Map reuse: the room on the path of roomSequenceSpec, and a second
// recording of it with other sensor noise on that path turned by 8.6 degrees
// and shifted by 19 cm. Its clock starts where the first one's did, as a
// second replay's does.
test::RecordingSpec firstRecording() {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 300;
    return setup;
}

test::RecordingSpec secondRecording() {
    test::RecordingSpec setup = firstRecording();
    setup.sceneSeed = setup.seed;
    setup.seed = setup.seed + 1;
    setup.pathYaw = 0.15;
    setup.pathShift = Eigen::Vector3d(0.15, -0.1, 0.05);
    return setup;
}

odometry::Parameters slamParameters(const test::SyntheticSequence &sequence) {
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.slam.useSlam = true;
    // Results are taken at a fixed frame, so the run does not depend on thread timing.
    parameters.slam.asyncSlamResults = false;
    return parameters;
}

// The first run saves its map; the second loads it (fixed) and its outputs,
// which wait until SLAM has placed it in that map, must be in the first
// run's coordinates: the first run's own alignment to the truth carries
// them onto the second run's truth. Without the map they would keep the
// second run's start as origin (0.26 m RMS off when measured).
TEST(SlamMapReuse, SecondRecordingOfThePlaceIsPlacedInTheFirstRunsCoordinates) {
    const test::SyntheticSequence first = test::makeSyntheticSequence(firstRecording());
    test::TemporaryDirectory directory;
    odometry::Parameters saving = slamParameters(first);
    saving.slam.mapSavePath = (directory.path() / "map.bin").string();
    const test::TrajectoryError firstError =
        test::alignedTrajectoryError(test::trackedPoses(test::runThroughControl(first, saving)),
                                     test::groundTruthPoses(first));
    std::printf("first run: RMS %.4f m, max %.4f m\n", firstError.rmsError, firstError.maxError);

    const test::SyntheticSequence second = test::makeSyntheticSequence(secondRecording());
    odometry::Parameters reusing = slamParameters(second);
    reusing.slam.mapLoadPath = saving.slam.mapSavePath;
    // Refused before any output: a map to be kept as it is.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { test::runThroughControl(second, reusing); }),
              "Tervalo error: mapLoadPath requires: -fixedMap");
    reusing.slam.fixedMap = true;
    struct Case {
        const char *name;
        bool feedback;
        double rmsBound;
        double maxBound;
    };
    for (const Case &c : {Case{"outputs wait for the placement", false, 0.06, 0.10},
                          Case{"pose feedback", true, 0.08, 0.15}}) {
        SCOPED_TRACE(c.name);
        reusing.slam.slamOutputWaitsForReference = !c.feedback;
        reusing.slam.slamPoseFeedback = c.feedback;
        const std::vector<test::OutputCopy> outputs = test::runThroughControl(second, reusing);
        const test::TrajectoryError e = test::trajectoryErrorWithAlignment(
            test::trackedPoses(outputs), test::groundTruthPoses(second), firstError.alignment);
        std::printf("%s: %zu of %zu frames placed, RMS %.4f m, max %.4f m, final %.4f m\n", c.name, e.count,
                    second.frameTimes.size(), e.rmsError, e.maxError, e.finalError);
        // Placed within the first few seconds, and tracked to the last frame.
        EXPECT_GT(e.count, second.frameTimes.size() / 2);
        ASSERT_FALSE(outputs.empty());
        EXPECT_TRUE(outputs.back().tracking());
        EXPECT_EQ(outputs.back().tag, int(second.frameTimes.size()) - 1);
        EXPECT_LT(e.rmsError, c.rmsBound);
        EXPECT_LT(e.maxError, c.maxBound);
    }
}

} // namespace
