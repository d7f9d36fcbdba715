#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tests/support/synthetic_scene.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/rot_ransac.hpp"

namespace {

using tracker::Feature;
using tracker::RansacPipelineResult;
using Tracks = std::vector<Feature>;

constexpr int RANSAC_PIPELINE_WIDTH = 320;
constexpr int RANSAC_PIPELINE_HEIGHT = 240;
constexpr double BASELINE = 0.1;

// Reference and current frame sets of a rig of one camera or of a stereo pair
// (camera 1 BASELINE to the right of camera 0), and tracks of world points
// between them. The reference rig sits at the world origin; the current rig
// is moved by `motion` (world to current rig). Track k of the reference list
// continues as track k of the current list.
class RansacPipeline : public ::testing::Test {
protected:
    void makeRig(int cameraCount) {
        views = test::pinholeRow(cameraCount, BASELINE);
        builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
        const cv::Mat blank(RANSAC_PIPELINE_HEIGHT, RANSAC_PIPELINE_WIDTH, CV_8UC1, cv::Scalar(0));
        const std::vector<cv::Mat> images(static_cast<std::size_t>(cameraCount), blank);
        referenceSet = builder->make(images);
        currentSet = builder->make(images);
        referenceSet->getVioFrames(referenceFrames);
        currentSet->getVioFrames(currentFrames);
        reference.clear();
        current.clear();
        points.clear();
        overlaps.clear();
        if (cameraCount == 2) overlaps.push_back({0, 1, 0.0f, 0.0f, RANSAC_PIPELINE_WIDTH, RANSAC_PIPELINE_HEIGHT});
    }

    // Pixel of world point x in camera k of the rig at `worldToRig`; false
    // when it is behind the camera or outside the image.
    bool project(const Eigen::Vector3d &x, int k, const Eigen::Matrix4d &worldToRig,
                 Feature::Point &out) const {
        const test::PinholeView &v = views[static_cast<std::size_t>(k)];
        const Eigen::Vector4d c = v.worldToCamera * worldToRig * x.homogeneous();
        if (c.z() <= 0.1) return false;
        out.x = static_cast<float>(v.fx * c.x() / c.z() + v.cx);
        out.y = static_cast<float>(v.fy * c.y() / c.z() + v.cy);
        return out.x >= 0.0f && out.x < RANSAC_PIPELINE_WIDTH && out.y >= 0.0f && out.y < RANSAC_PIPELINE_HEIGHT;
    }

    // The world point seen by reference camera 0 at a random pixel and depth.
    Eigen::Vector3d randomPoint(double minDepth, double maxDepth) {
        const double depth = test::uniform(rng, minDepth, maxDepth);
        const double x = test::uniform(rng, 20.0, RANSAC_PIPELINE_WIDTH - 20.0);
        const double y = test::uniform(rng, 20.0, RANSAC_PIPELINE_HEIGHT - 20.0);
        const test::PinholeView &v = views[0];
        const Eigen::Vector3d camera((x - v.cx) / v.fx * depth, (y - v.cy) / v.fy * depth, depth);
        // Camera 0 usually sits at the rig's origin, unturned.
        if (v.worldToCamera.isIdentity(0.0)) return camera;
        return v.worldToCamera.topLeftCorner<3, 3>().transpose() *
               (camera - v.worldToCamera.topRightCorner<3, 1>());
    }

