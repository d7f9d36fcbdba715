#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "odometry/visual_update/collect_track_observations.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_state_layout.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tests/odometry/ekf/recording_ekf.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using odometry::VisualUpdateTrackResult;
using tracker::Feature;

constexpr double VISUAL_UPDATE_FOCAL_LENGTH = 500.0;
constexpr double FRAME_INTERVAL = 0.1;
constexpr int IMU_SAMPLES_PER_FRAME = 10;
const Eigen::Vector3d VELOCITY(0.5, 0.0, 0.0);
const Eigen::Vector4d VISUAL_UPDATE_IDENTITY(1.0, 0.0, 0.0, 0.0);

// Static points in front of a camera that sits at the IMU (identity
// orientation: the camera looks along world +z) and moves along x at
// constant velocity; the IMU is perfect.
class Scene {
public:
    // `cameras` frames at the same place (the second one may be made the
    // depth image of an aligned depth pair).
    explicit Scene(const odometry::Parameters &parameters, int cameras = 1)
        : parameters(parameters),
          rig(std::vector<Eigen::Matrix4d>(static_cast<std::size_t>(cameras),
                                           Eigen::Matrix4d::Identity()),
              {}, VISUAL_UPDATE_FOCAL_LENGTH),
          store(parameters) {
        std::mt19937 random(5);
        const auto uniform = [&random](double a, double b) {
            return a + (b - a) * static_cast<double>(random()) / random.max();
        };
        for (int i = 0; i < 80; ++i) {
            points.emplace_back(uniform(-2.0, 6.0), uniform(-2.0, 2.0), uniform(4.0, 10.0));
        }
    }

    static Eigen::Vector3d truePosition(double t) { return VELOCITY * t; }

    // The features of the points in view from a camera at `position`,
    // restricted to `ids` when given.
    std::vector<Feature> featuresAt(const Eigen::Vector3d &position,
                                    const std::set<int> &ids = {}) const {
        std::vector<Feature> features;
        for (int id = 0; id < static_cast<int>(points.size()); ++id) {
            if (!ids.empty() && !ids.count(id)) continue;
            const Eigen::Vector3d inCamera = points[id] - position;
            if (inCamera.z() <= 0.0) continue;
            const Eigen::Vector2d pixel = rig.pixelOf(inCamera);
            if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= test::CameraRig::WIDTH ||
                pixel.y() >= test::CameraRig::HEIGHT) {
                continue;
            }
            Feature f;
            f.id = id;
            f.cameraIndex = 0;
            f.status = Feature::STATUS_TRACKED;
            f.pixel = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            features.push_back(f);
        }
        return features;
    }

    // Stamps and fills the store's newest entry with the view from `position`.
    void observe(int frameNumber, double t, const Eigen::Vector3d &position,
                 const std::set<int> &ids = {}) {
        store.stampNewestFrame(frameNumber, t, t);
        features = featuresAt(position, ids);
        std::normal_distribution<float> noise(0.0f, pixelNoise);
        for (Feature &f : features) {
            if (pixelNoise > 0.0f) {
                f.pixel.x += noise(noiseRandom);
                f.pixel.y += noise(noiseRandom);
            }
            const auto jump = pixelJumps.find(f.id);
            if (jump != pixelJumps.end()) {
                f.pixel.x += jump->second.x();
                f.pixel.y += jump->second.y();
            }
            if (depthPairs) {
                f.stereoCameraIndex = 1;
                f.stereoStatus = Feature::STATUS_TRACKED;
                f.stereoPixel = f.pixel;
            }
        }
        odometry::collectTrackObservations(store, features, output, candidates, rig.frames(),
                                           parameters, nullptr);
    }

    const odometry::Parameters &parameters;
    test::CameraRig rig;
    odometry::EKFStateIndex store;
    std::vector<Eigen::Vector3d> points;
    odometry::Output output;
    std::vector<Feature> features;
    std::vector<std::size_t> candidates;
    // Tracker error added to the next views: white noise (px) and, by track
    // id, a jump of the feature.
    float pixelNoise = 0.0f;
    std::map<int, Eigen::Vector2f> pixelJumps;
    // Every feature is paired with camera 1 at its own pixel.
    bool depthPairs = false;
    std::mt19937 noiseRandom{11};
};

