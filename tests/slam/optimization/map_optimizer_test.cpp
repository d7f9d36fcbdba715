// The map optimiser: back-end choice, solving a map slice in place,
// judging outliers and odometry links, and what a failed solve leaves.

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "tests/slam/optimization/recording_problem.hpp"
#include "tests/support/synthetic_map.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using slam::MapOptimizer;

TEST(MapOptimizer, BackEndCodes) {
    odometry::Parameters parameters;
    EXPECT_EQ(MapOptimizer::create(parameters, 0)->getBackEnd(), 1);
    EXPECT_EQ(MapOptimizer::create(parameters, 1)->getBackEnd(), 1);
    // The own solver: kinds 0 and 1 are its reduced camera system (type 1),
    // kind 2 it refuses with its internal check.
    EXPECT_EQ(MapOptimizer::create(parameters, 2)->getBackEnd(), 3);
    EXPECT_EQ(MapOptimizer::create(parameters, 3)->getBackEnd(), 3);
    EXPECT_THROW(MapOptimizer::create(parameters, 4), std::runtime_error);
    parameters.slam.useAftSolver = true;
    EXPECT_EQ(MapOptimizer::create(parameters, 0)->getBackEnd(), 3);
    parameters.slam.useAftSolver = false;
    for (int code : {-1, 5, 7}) {
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { MapOptimizer::create(parameters, code); }),
                  "Tervalo error: built without support " + std::to_string(code));
    }
    testing::internal::CaptureStderr();
    parameters.slam.useLandmarks = true;
    MapOptimizer::create(parameters, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n");
}