    // Adds `count` tracks of points at depths in [minDepth, maxDepth] seen by
    // `camera`; with `stereo` each track has a second view in camera 1. The
    // current pixels follow `moved` (world to current rig) when given, else
    // `motion`. Returns the index of the first one.
    std::size_t addTracks(int count, double minDepth, double maxDepth, bool stereo,
                          int camera = 0, const Eigen::Matrix4d *moved = nullptr) {
        const std::size_t first = reference.size();
        const Eigen::Matrix4d &currentMotion = moved ? *moved : motion;
        while (static_cast<int>(reference.size() - first) < count) {
            const Eigen::Vector3d x = randomPoint(minDepth, maxDepth);
            Feature before;
            Feature after;
            if (!project(x, camera, Eigen::Matrix4d::Identity(), before.pixel) ||
                !project(x, camera, currentMotion, after.pixel)) {
                continue;
            }
            if (stereo && (!project(x, 1, Eigen::Matrix4d::Identity(), before.stereoPixel) ||
                           !project(x, 1, motion, after.stereoPixel))) {
                continue;
            }
            points.push_back(x);
            before.id = after.id = static_cast<int>(reference.size()) + 1;
            before.cameraIndex = after.cameraIndex = camera;
            before.status = after.status = Feature::STATUS_TRACKED;
            if (stereo) {
                before.stereoCameraIndex = after.stereoCameraIndex = 1;
                before.stereoStatus = after.stereoStatus = Feature::STATUS_TRACKED;
            }
            reference.push_back(before);
            current.push_back(after);
        }
        return first;
    }

    // Moves the current pixel of tracks [first, first + count) 20-50 pixels
    // in a random direction, staying inside the image.
    void makeOutliers(std::size_t first, std::size_t count) {
        for (std::size_t k = first; k < first + count; ++k) {
            Feature::Point &p = current[k].pixel;
            const double angle = test::uniform(rng, 0.0, 6.283185307179586);
            const double length = test::uniform(rng, 20.0, 50.0);
            double x = p.x + length * std::cos(angle);
            double y = p.y + length * std::sin(angle);
            if (x < 0.0 || x >= RANSAC_PIPELINE_WIDTH) x = p.x - length * std::cos(angle);
            if (y < 0.0 || y >= RANSAC_PIPELINE_HEIGHT) y = p.y - length * std::sin(angle);
            p.x = static_cast<float>(x);
            p.y = static_cast<float>(y);
        }
    }

    std::vector<std::size_t> identityIndices() const {
        std::vector<std::size_t> indices(reference.size());
        for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = k;
        return indices;
    }

    // Runs a new pipeline on a copy of the current tracks.
    Tracks run(const std::array<Eigen::Matrix4d, 2> *upright = nullptr,
               const std::array<Eigen::Matrix4d, 2> *imuPoses = nullptr) {
        pipeline = tracker::RansacPipeline::create(parameters);
        Tracks result = current;
        pipeline->rejectOutliers(reference, result, identityIndices(), referenceFrames,
                                 currentFrames, overlaps, upright, imuPoses);
        return result;
    }

    static std::size_t countStatus(const Tracks &tracks, std::size_t first, std::size_t count,
                                   int status) {
        std::size_t n = 0;
        for (std::size_t k = first; k < first + count; ++k) n += tracks[k].status == status;
        return n;
    }

    odometry::Parameters parameters;
    std::mt19937 rng{7};
    Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
    std::vector<test::PinholeView> views;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::shared_ptr<tracker::FrameSet> referenceSet;
    std::shared_ptr<tracker::FrameSet> currentSet;
    std::vector<const tracker::Frame *> referenceFrames;
    std::vector<const tracker::Frame *> currentFrames;
    std::vector<tracker::OverlapRect> overlaps;
    Tracks reference;
    Tracks current;
    // The world point of each track.
    std::vector<Eigen::Vector3d> points;
    std::unique_ptr<tracker::RansacPipeline> pipeline;
};

// A small turn plus a sideways step: points 500 m away move like a pure
// rotation (parallax under 0.05 degrees), points 2-4 m away do not.
Eigen::Matrix4d turnAndStep() {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())
                                  .toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(-0.3, 0.02, 0.05);
    return m;
}