// Runs the EKF session's per-frame order on the scene: IMU prediction up to
// the frame, observation collection, visual update, frame and trail
// augmentation.
class SceneRun {
public:
    explicit SceneRun(const odometry::Parameters &parameters, int cameras = 1)
        : scene(parameters, cameras), ekf(odometry::EKF::create(parameters)),
          visualUpdate(odometry::VisualUpdate::create(parameters)) {
        ekf->initialize(Scene::truePosition(0.0), VISUAL_UPDATE_IDENTITY, VELOCITY, false, -1.0);
    }

    // Predicts up to the next frame and collects its observations.
    void prepareFrame() {
        const double t = frame * FRAME_INTERVAL;
        const Eigen::Vector3d specificForce(0.0, 0.0, scene.parameters.odometry.gravity);
        for (int i = frame == 0 ? IMU_SAMPLES_PER_FRAME : 1; i <= IMU_SAMPLES_PER_FRAME; ++i) {
            const double sampleTime =
                t - FRAME_INTERVAL + i * FRAME_INTERVAL / IMU_SAMPLES_PER_FRAME;
            ekf->predict(sampleTime, Eigen::Vector3d::Zero(), specificForce);
            ekf->normalizeQuaternions(true);
        }
        scene.observe(frame, t, Scene::truePosition(t));
    }

    void update(odometry::EKF &filter, bool tracking = false,
                odometry::FrameVisualization *visualization = nullptr) {
        counts = {};
        visualUpdate->update(filter, scene.store, scene.rig.frames(), scene.features, {}, {},
                             results, true, tracking, {}, scene.candidates, counts, visualization);
    }

    void finishFrame() {
        const double t = frame * FRAME_INTERVAL;
        ekf->augmentTrail(scene.store.addFrame(frame, t, t) - 1);
        ++frame;
    }

    void runFrame(bool withVisualUpdate) {
        prepareFrame();
        if (withVisualUpdate) update(*ekf);
        finishFrame();
    }

    // Of the current pose, after prepareFrame.
    double positionError() const {
        return (ekf->getPosition() - Scene::truePosition(frame * FRAME_INTERVAL)).norm();
    }

    Scene scene;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::vector<VisualUpdateTrackResult> results;
    odometry::VisualUpdateCounts counts;
    int frame = 0;
};

TEST(VisualUpdate, ReducesPositionErrorOnSyntheticScene) {
    odometry::Parameters parameters;
    // The measurement noise of the updates, 1 px: linearised about points
    // triangulated through a pose 0.2 m off, far tighter updates overshoot.
    parameters.odometry.stackedVisualNoisePixels = 1.0;
    double finalError[2] = {0.0, 0.0};
    for (bool withVisualUpdates : {false, true}) {
        SceneRun run(parameters);
        for (int i = 0; i < 10; ++i) run.runFrame(true);
        run.prepareFrame();
        ASSERT_LT(run.positionError(), 1e-5);

        // The current position is 0.2 m off, and the filter knows it is
        // uncertain; the trail keeps the true poses.
        const Eigen::Vector3d offset = Eigen::Vector3d(0.12, -0.1, 0.13).normalized() * 0.2;
        const odometry::EkfStateLayout &layout = run.ekf->getStateLayout();
        Eigen::VectorXd state = run.ekf->getState();
        state.segment<3>(layout.pos) += offset;
        Eigen::MatrixXd covariance = run.ekf->getCovariance();
        const double scale = parameters.odometry.ekfBaseStd;
        covariance.block<3, 3>(layout.pos, layout.pos) +=
            0.2 * 0.2 * scale * scale * Eigen::Matrix3d::Identity();
        run.ekf->setState(state);
        run.ekf->setCovariance(covariance);

        // 20 frames, the last one updated but not yet appended.
        for (int i = 0; i < 20; ++i) {
            if (i > 0) run.prepareFrame();
            if (withVisualUpdates) run.update(*run.ekf);
            if (i < 19) run.finishFrame();
        }
        finalError[withVisualUpdates] = run.positionError();
        if (withVisualUpdates) {
            EXPECT_EQ(run.counts.used, parameters.odometry.maxSuccessfulVisualUpdates);
            EXPECT_TRUE(run.ekf->isPositiveSemiDefinite());
        }
    }
    EXPECT_NEAR(finalError[0], 0.2, 1e-4);
    EXPECT_LT(finalError[1], 0.5 * finalError[0]);
}

