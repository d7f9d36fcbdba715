// The pose optimiser: a new key frame's pose against fixed map points and its
// odometry link, outlier removal in the real map, the inlier and point
// counts, and the absolute-sample path over all key frames.

#include <cmath>
#include <memory>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "tests/support/synthetic_map.hpp"
#include "tracker/descriptors/descriptor_observation_store.hpp"

namespace {

struct Scene {
    test::SyntheticMap synthetic;
    slam::KeyFrame *newest = nullptr;
    int badPoint = -1;

    Scene() {
        slam::Map &map = synthetic.map();
        const std::uint8_t bytes[4] = {1, 2, 3, 4};
        for (auto &[id, point] : map.mapPoints()) map.addMapPointDescriptor(id, slam::DescriptorObservationKey{}, bytes, 4);
        newest = &map.keyFrame(5, false);
        newest->pose.translation() += Eigen::Vector3d(0.05, -0.03, 0.02);
        newest->pose.rotation() = newest->pose.rotation() * Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()));
        badPoint = map.keyFrameMapPointIds(5).front();
        map.observation(5, badPoint).measurements[0].x += 0.2f;
    }

    double error() const { return (newest->pose.translation() - synthetic.truePose(5).translation()).norm(); }
};

TEST(PoseOptimizer, RefinesTheKeyFrameAndRemovesOutliers) {
    Scene scene;
    odometry::Parameters parameters;
    parameters.slam.mapOptimizationIterations = 20;
    const auto optimizer = slam::PoseOptimizer::create(parameters);
    EXPECT_TRUE(optimizer->optimize(scene.synthetic.map(), *scene.newest, false));
    // The outlier pulls a little before it is judged.
    EXPECT_LT(scene.error(), 1e-2);
    EXPECT_TRUE(optimizer->isOutlier(scene.badPoint));
    EXPECT_FALSE(scene.synthetic.map().hasObservation(5, scene.badPoint));
    // Only the key frame moved.
    EXPECT_TRUE(scene.synthetic.map().keyFrame(4, false).pose.isApprox(scene.synthetic.truePose(4), 0.0));
    EXPECT_FALSE(optimizer->hasDebugData());
}