TEST_F(RansacPipeline, TemporalModelIsChosenByTheInlierCounts) {
    struct Case {
        int far;
        int near;
        int outliers;
        std::uint8_t kind;
        std::size_t minInliers;
        std::size_t maxInliers;
    };
    // 95 of 100 fit the rotation: the relative pose is not even estimated.
    // 50 rotation against 80 relative-pose inliers: 50 is not above 0.9 * 80.
    // 76 against 80 (up to 84 with chance inliers): 76 is above 0.9 * 84,
    // the rotation decides.
    const Case cases[] = {
        {95, 0, 5, RansacPipelineResult::KIND_ROTATION, 95, 95},
        {50, 30, 20, RansacPipelineResult::KIND_RELATIVE_POSE, 80, 82},
        {76, 4, 20, RansacPipelineResult::KIND_ROTATION, 76, 76},
    };
    for (const Case &c : cases) {
        makeRig(1);
        motion = turnAndStep();
        const std::size_t far = addTracks(c.far, 400.0, 600.0, false);
        const std::size_t near = addTracks(c.near, 2.0, 4.0, false);
        const std::size_t outliers = addTracks(c.outliers, 2.0, 600.0, false);
        makeOutliers(outliers, static_cast<std::size_t>(c.outliers));
        const Tracks result = run();
        const RansacPipelineResult &last = pipeline->lastResult();
        SCOPED_TRACE(c.far);
        EXPECT_EQ(last.kind, c.kind);
        EXPECT_GE(last.inlierCount, c.minInliers);
        EXPECT_LE(last.inlierCount, c.maxInliers);
        ASSERT_EQ(last.statuses.size(), result.size());
        EXPECT_EQ(countStatus(result, far, c.far, Feature::STATUS_TRACKED),
                  static_cast<std::size_t>(c.far));
        EXPECT_EQ(countStatus(result, outliers, c.outliers, Feature::STATUS_OUTLIER),
                  static_cast<std::size_t>(c.outliers));
        // Near tracks survive only the relative pose.
        const int nearStatus = c.kind == RansacPipelineResult::KIND_RELATIVE_POSE
                                   ? Feature::STATUS_TRACKED
                                   : Feature::STATUS_OUTLIER;
        EXPECT_EQ(countStatus(result, near, c.near, nearStatus), static_cast<std::size_t>(c.near));
    }
}

TEST_F(RansacPipeline, MeasuredRotationLeavesTheTranslationToFind) {
    // The IMU-to-world poses of the rig (the fixture's IMU frame): the truth,
    // or the truth turned by `error` about an axis across the view.
    struct Case {
        const char *name;
        double error;
        bool mountedAskew;
        std::uint8_t kind;
    };
    const Case cases[] = {
        {"measured rotation", 0.0, false, RansacPipelineResult::KIND_TRANSLATION},
        {"camera mounted askew on the IMU", 0.0, true, RansacPipelineResult::KIND_TRANSLATION},
        {"rotation that does not fit the images", 0.05, false,
         RansacPipelineResult::KIND_RELATIVE_POSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        makeRig(1);
        if (c.mountedAskew) {
            views[0].worldToCamera.topLeftCorner<3, 3>() =
                Eigen::AngleAxisd(1.2, Eigen::Vector3d(1.0, 0.3, -0.4).normalized())
                    .toRotationMatrix();
            builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
            const cv::Mat blank(RANSAC_PIPELINE_HEIGHT, RANSAC_PIPELINE_WIDTH, CV_8UC1,
                                cv::Scalar(0));
            referenceSet = builder->make({blank});
            currentSet = builder->make({blank});
            referenceSet->getVioFrames(referenceFrames);
            currentSet->getVioFrames(currentFrames);
        }
        motion = turnAndStep();
        const std::size_t far = addTracks(55, 400.0, 600.0, false);
        const std::size_t near = addTracks(40, 2.0, 4.0, false);
        const std::size_t outliers = addTracks(5, 2.0, 600.0, false);
        makeOutliers(outliers, 5);
        std::array<Eigen::Matrix4d, 2> imuPoses{Eigen::Matrix4d::Identity(), motion.inverse()};
        imuPoses[1].topLeftCorner<3, 3>() *=
            Eigen::AngleAxisd(c.error, Eigen::Vector3d(1.0, 0.2, 0.0).normalized())
                .toRotationMatrix();
        const Tracks result = run(nullptr, &imuPoses);
        EXPECT_EQ(pipeline->lastResult().kind, c.kind);
        EXPECT_EQ(countStatus(result, far, 55, Feature::STATUS_TRACKED), 55u);
        EXPECT_EQ(countStatus(result, near, 40, Feature::STATUS_TRACKED), 40u);
        EXPECT_EQ(countStatus(result, outliers, 5, Feature::STATUS_OUTLIER), 5u);
    }
}

TEST_F(RansacPipeline, StereoPnpKeepsInliersAndRejectsOutliersInBothViews) {
    makeRig(2);
    motion = turnAndStep();
    addTracks(60, 1.5, 8.0, true);
    const std::size_t outliers = addTracks(12, 1.5, 8.0, true);
    makeOutliers(outliers, 12);
    // A temporal track of the same camera is left to the temporal pass.
    const std::size_t mono = addTracks(30, 2.0, 4.0, false);

    const Tracks result = run();
    const RansacPipelineResult &last = pipeline->lastResult();
    // The temporal pass ran last, over the single-view tracks.
    EXPECT_EQ(last.kind, RansacPipelineResult::KIND_RELATIVE_POSE);
    EXPECT_EQ(last.statuses.size(), 30u);
    for (std::size_t k = 0; k < result.size(); ++k) {
        SCOPED_TRACE(k);
        if (k >= outliers && k < outliers + 12) {
            EXPECT_EQ(result[k].status, Feature::STATUS_OUTLIER);
            EXPECT_EQ(result[k].stereoStatus, Feature::STATUS_OUTLIER);
        } else {
            EXPECT_EQ(result[k].status, Feature::STATUS_TRACKED);
            EXPECT_EQ(result[k].stereoStatus, k < mono ? Feature::STATUS_TRACKED : 0);
        }
    }

    // Stereo PnP alone reports its own kind.
    parameters.tracker.monoOutlierRejection = false;
    run();
    EXPECT_EQ(pipeline->lastResult().kind, RansacPipelineResult::KIND_STEREO_PNP);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 60u);
}