TEST(VisualUpdate, DepthPairsFollowTheDepthImage) {
    // The scene on a plane 6 m ahead; camera 1 is its aligned depth image,
    // which says 6.25 m and 6.35 m by turns: the points follow the depth
    // image, not the 6 m the views alone would triangulate, and the updates
    // leave the newest depth as the image gave it, also when the depth
    // image's rows are left out (the filter's estimate must not replace a
    // measured depth).
    for (const bool dropSecondCamera : {false, true}) {
        SCOPED_TRACE(dropSecondCamera);
        odometry::Parameters parameters;
        parameters.odometry.dropSecondCameraWithDepth = dropSecondCamera;
        SceneRun run(parameters, 2);
        run.scene.depthPairs = true;
        for (Eigen::Vector3d &point : run.scene.points) point.z() = 6.0;
        const test::CameraRig &rig = run.scene.rig;
        tracker::Frame &depthFrame = *rig.set.frames.at(1);
        depthFrame.setDepth(true);
        depthFrame.depthFrame = tracker::DepthFrame::create(parameters);
        depthFrame.depthFrame->reset(test::CameraRig::WIDTH, test::CameraRig::HEIGHT, 0.001, true,
                                     rig.camera, rig.camera, Eigen::Matrix4d::Identity(),
                                     Eigen::Matrix4d::Identity());
        int applied = 0;
        for (int i = 0; i < 12; ++i) {
            SCOPED_TRACE(i);
            const double depth = i % 2 == 0 ? 6.25 : 6.35;
            std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(
                test::CameraRig::WIDTH, test::CameraRig::HEIGHT, 1, util::Bitmap::DataType::UINT16);
            image->asMat().setTo(cv::Scalar(depth * 1000.0));
            depthFrame.depthFrame->setDepthBitmap(image);
            run.prepareFrame();
            run.update(*run.ekf);
            applied += run.counts.used;
            for (const VisualUpdateTrackResult &result : run.results) {
                EXPECT_NEAR(result.point.z(), 6.3, 0.06) << result.trackId;
            }
            for (const auto &[id, o] : run.scene.store.frameEntries().at(0).observations) {
                ASSERT_TRUE(o.hasStereoDepth) << id;
                EXPECT_NEAR(1.0 / o.depthPoint.z(), depth, 1e-5) << id;
            }
            run.finishFrame();
        }
        EXPECT_GE(applied, 20);
    }
}