TEST(MapOptimizer, OptimizesTheMapInPlaceAndJudgesOutliers) {
    test::SyntheticMap synthetic;
    slam::Map &map = synthetic.map();
    synthetic.perturb(0.03, 0.01, 0.05);
    // One observation 10 deviations off.
    slam::MapPointObservation &bad = map.observation(3, map.keyFrameMapPointIds(3).front());
    bad.measurements[0].x += 0.12f;
    const int badPoint = bad.mapPointId;

    odometry::Parameters parameters;
    parameters.slam.mapOptimizationIterations = 30;
    const auto optimizer = MapOptimizer::create(parameters, 1);
    // The first key frame fixes the gauge.
    slam::MapSlice slice;
    slice.assign(map, nullptr);
    slice.setFixed({slam::VariableId::KEY_FRAME, 0}, true);
    EXPECT_EQ(optimizer->optimize(map, &slice), 0);
    // The Huber loss bounds the outlier's pull.
    EXPECT_LT(synthetic.keyFrameError(), 1e-2);

    std::vector<std::pair<int, int>> outliers;
    int judged = 0;
    optimizer->classifyReprojectionOutliers(map, [&](int k, int p, int camera, bool outlier) {
        EXPECT_EQ(camera, 0);
        ++judged;
        if (outlier) outliers.emplace_back(k, p);
    });
    EXPECT_EQ(outliers, (std::vector<std::pair<int, int>>{{3, badPoint}}));
    // Links are consistent with the truth.
    int links = 0;
    optimizer->checkOdometryLinks(map, [&](int previous, int k, bool valid) {
        EXPECT_EQ(previous + 1, k);
        EXPECT_TRUE(valid);
        ++links;
    });
    EXPECT_EQ(links, 5);

    // An observation that left the map is not reported again.
    map.removeObservation(3, badPoint);
    int after = 0;
    optimizer->classifyReprojectionOutliers(map, [&](int, int, int, bool) { ++after; });
    EXPECT_EQ(after, judged - 1);
    // Without it the map goes back to the truth.
    EXPECT_NE(optimizer->optimize(map, &slice), 2);
    EXPECT_LT(synthetic.keyFrameError(), 1e-4);
    EXPECT_LT(synthetic.pointError(), 1e-3);
    int calls = 0;
    optimizer->forEachDebugObservation(map, [&](const MapOptimizer::DebugObservation &) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// Both back ends bring a perturbed map back to the truth, in place.
TEST(MapOptimizer, BothBackEndsSolveTheSameMap) {
    for (int code : {1, 2}) {
        SCOPED_TRACE(code);
        test::SyntheticMap synthetic;
        slam::Map &map = synthetic.map();
        synthetic.perturb(0.03, 0.01, 0.05);
        odometry::Parameters parameters;
        parameters.slam.mapOptimizationIterations = 30;
        const auto optimizer = MapOptimizer::create(parameters, code);
        slam::MapSlice slice;
        slice.assign(map, nullptr);
        slice.setFixed({slam::VariableId::KEY_FRAME, 0}, true);
        EXPECT_EQ(optimizer->optimize(map, &slice), 0);
        EXPECT_LT(synthetic.keyFrameError(), 1e-3);
        EXPECT_LT(synthetic.pointError(), 5e-3);
    }
}

// A walk whose odometry is 10 % too long, with map points placed along
// it: the bearings fit either scale, so only the stereo depths measured in
// the key frames can bring the walk back. The finer the depths are weighed
// (a smaller keyFrameDistanceScale), the more of the error they take out.
struct DriftedWalkResult {
    double drift = 0.0;
    double error = 0.0;
};

DriftedWalkResult solveDriftedStereoWalk(double keyFrameDistanceScale) {
    test::SyntheticMapOptions options;
    options.keyFrames = 4;
    options.points = 80;
    options.cameras = 2;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    constexpr double SCALE = 1.1;
    const Eigen::Vector3d origin = synthetic.truePose(0).translation();
    for (int k = 0; k < options.keyFrames; ++k) {
        // The depth of camera 0, where the stereo match measured it.
        const util::SE3 worldToCamera = map.camera(0).pose * synthetic.truePose(k).inverse();
        for (slam::MapPointObservation &o : map.keyFrameObservations(k)) {
            o.measurements.resize(1);
            o.hasMeasuredDepth = true;
            o.depth = float((worldToCamera * synthetic.truePoint(o.mapPointId)).norm());
        }
        slam::KeyFrame &keyFrame = map.keyFrame(k, false);
        keyFrame.pose.translation() = origin + SCALE * (keyFrame.pose.translation() - origin);
        if (k > 0) {
            slam::KeyFrameLink &link = map.link(k - 1, k);
            link.setRelativePose(keyFrame.pose.inverse() * map.keyFrame(k - 1, false).pose, link.weights);
        }
    }
    for (auto &[id, point] : map.mapPoints()) point.position = origin + SCALE * (point.position - origin);
    const int last = options.keyFrames - 1;
    const auto lastError = [&] {
        return (map.keyFrame(last, false).pose.translation() - synthetic.truePose(last).translation()).norm();
    };
    DriftedWalkResult result;
    result.drift = lastError();

    odometry::Parameters parameters;
    parameters.slam.mapOptimizationIterations = 30;
    parameters.slam.keyFrameDistanceScale = static_cast<float>(keyFrameDistanceScale);
    slam::MapSlice slice;
    slice.assign(map, nullptr);
    slice.setFixed({slam::VariableId::KEY_FRAME, 0}, true);
    EXPECT_EQ(MapOptimizer::create(parameters, 1)->optimize(map, &slice), 0);
    result.error = lastError();
    return result;
}

TEST(MapOptimizer, MeasuredStereoDepthsHoldTheScaleAgainstDriftedOdometry) {
    // 0.1 weighs a disparity about as finely as a real stereo match measures it.
    const DriftedWalkResult fine = solveDriftedStereoWalk(0.1);
    const DriftedWalkResult coarse = solveDriftedStereoWalk(1.0);
    std::printf("last key frame %.4f m off before, %.4f m after (scale 1: %.4f m)\n", fine.drift, fine.error,
                coarse.error);
    EXPECT_LT(fine.error, 0.4 * fine.drift);
    EXPECT_LT(coarse.error, coarse.drift);
    EXPECT_LT(fine.error, 0.5 * coarse.error);
}

// Thresholds on the recorded costs: reprojections 2 cost / dimension against
// the squared outlier threshold, links 2 cost against the inlier threshold.
TEST(MapOptimizer, JudgingThresholds) {
    test::SyntheticMapOptions options;
    options.keyFrames = 2;
    options.points = 3;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    for (const auto &[k, keyFrame] : map.keyFrames()) {
        for (slam::MapPointObservation &o : map.keyFrameObservations(k)) {
            o.hasMeasuredDepth = k == 1;
            o.depth = 4.0f;
        }
    }
    odometry::Parameters parameters;
    parameters.slam.slamOutlierThreshold = 2.0f;
    parameters.slam.mapOptimizerInlierThreshold = 15.0f;
    auto recording = std::make_unique<test::RecordingProblem>();
    test::RecordingProblem &problem = *recording;
    slam::MapOptimizerImpl optimizer(parameters, std::move(recording), 3);
    optimizer.setProblem(map, nullptr, nullptr);
    const auto &entries = optimizer.reprojectionEntries();
    ASSERT_GE(entries.size(), 4u);
    for (const auto &e : entries) {
        // Exactly at the threshold, then just above it.
        const double atThreshold = e.hasDepth ? 6.0 : 4.0;
        problem.costs[e.handle] = e.mapPointId % 2 ? atThreshold : atThreshold * 1.001;
    }
    ASSERT_EQ(optimizer.odometryLinks().size(), 1u);
    problem.costs[optimizer.odometryLinks()[0].handle] = 7.5;
    optimizer.classifyReprojectionOutliers(map, [&](int, int p, int, bool outlier) { EXPECT_EQ(outlier, p % 2 == 0) << p; });
    optimizer.checkOdometryLinks(map, [](int, int, bool valid) { EXPECT_TRUE(valid); });
    problem.costs[optimizer.odometryLinks()[0].handle] = 7.51;
    optimizer.checkOdometryLinks(map, [](int, int, bool valid) { EXPECT_FALSE(valid); });
}

// The track test judges a map point by the mean of its observations' 2 cost /
// dimension against the mean over all of them: a track that fits poorly
// everywhere leaves whole, though none of its observations fails alone; one
// poor observation among good ones is kept.
TEST(MapOptimizer, TrackTestJudgesWholeTracks) {
    test::SyntheticMapOptions options;
    options.keyFrames = 3;
    options.points = 8;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    odometry::Parameters parameters;
    parameters.slam.slamOutlierThreshold = 2.0f;
    auto recording = std::make_unique<test::RecordingProblem>();
    test::RecordingProblem &problem = *recording;
    slam::MapOptimizerImpl optimizer(parameters, std::move(recording), 3);
    optimizer.setProblem(map, nullptr, nullptr);
    const auto &entries = optimizer.reprojectionEntries();
    // Point kinds by id % 4, 2 cost / dimension of the first observation and
    // of the others: 0 fits well; 1 fits poorly everywhere (far below the
    // single-observation bound of 4; mean 0.15); 2 has one poor observation
    // among good ones (mean 0.084); 3 has one gross outlier (mean 1.5). Two
    // points of each: the mean over all is 0.444.
    const double perDimension[4][2] = {{0.04, 0.04}, {0.15, 0.15}, {0.25, 0.001}, {4.5, 0.001}};
    std::map<int, int> firstKeyFrame, count;
    for (const auto &e : entries) {
        ASSERT_FALSE(e.hasDepth);
        const bool first = count[e.mapPointId]++ == 0;
        if (first) firstKeyFrame[e.mapPointId] = e.keyFrameId;
        problem.costs[e.handle] = perDimension[e.mapPointId % 4][first ? 0 : 1];
    }
    ASSERT_EQ(count.size(), 8u);
    for (const auto &[id, n] : count) ASSERT_EQ(n, 3) << id;
    const struct {
        float bound;
        // Kinds that leave with all their observations.
        std::set<int> wholeTracks;
    } cases[] = {{0.0f, {}}, {0.3f, {1, 3}}, {0.5f, {3}}, {4.0f, {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bound);
        int judged = 0;
        optimizer.classifyReprojectionOutlierTracks(map, c.bound, [&](int k, int p, int, bool outlier) {
            ++judged;
            const bool gross = p % 4 == 3 && k == firstKeyFrame.at(p);
            EXPECT_EQ(outlier, gross || c.wholeTracks.count(p % 4) > 0) << p << " in " << k;
        });
        EXPECT_EQ(judged, int(entries.size()));
    }
}

TEST(MapOptimizer, FailedSolveSkipsSynchronisationAndKeepsTheMap) {
    test::SyntheticMap synthetic;
    synthetic.perturb(0.05, 0.02, 0.05);
    odometry::Parameters parameters;
    auto recording = std::make_unique<test::RecordingProblem>();
    test::RecordingProblem &problem = *recording;
    slam::MapOptimizerImpl optimizer(parameters, std::move(recording), 3);
    problem.solveStatus = 2;
    EXPECT_EQ(optimizer.optimize(synthetic.map(), nullptr), 2);
    EXPECT_EQ(problem.synchronizations, 0);
    problem.solveStatus = 1;
    EXPECT_EQ(optimizer.optimize(synthetic.map(), nullptr), 1);
    EXPECT_EQ(problem.synchronizations, 1);

    // On Ceres a forced failure (a prior far beyond any cost bound) leaves
    // every value of the map as it was.
    slam::Map &map = synthetic.map();
    slam::AbsolutePoseSample sample;
    sample.position = Eigen::Vector3d(1e4, 0.0, 0.0);
    sample.positionCovariance = sample.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-8;
    map.addVioConstraint(2).setAbsolutePose(sample);
    map.addVioConstraint(3).setAbsolutePose(sample);
    sample.position.x() = -1e4;
    map.addVioConstraint(4).setAbsolutePose(sample);
    parameters.slam.useAbsolutePosePrior = true;
    parameters.slam.useVioAbsolutePrior = false;
    std::vector<util::SE3> before;
    for (const auto &[id, keyFrame] : map.keyFrames()) before.push_back(keyFrame.pose);
    const Eigen::Vector3d point = map.mapPoint(test::SyntheticMap::FIRST_POINT).position;
    EXPECT_EQ(MapOptimizer::create(parameters, 1)->optimize(map, nullptr), 2);
    for (const auto &[id, keyFrame] : map.keyFrames()) EXPECT_TRUE(keyFrame.pose.isApprox(before[id], 0.0)) << id;
    EXPECT_EQ(map.mapPoint(test::SyntheticMap::FIRST_POINT).position, point);
}

TEST(MapOptimizer, CeresLeavesTheDensePriorOutWithOneWarning) {
    test::SyntheticMapOptions options;
    options.inertial = true;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    slam::MarginalizationPrior prior;
    map.setMarginalizationPrior(prior, {{slam::VariableId::KEY_FRAME, 0}});
    const odometry::Parameters parameters;
    const auto optimizer = MapOptimizer::create(parameters, 1);
    testing::internal::CaptureStderr();
    EXPECT_NE(optimizer->optimize(map, nullptr), 2);
    EXPECT_NE(optimizer->optimize(map, nullptr), 2);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Tervalo WARN: the Ceres back end leaves the marginalisation prior out of the map "
                        "optimisation\n");
}

} // namespace