TEST_F(RansacPipeline, SingleViewTracksAreCheckedAgainstTheStereoMotion) {
    // The single-view tracks of each camera: a few that follow the rig and a
    // majority on an object moving its own way, which a RANSAC over these
    // tracks alone would keep. With enough stereo tracks the stereo motion
    // judges them; with too few the tracks get their own RANSAC. In a wide
    // turn with a small step, camera 1's motion differs from camera 0's by
    // more than the threshold at the near points.
    Eigen::Matrix4d object = Eigen::Matrix4d::Identity();
    object.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(-0.02, Eigen::Vector3d(1.0, 0.3, 0.0).normalized()).toRotationMatrix();
    object.topRightCorner<3, 1>() = Eigen::Vector3d(0.25, -0.05, 0.2);
    Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
    turn.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.15, Eigen::Vector3d::UnitY()).toRotationMatrix();
    turn.topRightCorner<3, 1>() = Eigen::Vector3d(0.0, 0.05, 0.0);
    struct Case {
        int stereoTracks;
        Eigen::Matrix4d rig;
        double nearDepth;
        bool objectKept;
    };
    const Case cases[] = {
        {40, turnAndStep(), 2.0, false},
        {40, turn, 0.6, false},
        {6, turnAndStep(), 2.0, true},
    };
    for (const Case &c : cases) {
        for (int camera = 0; camera < 2; ++camera) {
            SCOPED_TRACE(testing::Message() << c.stereoTracks << " stereo tracks, depth "
                                            << c.nearDepth << ", camera " << camera);
            makeRig(2);
            motion = c.rig;
            addTracks(c.stereoTracks, 1.5, 8.0, true);
            const std::size_t rig = addTracks(8, c.nearDepth, 2.0 * c.nearDepth, false, camera);
            const std::size_t moving = addTracks(20, 2.0, 4.0, false, camera, &object);
            const Tracks result = run();
            EXPECT_EQ(countStatus(result, 0, rig, Feature::STATUS_TRACKED), rig);
            EXPECT_EQ(countStatus(result, rig, 8, Feature::STATUS_TRACKED), c.objectKept ? 0u : 8u);
            EXPECT_EQ(countStatus(result, moving, 20, Feature::STATUS_TRACKED),
                      c.objectKept ? 20u : 0u);
        }
    }
}