TEST(VisualUpdate, BatchesSplitAtTheRowCapacity) {
    odometry::Parameters parameters;
    parameters.slam.fixedMap = true;
    parameters.slam.vioMapUpdate = 3; // map points as known track points
    Scene scene(parameters);
    const std::vector<double> times = {0.0, 0.1, 0.2};
    // Three map points: a, b seen in the two newest frames (4 rows each), c
    // in all three (6 rows).
    std::vector<int> ids;
    for (const Feature &f : scene.featuresAt(Scene::truePosition(times[0]))) {
        if (scene.featuresAt(Scene::truePosition(times[2]), {f.id}).size() == 1) {
            ids.push_back(f.id);
        }
    }
    ASSERT_GE(ids.size(), 3u);
    const int a = ids[0], b = ids[1], c = ids[2];
    std::map<int, test::PoseValue> poses;
    for (int f = 0; f < 3; ++f) {
        const Eigen::Vector3d position = Scene::truePosition(times[f]);
        poses[1 - f].position = position;
        scene.observe(f, times[f], position, f == 0 ? std::set<int>{c} : std::set<int>{a, b, c});
        if (f < 2) scene.store.addFrame(f + 1, times[f + 1], times[f + 1]);
    }
    ASSERT_EQ(scene.features.size(), 3u);
    test::RecordingEkf ekf(test::filterWithPoses(parameters, poses));
    const int n = ekf.getStateSize();
    parameters.odometry.visualUpdateRowBudgetFactor = 10.0 / n;
    const std::vector<odometry::SlamMapPoint> mapPoints = {
        {5, a, scene.points[a], {}}, {6, b, scene.points[b], {}}, {7, c, scene.points[c], {}}};
    const std::unordered_map<int, int> mapIndex{{a, 0}, {b, 1}, {c, 2}};

    auto visualUpdate = odometry::VisualUpdate::create(parameters);
    std::vector<VisualUpdateTrackResult> results;
    odometry::VisualUpdateCounts counts;
    // Not an update frame: only known points, always stacked.
    visualUpdate->update(ekf, scene.store, scene.rig.frames(), scene.features, mapPoints, mapIndex,
                         results, false, true, {}, scene.candidates, counts, nullptr);
    // 4 + 4 + 6 rows in batches of at most 10, in the sampler's order.
    ASSERT_EQ(ekf.updateRows.size(), 2u);
    EXPECT_EQ(ekf.updateRows[0] + ekf.updateRows[1], 14);
    EXPECT_LE(std::max(ekf.updateRows[0], ekf.updateRows[1]), 10);
    EXPECT_EQ(counts.tried, 3);
    EXPECT_EQ(counts.used, 3);
    EXPECT_TRUE(counts.estimatedFeatureIndices.empty());
    ASSERT_EQ(results.size(), 3u);
    for (const VisualUpdateTrackResult &result : results) {
        EXPECT_EQ(result.status, VisualUpdateTrackResult::MAP_POINT);
        EXPECT_TRUE(result.point.isApprox(scene.points[result.trackId]));
    }
}

TEST(VisualUpdate, NoFramesLeaveTheFilterUnchanged) {
    odometry::Parameters parameters;
    SceneRun run(parameters);
    for (int i = 0; i < 5; ++i) run.runFrame(true);
    run.prepareFrame();
    const Eigen::VectorXd state = run.ekf->getState();
    const Eigen::MatrixXd covariance = run.ekf->getCovariance();
    for (const std::vector<const tracker::Frame *> &frames :
         {std::vector<const tracker::Frame *>{}, std::vector<const tracker::Frame *>{nullptr}}) {
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      run.visualUpdate->update(*run.ekf, run.scene.store, frames,
                                               run.scene.features, {}, {}, run.results, true, false,
                                               {}, run.scene.candidates, run.counts, nullptr);
                  }),
                  "Tervalo error: No frames to compute visual scaling factor.");
        EXPECT_TRUE((run.ekf->getState().array() == state.array()).all());
        EXPECT_TRUE((run.ekf->getCovariance().array() == covariance.array()).all());
    }
}

TEST(VisualUpdate, StopsAtTheLimitAndReportsTheLastAppliedTrack) {
    odometry::Parameters parameters;
    parameters.odometry.maxSuccessfulVisualUpdates = 2;
    SceneRun run(parameters);
    for (int i = 0; i < 5; ++i) run.runFrame(false);
    run.prepareFrame();
    odometry::FrameVisualization visualization;
    run.update(*run.ekf, false, &visualization);
    EXPECT_EQ(run.counts.used, 2);
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.counts.estimatedFeatureIndices.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const VisualUpdateTrackResult &result = run.results[i];
        const Feature &feature = run.scene.features[run.counts.estimatedFeatureIndices[i]];
        EXPECT_EQ(result.trackId, feature.id);
        EXPECT_EQ(result.status, VisualUpdateTrackResult::ESTIMATED);
        EXPECT_LT((result.point - run.scene.points[result.trackId]).norm(), 1e-3);
    }
    // Every tried track is drawn, with the observed pixel of the newest frame
    // in the first pair of entries.
    ASSERT_EQ(static_cast<int>(visualization.visualUpdateTracks.size()), run.counts.tried);
    for (const odometry::VisualUpdateTrackVisualization &v : visualization.visualUpdateTracks) {
        EXPECT_TRUE(v.gatePassed);
        EXPECT_EQ(v.measuredPixels.size(), 12); // frames 0 to 5
        EXPECT_TRUE(v.measuredPixels.head<2>().isApprox(v.predictedPixels.head<2>(), 1e-3));
    }
}

