// The bundle adjuster: which key frames a run optimises or holds fixed, the
// gauge, admission, and the cleaning after a solve.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "tests/support/synthetic_map.hpp"

namespace {

using slam::BundleAdjuster;

// Reads back which key frames the adjuster's latest selection leaves free to move; its counterpart
// below lists those held fixed. The tests build a synthetic map, start a run or only build its
// slice, and then query the adjuster through these two helpers together with lastRun(). Ids are
// probed upwards from 0, so the result is ascending whatever order the adjuster chose them in. The
// keyFrames argument must cover the highest id in the map, or later key frames go unnoticed.
std::vector<int> optimised(const BundleAdjuster &adjuster, int keyFrames) {
    std::vector<int> ids;
    for (int k = 0; k < keyFrames; ++k) {
        if (adjuster.containsKeyFrame(k) && !adjuster.isKeyFrameFixed(k)) ids.push_back(k);
    }
    return ids;
}

std::vector<int> fixedKeyFrames(const BundleAdjuster &adjuster, int keyFrames) {
    std::vector<int> ids;
    for (int k = 0; k < keyFrames; ++k) {
        if (adjuster.containsKeyFrame(k) && adjuster.isKeyFrameFixed(k)) ids.push_back(k);
    }
    return ids;
}

// Small limits make the selections easy to list by hand: three key frames to optimise and up to
// three fixed ones. The maps used with these settings have six or ten key frames, so the minimum
// of 100 for camera optimisation is never reached.
odometry::Parameters localParameters() {
    odometry::Parameters parameters;
    parameters.slam.localBaEnabled = true;
    parameters.slam.localBaWindow = 3;
    parameters.slam.localBaFixedKeyFrames = 3;
    parameters.slam.cameraOptimizationMinKeyFrames = 100;
    return parameters;
}

TEST(BundleAdjuster, LocalWindowAndFixedKeyFrames) {
    test::SyntheticMapOptions options;
    options.keyFrames = 10;
    options.step = 0.1; // every key frame sees the newest one's points
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    // Key frame 2 lies nearest to the newest (9); 0 farthest from all selected.
    map.keyFrame(2, false).pose.translation() = map.keyFrame(9, false).pose.translation() + Eigen::Vector3d(0.0, -0.05, 0.0);
    // Moving key frame 0 away by 3 makes it clearly the farthest, while key frame 2 now sits 0.05
    // from key frame 9.
    map.keyFrame(0, false).pose.translation().x() -= 3.0;
    const odometry::Parameters parameters = localParameters();
    const auto adjuster = BundleAdjuster::create(parameters);

    // An anchor id of -1 means none, so the window is the three newest key frames.
    EXPECT_NE(adjuster->localBundleAdjustment(map, -1, {}), BundleAdjuster::FAILED);
    EXPECT_STREQ(adjuster->lastRun().kind, "local BA");
    EXPECT_EQ(optimised(*adjuster, 10), (std::vector<int>{7, 8, 9}));
    // 6 from the window walk, then the nearest to the newest, then the farthest.
    EXPECT_EQ(fixedKeyFrames(*adjuster, 10), (std::vector<int>{0, 2, 6}));
    // The three fixed key frames already determine the gauge, so no optimised key frame has to
    // carry it.
    EXPECT_FALSE(adjuster->isGaugeKeyFrame(7));

    // An anchor at the newest key frame: only it is optimised, the next is fixed.
    synthetic.map().keyFrame(0, false).pose.translation().x() += 3.0;
    adjuster->localBundleAdjustment(map, 9, {});
    EXPECT_EQ(optimised(*adjuster, 10), (std::vector<int>{9}));
    EXPECT_TRUE(adjuster->isKeyFrameFixed(8));
}

TEST(BundleAdjuster, FewCandidatesAreAllFixedInIdOrder) {
    test::SyntheticMapOptions options;
    options.keyFrames = 6;
    options.step = 0.1;
    test::SyntheticMap synthetic(options);
    odometry::Parameters parameters = localParameters();
    // The limit of 10 exceeds the three key frames left outside the window, so all of them are
    // taken and no ranking by distance is needed.
    parameters.slam.localBaFixedKeyFrames = 10;
    const auto adjuster = BundleAdjuster::create(parameters);
    adjuster->localBundleAdjustment(synthetic.map(), -1, {});
    EXPECT_EQ(optimised(*adjuster, 6), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(fixedKeyFrames(*adjuster, 6), (std::vector<int>{0, 1, 2}));
}

TEST(BundleAdjuster, SmallMapsAndDisabledRuns) {
    test::SyntheticMap synthetic;
    odometry::Parameters parameters = localParameters();
    // The window is as large as the six-key-frame map, leaving nothing to hold fixed, and the call
    // turns into a global run.
    parameters.slam.localBaWindow = 6;
    auto adjuster = BundleAdjuster::create(parameters);
    adjuster->localBundleAdjustment(synthetic.map(), -1, {});
    EXPECT_STREQ(adjuster->lastRun().kind, "global BA");

    parameters.slam.localBaEnabled = false;
    adjuster = BundleAdjuster::create(parameters);
    // The window is still 6, yet the kind is not global: the enabled setting is tested before the
    // fallback to a global run.
    EXPECT_EQ(adjuster->localBundleAdjustment(synthetic.map(), -1, {}), BundleAdjuster::NOT_IMPROVED);
    EXPECT_STREQ(adjuster->lastRun().kind, "local BA");

    // Below the admission bounds: status 1 and the map untouched.
    parameters.slam.baMinMapPoints = 1000;
    adjuster = BundleAdjuster::create(parameters);
    // The poses are disturbed so that a solve would have something to change; an untouched pose
    // then shows that none took place.
    synthetic.perturb(0.05, 0.01, 0.05);
    const util::SE3 before = synthetic.map().keyFrame(3, false).pose;
    EXPECT_EQ(adjuster->globalBundleAdjustment(synthetic.map()), BundleAdjuster::NOT_IMPROVED);
    // A tolerance of zero demands the identical pose, not merely a close one.
    EXPECT_TRUE(synthetic.map().keyFrame(3, false).pose.isApprox(before, 0.0));
}

TEST(BundleAdjuster, GlobalGaugeRules) {
    // Expected outcome for each kind of map. fixedOldest is 0 or 1 and also serves as the number
    // of fixed key frames in the size check; gauge is the expected anchor id, with -1 for none.
    struct Case {
        bool inertial;
        bool release;
        bool tag;
        int fixedOldest;
        int gauge;
    };
    // A purely visual map fixes key frame 0 outright. An inertial one keeps it free and names it
    // as the anchor instead. Releasing the gauge, or having a landmark in the map, removes both
    // constraints.
    for (const Case &c : {Case{false, false, false, 1, -1}, Case{true, false, false, 0, 0},
                          Case{true, true, false, 0, -1}, Case{false, false, true, 0, -1}}) {
        SCOPED_TRACE(testing::Message() << c.inertial << c.release << c.tag);
        test::SyntheticMapOptions options;
        options.inertial = c.inertial;
        test::SyntheticMap synthetic(options);
        if (c.tag) synthetic.map().addLandmark(7);
        const odometry::Parameters parameters;
        const auto adjuster = BundleAdjuster::create(parameters);
        if (c.release) adjuster->releaseGauge();
        // Building the slice is enough to fill the state that isKeyFrameFixed and optimised read;
        // no solve is needed.
        const slam::MapSlice &slice = adjuster->buildGlobalSlice(synthetic.map());
        EXPECT_EQ(adjuster->isKeyFrameFixed(0), bool(c.fixedOldest));
        EXPECT_EQ(slice.anchorKeyFrameId, c.gauge);
        EXPECT_FALSE(slice.fixAnchorOrientation);
        EXPECT_EQ(optimised(*adjuster, 6).size(), std::size_t(6 - c.fixedOldest));
    }
}

TEST(BundleAdjuster, GlobalRunConvergesAndCleans) {
    test::SyntheticMap synthetic;
    slam::Map &map = synthetic.map();
    synthetic.perturb(0.02, 0.005, 0.05);
    // An outlier observation, a point 50 m away (beyond the distance limit)
    // and an observation with measured depth.
    const int outlierPoint = map.keyFrameMapPointIds(4).front();
    // Measurements are normalised image coordinates, x / z and y / z, so 0.2 is a large error,
    // about 11 degrees near the image centre.
    map.observation(4, outlierPoint).measurements[0].y += 0.2f;
    const int measuredPoint = map.keyFrameMapPointIds(2).back();
    // The two points must differ, otherwise removing the outlier would also remove the observation
    // whose depth is checked later.
    ASSERT_NE(measuredPoint, outlierPoint);
    const int farPoint = 999;
    const Eigen::Vector3d far = map.keyFrame(0, false).pose * Eigen::Vector3d(0.5, 0.2, 50.0);
    map.addMapPoint(farPoint).position = far;
    for (const auto &[k, keyFrame] : map.keyFrames()) {
        const Eigen::Vector3d c = keyFrame.pose.inverse() * far;
        // The measurements agree exactly with the starting poses, so the distance of the point and
        // not a bad fit sets it apart.
        map.addObservation(k, farPoint).measurements.push_back({0, float(c.x() / c.z()), float(c.y() / c.z())});
    }
    map.observation(2, measuredPoint).hasMeasuredDepth = true;
    // Deliberately not the true distance, so a refresh that ignored hasMeasuredDepth would show
    // up.
    map.observation(2, measuredPoint).depth = 1.25f;
    odometry::Parameters parameters;
    parameters.slam.mapOptimizationIterations = 30;
    // Well below the 50 at which the far point was placed.
    parameters.odometry.maxTriangulationDistance = 20.0;
    const auto adjuster = BundleAdjuster::create(parameters);

    EXPECT_EQ(adjuster->globalBundleAdjustment(map), BundleAdjuster::IMPROVED);
    // The outlier pulls a little until it is removed.
    EXPECT_LT(synthetic.keyFrameError(), 1e-2);
    EXPECT_FALSE(map.hasObservation(4, outlierPoint));
    EXPECT_GE(adjuster->lastRun().removedObservations, 1);
    EXPECT_FALSE(map.hasMapPoint(farPoint));
    // Depths: refreshed to the distance without a measurement, kept with one.
    EXPECT_EQ(map.observation(2, measuredPoint).depth, 1.25f);
    for (const slam::MapPointObservation &o : map.keyFrameObservations(3)) {
        // The refreshed depth is the Euclidean distance from the key frame, not the z coordinate.
        const Eigen::Vector3d c = map.keyFrame(3, false).pose.inverse() * map.mapPoint(o.mapPointId).position;
        EXPECT_NEAR(o.depth, c.norm(), 1e-4);
    }
}

TEST(BundleAdjuster, VioAndLoopClosureSelections) {
    test::SyntheticMapOptions options;
    options.inertial = true;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    odometry::Parameters parameters;
    // Admit the loop-closure slice that holds one key frame and no map point.
    parameters.slam.baMinMapPoints = 0;
    const auto adjuster = BundleAdjuster::create(parameters);

    // An empty first list selects nothing in particular, and the run falls back to a global one.
    adjuster->vioBundleAdjustment(map, {}, {}, 0.0f);
    EXPECT_STREQ(adjuster->lastRun().kind, "global BA");
    adjuster->vioBundleAdjustment(map, {0, 1}, {}, 0.0f);
    EXPECT_STREQ(adjuster->lastRun().kind, "VIO BA");
    // The listed key frames become the fixed ones and the rest of the map is optimised around
    // them.
    EXPECT_EQ(fixedKeyFrames(*adjuster, 6), (std::vector<int>{0, 1}));
    EXPECT_EQ(optimised(*adjuster, 6), (std::vector<int>{2, 3, 4, 5}));

    // Loop closure at the newest key frame: only it, held fixed.
    adjuster->loopClosureBundleAdjustment(map, map.keyFrame(5, false));
    EXPECT_STREQ(adjuster->lastRun().kind, "loop closure BA post");
    EXPECT_EQ(fixedKeyFrames(*adjuster, 6), (std::vector<int>{5}));
    EXPECT_TRUE(optimised(*adjuster, 6).empty());
    adjuster->loopClosureBundleAdjustment(map, map.keyFrame(2, false));
    // Only key frames newer than the given one move: for 2 these are 3, 4 and 5, and for the
    // newest, as above, there are none.
    EXPECT_EQ(optimised(*adjuster, 6), (std::vector<int>{3, 4, 5}));
}

} // namespace