TEST_F(RansacPipeline, FarSingleViewTracksSurviveTheStereoMotionsCheck) {
    // Points 500 m away have less parallax than half a pixel of noise, so
    // they triangulate behind the cameras about half the time; that says
    // nothing about the track. Near tracks keep the relative pose ahead of
    // the rotation model; tracks moved 20-50 pixels are still rejected.
    makeRig(2);
    motion = turnAndStep();
    addTracks(40, 1.5, 8.0, true);
    const std::size_t near = addTracks(8, 2.0, 4.0, false);
    const std::size_t far = addTracks(12, 500.0, 600.0, false);
    const std::size_t moved = addTracks(4, 2.0, 4.0, false);
    for (std::size_t k = far; k < far + 12; ++k) {
        current[k].pixel.x += static_cast<float>(test::uniform(rng, -0.5, 0.5));
        current[k].pixel.y += static_cast<float>(test::uniform(rng, -0.5, 0.5));
    }
    makeOutliers(moved, 4);
    const Tracks result = run();
    EXPECT_EQ(countStatus(result, near, 8, Feature::STATUS_TRACKED), 8u);
    EXPECT_EQ(countStatus(result, far, 12, Feature::STATUS_TRACKED), 12u);
    EXPECT_EQ(countStatus(result, moved, 4, Feature::STATUS_TRACKED), 0u);
}

TEST_F(RansacPipeline, StereoGroupsThatCannotBeVerifiedAreRejected) {
    // Two stereo tracks are too few for stereo PnP.
    makeRig(2);
    motion = turnAndStep();
    addTracks(2, 2.0, 4.0, true);
    for (const Feature &f : run()) {
        EXPECT_EQ(f.status, Feature::STATUS_OUTLIER);
        EXPECT_EQ(f.stereoStatus, Feature::STATUS_OUTLIER);
    }
    // A reference stereo pair whose cameras coincide triangulates nothing.
    views[1].worldToCamera = Eigen::Matrix4d::Identity();
    test::FrameSetBuilder coincident(parameters, views);
    const cv::Mat blank(RANSAC_PIPELINE_HEIGHT, RANSAC_PIPELINE_WIDTH, CV_8UC1, cv::Scalar(0));
    referenceSet = coincident.make({blank, blank});
    referenceSet->getVioFrames(referenceFrames);
    reference.clear();
    current.clear();
    addTracks(20, 2.0, 4.0, true);
    for (const Feature &f : run()) EXPECT_EQ(f.stereoStatus, Feature::STATUS_OUTLIER);
}