TEST(VisualUpdate, TracksThatFailAreRememberedAndSkipped) {
    odometry::Parameters parameters;
    parameters.odometry.minTriangulationDistance = 50.0; // every point is too near
    SceneRun run(parameters);
    for (int i = 0; i < 5; ++i) run.runFrame(false);
    run.prepareFrame();
    const Eigen::VectorXd state = run.ekf->getState();
    run.update(*run.ekf);
    // maxVisualUpdateTracks estimations, all rejected.
    EXPECT_EQ(run.counts.tried, parameters.odometry.maxVisualUpdateTracks);
    EXPECT_EQ(run.counts.used, 0);
    EXPECT_EQ(static_cast<int>(run.counts.rejectedTrackIds.size()), run.counts.tried);
    EXPECT_TRUE(run.results.empty());
    EXPECT_TRUE(run.ekf->getState().isApprox(state, 1e-15));

    const std::set<int> rejected(run.counts.rejectedTrackIds.begin(),
                                 run.counts.rejectedTrackIds.end());
    odometry::VisualUpdateCounts again;
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < run.scene.features.size(); ++k) {
        if (rejected.count(run.scene.features[k].id)) candidates.push_back(k);
    }
    run.visualUpdate->update(*run.ekf, run.scene.store, run.scene.rig.frames(), run.scene.features,
                             {}, {}, run.results, true, false, {}, candidates, again, nullptr);
    EXPECT_EQ(again.tried, 0);
}

// Frames of a rig with a camera pair: the scene's camera and a second frame.
std::vector<const tracker::Frame *> pairedFrames(const test::CameraRig &rig) {
    std::vector<const tracker::Frame *> frames = rig.frames();
    frames.push_back(frames.at(0));
    return frames;
}

TEST(VisualUpdate, RefusesATrackWhoseResidualIsFarAboveTheAppliedTracks) {
    // 0.1 px tracker noise; one feature then jumps by 3.6 px, which the
    // chi-squared gate (2.5 px noise) lets through. Without the jump the same
    // track is applied; so is the jumped one without a camera pair, where the
    // bound does not apply.
    const struct {
        bool jump;
        bool pair;
    } cases[] = {{true, true}, {false, true}, {true, false}};
    for (const auto &c : cases) {
        const bool jump = c.jump;
        SCOPED_TRACE(::testing::Message() << "jump " << jump << " pair " << c.pair);
        odometry::Parameters parameters;
        SceneRun run(parameters);
        run.scene.pixelNoise = 0.1f;
        for (int i = 0; i < 12; ++i) run.runFrame(true);
        ASSERT_GE(run.counts.used, 1);
        const int id = run.scene.features.at(0).id;
        if (jump) run.scene.pixelJumps[id] = Eigen::Vector2f(3.0f, -2.0f);
        run.prepareFrame();
        std::size_t jumped = run.scene.features.size();
        for (std::size_t k = 0; k < run.scene.features.size(); ++k) {
            if (run.scene.features[k].id == id) jumped = k;
        }
        ASSERT_LT(jumped, run.scene.features.size());
        const Eigen::VectorXd state = run.ekf->getState();
        run.counts = {};
        run.visualUpdate->update(*run.ekf, run.scene.store,
                                 c.pair ? pairedFrames(run.scene.rig) : run.scene.rig.frames(),
                                 run.scene.features, {}, {}, run.results, true, false, {},
                                 {jumped}, run.counts, nullptr);
        ASSERT_EQ(run.counts.tried, 1);
        if (jump && c.pair) {
            EXPECT_EQ(run.counts.used, 0);
            EXPECT_EQ(run.counts.gateRejected, 1);
            EXPECT_EQ(run.counts.rejectedTrackIds, std::vector<int>{id});
            EXPECT_TRUE(run.ekf->getState().isApprox(state, 1e-15));
        } else {
            EXPECT_EQ(run.counts.used, 1);
        }
    }
}