TEST(PoseOptimizer, CountsDecideAndMapPointsCanBeLeftOut) {
    struct Case {
        bool useMapPoints;
        bool skipMapPoints;
        unsigned minPoints;
        unsigned minInliers;
        bool success;
        bool judged;
    };
    for (const Case &c : {Case{true, false, 10, 1000, false, true}, Case{true, false, 1000, 10, false, false},
                          Case{false, false, 1000, 1000, true, false}, Case{true, true, 1000, 1000, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.useMapPoints << c.skipMapPoints << c.minPoints << c.minInliers);
        Scene scene;
        const util::SE3 start = scene.newest->pose;
        odometry::Parameters parameters;
        parameters.slam.mapOptimizationIterations = 20;
        parameters.slam.vioMapPointsEnabled = c.useMapPoints;
        parameters.slam.baMinMapPoints = c.minPoints;
        parameters.slam.poseOptimizationMinInliers = c.minInliers;
        const auto optimizer = slam::PoseOptimizer::create(parameters);
        EXPECT_EQ(optimizer->optimize(scene.synthetic.map(), *scene.newest, c.skipMapPoints), c.success);
        EXPECT_EQ(scene.newest->pose.isApprox(start, 0.0), !c.success);
        // Outliers found on the way stay removed, also when the pose is refused.
        EXPECT_EQ(optimizer->isOutlier(scene.badPoint), c.judged);
        EXPECT_EQ(scene.synthetic.map().hasObservation(5, scene.badPoint), !c.judged);
        // Without map points the odometry link alone brings the pose back.
        if (c.success) {
            EXPECT_LT(scene.error(), 1e-3);
        }
    }
}

// The odometry gave key frame 5 a pose turned by 2 degrees (tilted, as a
// filter still levelling itself after the start of motion is) and the map
// points are where they are. Held to the usual orientation prior, the key
// frame keeps the turn and slides sideways to fit the points; made while the
// odometry settled, the points level it, but they do not turn its heading:
// only the tilt is held loosely.
TEST(PoseOptimizer, AKeyFrameOfTheSettlingOdometryTakesItsTiltFromTheMap) {
    struct Case {
        const char *name;
        bool settling;
        // The turn is about the world's vertical, not about a horizontal axis.
        bool heading;
        bool levelled;
    };
    for (const Case &c : {Case{"settled odometry, tilted", false, false, false},
                          Case{"settling odometry, tilted", true, false, true},
                          Case{"settling odometry, heading off", true, true, false}}) {
        SCOPED_TRACE(c.name);
        test::SyntheticMapOptions options;
        options.links = false;
        test::SyntheticMap synthetic(options);
        slam::Map &map = synthetic.map();
        const std::uint8_t bytes[4] = {1, 2, 3, 4};
        for (auto &[id, point] : map.mapPoints()) map.addMapPointDescriptor(id, slam::DescriptorObservationKey{}, bytes, 4);
        slam::KeyFrame &newest = map.keyFrame(5, false);
        const double turn = 2.0 * M_PI / 180.0;
        const Eigen::Quaterniond truth = synthetic.truePose(5).rotation();
        const Eigen::Vector3d horizontal = (truth * Eigen::Vector3d::UnitZ()).cross(Eigen::Vector3d::UnitZ()).normalized();
        newest.vioPose = synthetic.truePose(5);
        newest.vioPose.rotation() =
            Eigen::Quaterniond(Eigen::AngleAxisd(turn, c.heading ? Eigen::Vector3d::UnitZ() : horizontal)) * truth;
        newest.pose = newest.vioPose;
        newest.odometrySettling = c.settling;
        map.addVioConstraint(5).setMark(slam::VioConstraint::KIND_POSE_PRIOR);
        odometry::Parameters parameters;
        parameters.slam.mapOptimizationIterations = 20;
        const auto optimizer = slam::PoseOptimizer::create(parameters);
        ASSERT_TRUE(optimizer->optimize(map, newest, false));
        const double angle = newest.pose.rotation().angularDistance(truth);
        const double shift = (newest.pose.translation() - synthetic.truePose(5).translation()).norm();
        // Held: most of the turn stays and the key frame slides some 11 cm.
        if (c.levelled) {
            EXPECT_LT(angle, 0.25 * turn);
            EXPECT_LT(shift, 0.04);
        } else {
            EXPECT_GT(angle, 0.5 * turn);
            EXPECT_GT(shift, 0.08);
        }
    }
}

TEST(PoseOptimizer, AbsoluteSampleOptimisesEveryKeyFrame) {
    Scene scene;
    slam::Map &map = scene.synthetic.map();
    map.keyFrame(3, false).pose.translation().y() += 0.04;
    slam::AbsolutePoseSample sample;
    sample.position = scene.synthetic.truePose(5).translation();
    sample.orientation = scene.synthetic.truePose(5).rotation().coeffs();
    sample.positionCovariance = sample.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    map.addVioConstraint(5).setAbsolutePose(sample);
    odometry::Parameters parameters;
    parameters.slam.mapOptimizationIterations = 20;
    parameters.slam.useAbsolutePosePrior = true;
    parameters.slam.useVioAbsolutePrior = false;
    const auto optimizer = slam::PoseOptimizer::create(parameters);
    EXPECT_TRUE(optimizer->optimize(map, *scene.newest, false));
    // No map point takes part: the chain of links is straightened, nothing judged.
    EXPECT_LT((map.keyFrame(3, false).pose.translation() - scene.synthetic.truePose(3).translation()).norm(), 0.02);
    EXPECT_LT(scene.error(), 0.02);
    EXPECT_FALSE(optimizer->isOutlier(scene.badPoint));
    EXPECT_TRUE(map.hasObservation(5, scene.badPoint));
}

} // namespace