TEST_F(RansacPipeline, DepthPairPointsComeFromTheDepthImage) {
    // An aligned depth pair: camera 1 is camera 0's depth image, at the same
    // place (no baseline to triangulate with).
    views = test::pinholeRow(2, 0.0);
    builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
    builder->editEntry = [](std::size_t frame, tervalo::InputFrameSetEntry &entry) {
        entry.hasDepth = frame == 1;
        entry.depthScale = 0.001f;
    };
    motion = turnAndStep();
    overlaps = {{0, 1, 0.0f, 0.0f, RANSAC_PIPELINE_WIDTH, RANSAC_PIPELINE_HEIGHT}};
    addTracks(60, 1.5, 8.0, true);
    const std::size_t outliers = addTracks(12, 1.5, 8.0, true);
    makeOutliers(outliers, 12);
    // The reference depth image holds each track's depth (millimetres) around
    // its pixel, nothing elsewhere.
    cv::Mat depth(RANSAC_PIPELINE_HEIGHT, RANSAC_PIPELINE_WIDTH, CV_16UC1, cv::Scalar(0));
    for (std::size_t k = 0; k < reference.size(); ++k) {
        const cv::Point centre(static_cast<int>(std::lround(reference[k].pixel.x)),
                               static_cast<int>(std::lround(reference[k].pixel.y)));
        depth(cv::Rect(centre - cv::Point(1, 1), cv::Size(3, 3)) &
              cv::Rect(0, 0, RANSAC_PIPELINE_WIDTH, RANSAC_PIPELINE_HEIGHT))
            .setTo(cv::Scalar(std::round(1000.0 * points[k].z())));
    }
    const cv::Mat grey(RANSAC_PIPELINE_HEIGHT, RANSAC_PIPELINE_WIDTH, CV_8UC1, cv::Scalar(0));
    referenceSet = builder->make({grey, depth});
    currentSet = builder->make({grey, depth});
    ASSERT_TRUE(referenceSet->hasAlignedDepthPair());
    tracker::Frame &depthFrame = *referenceSet->frames[1];
    depthFrame.depthFrame = tracker::DepthFrame::create(parameters);
    depthFrame.depthFrame->reset(RANSAC_PIPELINE_WIDTH, RANSAC_PIPELINE_HEIGHT, 0.001, true, referenceSet->frames[0]->camera,
                                 depthFrame.camera, Eigen::Matrix4d::Identity(),
                                 Eigen::Matrix4d::Identity());
    depthFrame.depthFrame->setDepthBitmap(depthFrame.bitmap);
    referenceSet->getVioFrames(referenceFrames);
    currentSet->getVioFrames(currentFrames);
    ASSERT_EQ(referenceFrames.size(), 2u);

    const Tracks result = run();
    EXPECT_EQ(pipeline->lastResult().kind, RansacPipelineResult::KIND_STEREO_PNP);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 60u);
    for (std::size_t k = 0; k < result.size(); ++k) {
        const int expected = k >= outliers ? Feature::STATUS_OUTLIER : Feature::STATUS_TRACKED;
        EXPECT_EQ(result[k].status, expected) << k;
        EXPECT_EQ(result[k].stereoStatus, expected) << k;
    }
}

TEST_F(RansacPipeline, UprightCheckFindsYawAndTranslation) {
    parameters.tracker.stereoPoseRansac = false;
    parameters.tracker.uprightRansac = true;
    makeRig(2);
    // A turn about the cameras' z axis and any translation.
    motion.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    motion.topRightCorner<3, 1>() = Eigen::Vector3d(0.2, -0.1, 0.15);
    addTracks(40, 1.5, 6.0, true);
    const std::size_t outliers = addTracks(8, 1.5, 6.0, true);
    makeOutliers(outliers, 8);
    parameters.tracker.monoOutlierRejection = false;
    const std::array<Eigen::Matrix4d, 2> levelling{Eigen::Matrix4d::Identity(),
                                                   Eigen::Matrix4d::Identity()};
    const Tracks result = run(&levelling);
    EXPECT_EQ(pipeline->lastResult().kind, RansacPipelineResult::KIND_STEREO_UPRIGHT);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 40u);
    EXPECT_EQ(countStatus(result, 0, 40, Feature::STATUS_TRACKED), 40u);
    EXPECT_EQ(countStatus(result, outliers, 8, Feature::STATUS_OUTLIER), 8u);

    // Without the caller's rotations no stereo check applies and, with the
    // temporal check off, the group keeps its statuses.
    const Tracks unchecked = run(nullptr);
    EXPECT_EQ(countStatus(unchecked, 0, result.size(), Feature::STATUS_TRACKED), result.size());
}