// The scene's camera replaced by a wide fisheye (the fast flight's lens).
void useFisheye(test::CameraRig &rig) {
    rig.camera = tracker::Camera::create(test::fastFlightFisheye(), test::CameraRig::WIDTH,
                                         test::CameraRig::HEIGHT);
    for (auto &frame : rig.set.frames) frame->camera = rig.camera;
}

TEST(VisualUpdate, AFisheyeTrackIsJudgedInPixelsAtTheImageEdgeAsAtTheCentre) {
    // One feature near the centre or near a corner of a fisheye image jumps
    // in the newest frame; the RMS bound is 0.6 px. A 1.2 px jump leaves an
    // RMS well below it at either place, a 6 px jump one above it: the edge,
    // where one pixel is several times the normalized step it is at the
    // centre, is judged by the same pixels.
    const struct {
        const char *name;
        Eigen::Vector2d pixel;
        float jump;
        bool applied;
    } cases[] = {{"centre, small jump", {360.0, 260.0}, 1.2f, true},
                 {"corner, small jump", {615.0, 30.0}, 1.2f, true},
                 {"corner, large jump", {615.0, 30.0}, 6.0f, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.visualUpdateMaxRmsPixels = 0.6;
        SceneRun run(parameters);
        useFisheye(run.scene.rig);
        Eigen::Vector3d ray;
        ASSERT_TRUE(run.scene.rig.camera->pixelToRay(c.pixel, ray));
        const int id = static_cast<int>(run.scene.points.size());
        run.scene.points.push_back(3.0 * ray.normalized());
        for (int i = 0; i < 12; ++i) run.runFrame(true);
        run.scene.pixelJumps[id] = Eigen::Vector2f(0.6f, -0.8f) * c.jump;
        run.prepareFrame();
        std::size_t jumped = run.scene.features.size();
        for (std::size_t k = 0; k < run.scene.features.size(); ++k) {
            if (run.scene.features[k].id == id) jumped = k;
        }
        ASSERT_LT(jumped, run.scene.features.size());
        run.counts = {};
        odometry::FrameVisualization visualization;
        run.visualUpdate->update(*run.ekf, run.scene.store, run.scene.rig.frames(),
                                 run.scene.features, {}, {}, run.results, true, false, {},
                                 {jumped}, run.counts, &visualization);
        ASSERT_EQ(run.counts.tried, 1);
        EXPECT_EQ(run.counts.used, c.applied ? 1 : 0);
        EXPECT_EQ(run.counts.gateRejected, c.applied ? 0 : 1);
        // The drawn track shows the pixels the tracker gave, not scaled values.
        ASSERT_EQ(visualization.visualUpdateTracks.size(), 1u);
        const Feature &feature = run.scene.features[jumped];
        EXPECT_LT((visualization.visualUpdateTracks[0].measuredPixels.head<2>() -
                   Eigen::Vector2d(feature.pixel.x, feature.pixel.y))
                      .norm(),
                  1e-3);
    }
}

TEST(VisualUpdate, ARefusedTrackLeavesItsPlaceToASoundOne) {
    // One track a frame may be tried. Three features jump (refused by the
    // applied tracks' residual level), one does not: the sound one is
    // applied whatever the order the sampler tries them in.
    odometry::Parameters parameters;
    SceneRun run(parameters);
    run.scene.pixelNoise = 0.1f;
    for (int i = 0; i < 12; ++i) run.runFrame(true);
    ASSERT_GE(run.counts.used, 1);
    parameters.odometry.maxVisualUpdateTracks = 1;
    parameters.odometry.maxSuccessfulVisualUpdates = 1;
    const std::vector<Feature> &features = run.scene.features;
    ASSERT_GE(features.size(), 4u);
    for (int k = 0; k < 3; ++k) run.scene.pixelJumps[features[k].id] = Eigen::Vector2f(3.0f, -2.0f);
    const int soundId = features[3].id;
    run.prepareFrame();
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < run.scene.features.size(); ++k) {
        const int id = run.scene.features[k].id;
        if (run.scene.pixelJumps.count(id) || id == soundId) candidates.push_back(k);
    }
    ASSERT_EQ(candidates.size(), 4u);
    run.counts = {};
    run.visualUpdate->update(*run.ekf, run.scene.store, pairedFrames(run.scene.rig),
                             run.scene.features, {}, {}, run.results, true, false, {}, candidates,
                             run.counts, nullptr);
    EXPECT_EQ(run.counts.used, 1);
    EXPECT_EQ(run.counts.tried, run.counts.gateRejected + 1);
    for (const int id : run.counts.rejectedTrackIds) EXPECT_NE(id, soundId);
}