TEST_F(RansacPipeline, FivePointSwitchSelectsTheEstimator) {
    // An essential-matrix threshold no real match meets shows which
    // estimator ran: only the OpenCV one reads it.
    struct Case {
        bool fivePoint;
        double essentialThreshold;
        std::uint8_t kind;
    };
    const Case cases[] = {
        {true, 0.005, RansacPipelineResult::KIND_RELATIVE_POSE},
        {false, 0.005, RansacPipelineResult::KIND_RELATIVE_POSE},
        {true, 1e-12, RansacPipelineResult::KIND_RELATIVE_POSE},
        {false, 1e-12, RansacPipelineResult::KIND_ROTATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fivePoint);
        SCOPED_TRACE(c.essentialThreshold);
        parameters.tracker.useFivePointRansac = c.fivePoint;
        parameters.tracker.essentialMatrixThreshold = c.essentialThreshold;
        makeRig(1);
        motion = turnAndStep();
        const std::size_t far = addTracks(40, 400.0, 600.0, false);
        const std::size_t near = addTracks(45, 2.0, 4.0, false);
        const std::size_t outliers = addTracks(15, 2.0, 600.0, false);
        makeOutliers(outliers, 15);
        const Tracks result = run();
        EXPECT_EQ(pipeline->lastResult().kind, c.kind);
        EXPECT_EQ(countStatus(result, far, 40, Feature::STATUS_TRACKED), 40u);
        EXPECT_EQ(countStatus(result, outliers, 15, Feature::STATUS_OUTLIER), 15u);
        const int nearStatus = c.kind == RansacPipelineResult::KIND_RELATIVE_POSE
                                   ? Feature::STATUS_TRACKED
                                   : Feature::STATUS_OUTLIER;
        EXPECT_EQ(countStatus(result, near, 45, nearStatus), 45u);
    }
}

TEST_F(RansacPipeline, FixedSeedGivesIdenticalStatuses) {
    makeRig(2);
    motion = turnAndStep();
    addTracks(30, 1.5, 8.0, true);
    addTracks(40, 2.0, 300.0, false);
    // Moderately wrong matches, some of which a lucky sample could accept.
    rng.seed(3);
    for (Feature &f : current) {
        if (rng() % 4 == 0) f.pixel.x += static_cast<float>(test::uniform(rng, -3.0, 3.0));
    }
    const Tracks first = run();
    const std::vector<int> firstStatuses = pipeline->lastResult().statuses;
    // Other random draws in between do not matter: creation re-seeds.
    std::mt19937 other(99);
    for (int k = 0; k < 1000; ++k) other();
    const Tracks second = run();
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(first[k].status, second[k].status);
        EXPECT_EQ(first[k].stereoStatus, second[k].stereoStatus);
    }
    EXPECT_EQ(firstStatuses, pipeline->lastResult().statuses);
}

TEST_F(RansacPipeline, SwitchedOffChecksKeepStatuses) {
    makeRig(2);
    motion = turnAndStep();
    addTracks(15, 2.0, 4.0, true);
    const std::size_t stereoOutliers = addTracks(5, 2.0, 4.0, true);
    const std::size_t mono = addTracks(10, 2.0, 4.0, false);
    makeOutliers(stereoOutliers, 15);
    // Temporal check off: the stereo pass runs, the single-view tracks keep
    // their statuses instead of all being rejected.
    parameters.tracker.monoOutlierRejection = false;
    const Tracks result = run();
    EXPECT_EQ(countStatus(result, 0, 15, Feature::STATUS_TRACKED), 15u);
    EXPECT_EQ(countStatus(result, stereoOutliers, 5, Feature::STATUS_OUTLIER), 5u);
    EXPECT_EQ(countStatus(result, mono, 10, Feature::STATUS_TRACKED), 10u);
    // Every check off: nothing changes.
    parameters.tracker.stereoPoseRansac = false;
    EXPECT_EQ(countStatus(run(), 0, 30, Feature::STATUS_TRACKED), 30u);
}

TEST_F(RansacPipeline, TemporalPassDetails) {
    makeRig(2);
    motion = turnAndStep();
    // A single temporal candidate can be verified by no model.
    addTracks(1, 2.0, 4.0, false);
    Tracks result = run();
    EXPECT_EQ(result[0].status, Feature::STATUS_OUTLIER);
    EXPECT_EQ(pipeline->lastResult().kind, RansacPipelineResult::KIND_NONE);
    EXPECT_TRUE(pipeline->lastResult().statuses.empty());

    // A pair listed with the higher camera first is ignored: the stereo tracks
    // go to the temporal pass, whose rejection leaves the second view alone.
    reference.clear();
    current.clear();
    overlaps = {{1, 0, 0.0f, 0.0f, RANSAC_PIPELINE_WIDTH, RANSAC_PIPELINE_HEIGHT}};
    addTracks(30, 2.0, 4.0, true);
    makeOutliers(0, 3);
    result = run();
    EXPECT_EQ(pipeline->lastResult().kind, RansacPipelineResult::KIND_RELATIVE_POSE);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(result[k].status, Feature::STATUS_OUTLIER);
        EXPECT_EQ(result[k].stereoStatus, Feature::STATUS_TRACKED);
    }
    EXPECT_EQ(countStatus(result, 3, 27, Feature::STATUS_TRACKED), 27u);

    // An index past the current tracks is the caller's error.
    std::vector<std::size_t> indices = identityIndices();
    indices[0] = current.size();
    Tracks copy = current;
    EXPECT_THROW(pipeline->rejectOutliers(reference, copy, indices, referenceFrames,
                                          currentFrames, overlaps, nullptr, nullptr),
                 std::out_of_range);
}

TEST_F(RansacPipeline, RotationRansacRecoversARotation) {
    makeRig(1);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.04, Eigen::Vector3d(1.0, -0.5, 0.3).normalized()).toRotationMatrix();
    motion.topLeftCorner<3, 3>() = rotation;
    addTracks(30, 1.0, 10.0, false);
    const std::size_t outliers = addTracks(6, 1.0, 10.0, false);
    makeOutliers(outliers, 6);
    std::vector<Feature::Point> before;
    std::vector<Feature::Point> after;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        before.push_back(reference[k].pixel);
        after.push_back(current[k].pixel);
    }
    const auto rot = tracker::RotRansac::create(parameters);
    std::vector<int> statuses;
    std::size_t inliers = 0;
    std::mt19937 generator(5);
    rot->estimateRotation(before, after, *referenceFrames[0]->camera, *currentFrames[0]->camera,
                          statuses, inliers, generator);
    EXPECT_EQ(inliers, 30u);
    for (std::size_t k = 0; k < statuses.size(); ++k) {
        EXPECT_EQ(statuses[k], k < outliers ? 1 : 4) << k;
    }
    // Two exact correspondences: whatever the draws, the rotation fits both.
    before.resize(2);
    after.resize(2);
    rot->estimateRotation(before, after, *referenceFrames[0]->camera, *currentFrames[0]->camera,
                          statuses, inliers, generator);
    EXPECT_EQ(inliers, 2u);
    EXPECT_EQ(statuses, (std::vector<int>{1, 1}));
}

// The search drops a sample as soon as it cannot beat the best one; at every
// inlier share the rotation's inliers must still come out exactly.
TEST_F(RansacPipeline, RotationRansacFindsTheInliersAtEveryInlierShare) {
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(-0.3, 1.0, 0.2).normalized()).toRotationMatrix();
    const auto rot = tracker::RotRansac::create(parameters);
    struct Case {
        int inliers;
        int outliers;
    };
    for (const Case c : {Case{12, 28}, Case{20, 20}, Case{32, 8}, Case{40, 1}, Case{40, 0}}) {
        makeRig(1);
        motion = Eigen::Matrix4d::Identity();
        motion.topLeftCorner<3, 3>() = rotation;
        addTracks(c.inliers, 1.0, 10.0, false);
        const std::size_t first = addTracks(c.outliers, 1.0, 10.0, false);
        makeOutliers(first, static_cast<std::size_t>(c.outliers));
        std::vector<Feature::Point> before;
        std::vector<Feature::Point> after;
        for (std::size_t k = 0; k < reference.size(); ++k) {
            before.push_back(reference[k].pixel);
            after.push_back(current[k].pixel);
        }
        std::vector<int> statuses;
        std::size_t inliers = 0;
        std::mt19937 generator(11);
        rot->estimateRotation(before, after, *referenceFrames[0]->camera,
                              *currentFrames[0]->camera, statuses, inliers, generator);
        EXPECT_EQ(inliers, static_cast<std::size_t>(c.inliers)) << c.inliers << "/" << c.outliers;
        for (std::size_t k = 0; k < statuses.size(); ++k) {
            EXPECT_EQ(statuses[k], k < first ? 1 : 4) << c.inliers << "/" << c.outliers << " " << k;
        }
    }
}

} // namespace