// A full trail drops an entry after this frame: past the limit, the tracks
// whose unused observations would leave with it get one more allowance; the
// others wait.
class VisualUpdateLastChance : public ::testing::Test {
protected:
    static constexpr int LIMIT = 2;

    VisualUpdateLastChance() {
        parameters.tracker.useStereo = false;
        parameters.odometry.cameraTrailLength = 4;
        parameters.odometry.trailSparseSlots = 0;
        parameters.odometry.maxSuccessfulVisualUpdates = LIMIT;
        parameters.odometry.maxVisualUpdateTracks = LIMIT;
    }

    // Runs frames without updates until the trail is full and keeps the
    // leaving entry's observations unused for `leavingCount` tracks only.
    void fillTrail(SceneRun &run, std::size_t leavingCount) {
        for (int i = 0; i < 5; ++i) run.runFrame(false);
        run.prepareFrame();
        leaving = run.scene.store.nextDroppedFrame();
        ASSERT_GT(leaving, 0);
        for (auto &[trackId, observation] :
             run.scene.store.frameEntries().at(static_cast<std::size_t>(leaving)).observations) {
            if (leavingTracks.size() < leavingCount) {
                leavingTracks.insert(trackId);
            } else {
                observation.usedInUpdate = true;
            }
        }
        ASSERT_EQ(leavingTracks.size(), leavingCount);
    }

    odometry::Parameters parameters;
    int leaving = -1;
    std::set<int> leavingTracks;
};

TEST_F(VisualUpdateLastChance, TracksLosingObservationsGetOneMoreAllowance) {
    SceneRun run(parameters);
    fillTrail(run, 2 * LIMIT + 1);
    run.update(*run.ekf);
    ASSERT_EQ(run.counts.used, 2 * LIMIT);
    EXPECT_EQ(run.counts.tried, run.counts.used);
    ASSERT_EQ(run.results.size(), static_cast<std::size_t>(2 * LIMIT));
    for (std::size_t i = LIMIT; i < run.results.size(); ++i) {
        const int trackId = run.results[i].trackId;
        EXPECT_TRUE(leavingTracks.count(trackId)) << trackId;
        EXPECT_FALSE(run.scene.store.hasUnusedObservation(static_cast<std::size_t>(leaving),
                                                          trackId));
        EXPECT_LT((run.results[i].point - run.scene.points[trackId]).norm(), 1e-3);
    }
}

// No allowance without leaving tracks, nor where a second camera pairs with
// the first (stereo or depth): the allowance is for single-camera tracks.
TEST_F(VisualUpdateLastChance, AllowanceOnlyForLeavingTracksOfASingleCamera) {
    const struct {
        std::size_t leavingCount;
        bool useStereo;
        bool secondFrame;
        int expectedUsed;
    } cases[] = {
        {0, false, false, LIMIT},
        {2 * LIMIT + 1, true, true, LIMIT},
        {2 * LIMIT + 1, true, false, 2 * LIMIT},
        {2 * LIMIT + 1, false, true, 2 * LIMIT},
    };
    for (const auto &c : cases) {
        parameters.tracker.useStereo = c.useStereo;
        leavingTracks.clear();
        SceneRun run(parameters);
        fillTrail(run, c.leavingCount);
        std::vector<const tracker::Frame *> frames = run.scene.rig.frames();
        if (c.secondFrame) frames.push_back(frames.at(0));
        run.visualUpdate->update(*run.ekf, run.scene.store, frames, run.scene.features, {}, {},
                                 run.results, true, false, {}, run.scene.candidates, run.counts,
                                 nullptr);
        EXPECT_EQ(run.counts.used, c.expectedUsed) << c.leavingCount << c.useStereo << c.secondFrame;
    }
}

// The limits and the tracking quality speak of the tracks within the limits:
// a track that fails beyond them is rejected but not counted as tried.
TEST_F(VisualUpdateLastChance, FailuresBeyondTheLimitsAreNotCounted) {
    parameters.odometry.minTriangulationDistance = 50.0; // every point is too near
    SceneRun run(parameters);
    fillTrail(run, 2 * LIMIT + 1);
    run.update(*run.ekf);
    EXPECT_EQ(run.counts.used, 0);
    EXPECT_EQ(run.counts.tried, LIMIT);
    // In the order tried: the limit's tracks, then the leaving ones.
    const std::vector<int> &rejected = run.counts.rejectedTrackIds;
    ASSERT_EQ(rejected.size(), static_cast<std::size_t>(2 * LIMIT));
    for (std::size_t i = LIMIT; i < rejected.size(); ++i) {
        EXPECT_TRUE(leavingTracks.count(rejected[i])) << rejected[i];
    }
}

// A gated track becomes a filter point while tracking: its observations,
// applied to the new point block, give the point its estimate and its
// correlation with the trail; later frames apply only the new observations,
// and the points' updates leave the limit of successful updates to tracks.
// A point keeps what its observations say while it is tracked, so they count
// at the noise of a measurement: at the small noise of a track's update the
// point would claim a fraction of a millimetre and pin every later pose to
// its error.
TEST(VisualUpdate, GatedTracksBecomeFilterPointsWhileTracking) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 2;
    parameters.odometry.maxSuccessfulVisualUpdates = 2;
    SceneRun run(parameters);
    for (int i = 0; i < 5; ++i) run.runFrame(false);
    run.prepareFrame();
    auto recording = std::make_unique<test::RecordingEkf>(std::move(run.ekf));
    test::RecordingEkf &ekf = *recording;
    run.ekf = std::move(recording);
    run.update(ekf, true);
    ASSERT_EQ(ekf.resetPoints, (std::vector<int>{0, 1}));
    // Every used track is applied, the two that became points included.
    ASSERT_EQ(static_cast<int>(ekf.updateRows.size()), run.counts.used);
    const double pointToTrackNoise =
        parameters.odometry.visualNoisePixels / parameters.odometry.stackedVisualNoisePixels;
    for (std::size_t i = 2; i < ekf.updateSigmas.size(); ++i) {
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_DOUBLE_EQ(ekf.updateSigmas[slot], pointToTrackNoise * ekf.updateSigmas[i]);
        }
    }
    const std::vector<int> slots = run.scene.store.getPointSlotTracks();
    const Eigen::MatrixXd &P = ekf.getCovariance();
    const double priorVariance = std::pow(parameters.odometry.trailResetPositionScale *
                                              parameters.odometry.ekfBaseStd,
                                          2);
    const int trail = ekf.getStateLayout().cam;
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(slots[slot], run.results[slot].trackId);
        EXPECT_LT((ekf.getPoint(slot) - run.scene.points[slots[slot]]).norm(), 1e-3);
        const int c = ekf.getPointIndex(slot);
        const double pointVariance = P.block(c, c, 3, 3).trace();
        EXPECT_LT(pointVariance, 1e-3 * priorVariance) << slot;
        EXPECT_GT(P.block(c, trail, 3, 7).cwiseAbs().maxCoeff(), 0.0) << slot;
    }

    // The next frame: each point brings its newest observation only (one
    // camera, two rows), not the trail's again; two tracks follow them.
    const double pointSigma = ekf.updateSigmas[0];
    run.finishFrame();
    run.prepareFrame();
    ekf.updateRows.clear();
    ekf.updateSigmas.clear();
    run.update(ekf, true);
    EXPECT_EQ(run.counts.used, 4);
    ASSERT_GE(run.results.size(), 2u);
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(run.results[slot].status, VisualUpdateTrackResult::FILTER_POINT);
        EXPECT_EQ(ekf.updateRows.at(slot), 2) << slot;
        EXPECT_EQ(ekf.updateSigmas.at(slot), pointSigma) << slot;
    }
}

} // namespace
