/*
 * Tests how a map is moved, levelled against its reference orientations and aligned to absolute
 * poses. Synthetic trajectories start with pose and vioPose equal; a test then disturbs one side
 * or attaches samples, and vioPose remains as the undisturbed truth to compare with. The absolute
 * pose tests cover both recording samples into a table by time and estimating a transform from
 * samples attached to the map. The aligner keeps its mode between updates, so the order of update
 * calls matters in those tests.
 */
#include <cmath>
#include <memory>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "aft/backend/absolute_pose_aligner.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_transform.hpp"

namespace {

using slam::Map;

Eigen::Quaterniond aboutZ(double angle) { return Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ())); }
Eigen::Quaterniond aboutX(double angle) { return Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX())); }

// Key frames 1..n at times 1..n moving along a curve, reference pose equal to
// the estimated pose.
std::unique_ptr<Map> trajectoryMap(int n, double stepMeters = 1.0) {
    auto map = Map::create();
    for (int i = 1; i <= n; ++i) {
        slam::KeyFrame &kf = map->addKeyFrame(i);
        kf.time = i;
        const double s = stepMeters * i;
        // The path bends sideways with the square of the distance, so the positions are not
        // collinear. Positions on a straight line would leave the rotation about that line
        // undetermined.
        kf.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(s, 0.02 * s * s, 0.1 * std::sin(0.1 * s)),
                                                     aboutZ(0.05 * i) * aboutX(0.02));
        kf.vioPose = kf.pose;
    }
    return map;
}

TEST(AftAlignment, MapTransformMovesCommittedKeyFramesPointsAndVelocities) {
    auto map = trajectoryMap(3);
    map->createKeyFrameImuState(2).velocityAndBiases << 1.0, 0.0, 0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6;
    map->addMapPoint(5).position = Eigen::Vector3d(1.0, 2.0, 3.0);
    slam::KeyFrame &pending = *map->createLatestKeyFrame(4);
    pending.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(9.0, 9.0, 9.0), aboutZ(0.3));
    // Copied by value, since the transform below changes the map in place.
    const util::SE3 pendingBefore = pending.pose;
    const util::SE3 reference = map->keyFrame(2, false).vioPose;
    const util::SE3 estimated = map->keyFrame(2, false).pose;

    const util::SE3 t = util::SE3::fromTranslationRotation(Eigen::Vector3d(1.0, -1.0, 0.5), aboutZ(M_PI / 2));
    slam::applyMapTransform(*map, t);
    EXPECT_TRUE(map->keyFrame(2, false).pose.isApprox(t * estimated, 1e-12));
    // Zero tolerance: the transform must leave the reference pose untouched, not just close.
    EXPECT_TRUE(map->keyFrame(2, false).vioPose.isApprox(reference, 0.0));
    EXPECT_TRUE(map->latestKeyFrame()->pose.isApprox(pendingBefore, 0.0));
    // The quarter turn takes (1, 2, 3) to (-2, 1, 3), and adding (1, -1, 0.5) gives (-1, 0, 3.5).
    EXPECT_TRUE(map->mapPoint(5).position.isApprox(Eigen::Vector3d(-1.0, 0.0, 3.5), 1e-12));
    Eigen::Matrix<double, 9, 1> state;
    // The velocity is only rotated, from (1, 0, 0) to (0, 1, 0), without the translation. The six
    // bias values stay as they were.
    state << 0.0, 1.0, 0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6;
    EXPECT_TRUE(map->keyFrameImuState(2).velocityAndBiases.isApprox(state, 1e-12));
}

TEST(AftAlignment, GravityAlignmentThresholds) {
    // No key frames: nothing to do.
    EXPECT_FALSE(slam::alignMapToGravity(*Map::create(), false, 0.0));

    // Agreeing orientations: the identity is applied only with a zero threshold.
    for (const bool newestOnly : {false, true}) {
        auto map = trajectoryMap(4);
        EXPECT_TRUE(slam::alignMapToGravity(*map, newestOnly, 0.0));
        // The threshold is in degrees, as the tilt case further down shows.
        EXPECT_FALSE(slam::alignMapToGravity(*map, newestOnly, 0.1));
        EXPECT_TRUE(map->keyFrame(3, false).pose.isApprox(map->keyFrame(3, false).vioPose, 1e-9));
    }

    // A pure yaw difference is no tilt; in newest-only mode a half turn
    // leaves nothing to correct.
    {
        auto map = trajectoryMap(4);
        // Multiplying on the left turns about the world Z axis, which leaves that axis unchanged
        // as seen from each key frame. Positions are not turned along.
        for (auto &e : map->keyFrames()) e.second.pose.rotation() = aboutZ(0.7) * e.second.pose.rotation();
        const util::SE3 before = map->keyFrame(4, false).pose;
        // The call reports success because the threshold is zero, yet the pose must come out
        // unchanged.
        EXPECT_TRUE(slam::alignMapToGravity(*map, false, 0.0));
        EXPECT_TRUE(map->keyFrame(4, false).pose.isApprox(before, 1e-9));
        // Starts again from vioPose, so the half turn replaces the earlier yaw of 0.7 instead of
        // adding to it.
        for (auto &e : map->keyFrames()) e.second.pose.rotation() = aboutZ(M_PI) * e.second.vioPose.rotation();
        EXPECT_FALSE(slam::alignMapToGravity(*map, true, 0.0));
    }

    // A tilted map is levelled when the tilt exceeds the threshold.
    for (const bool newestOnly : {false, true}) {
        auto map = trajectoryMap(4);
        const util::SE3 tilt = util::SE3::fromTranslationRotation(Eigen::Vector3d::Zero(), aboutX(0.05));
        slam::applyMapTransform(*map, tilt);
        // 0.05 rad is about 2.865 degrees, so the two thresholds below, about 2.875 and 2.855,
        // bracket the tilt closely.
        const double tiltDegrees = 0.05 / M_PI * 180.0;
        // The refused call has to come first: once the map is levelled there is no tilt left to
        // measure against the threshold.
        EXPECT_FALSE(slam::alignMapToGravity(*map, newestOnly, tiltDegrees + 0.01));
        EXPECT_TRUE(slam::alignMapToGravity(*map, newestOnly, tiltDegrees - 0.01));
        for (const auto &e : map->keyFrames()) {
            // The world Z axis in key frame coordinates does not depend on yaw, so this comparison
            // checks tilt alone.
            const Eigen::Vector3d estimatedDown = e.second.pose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
            const Eigen::Vector3d referenceDown = e.second.vioPose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
            EXPECT_LT((estimatedDown - referenceDown).norm(), 1e-9) << e.first;
        }
    }
}

TEST(AftAlignment, FindKeyFrameForTime) {
    auto map = trajectoryMap(3);
    double time = 0.0;
    int id = -1;
    util::SE3 relative;
    // At a key frame's time: that key frame, identity relative pose.
    ASSERT_TRUE(aft::findKeyFrameForTime(*map, 2.0, time, id, &relative));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(time, 2.0);
    EXPECT_TRUE(relative.isApprox(util::SE3(), 1e-12));
    // Between key frames: the newer one, with the interpolated pose.
    ASSERT_TRUE(aft::findKeyFrameForTime(*map, 2.5, time, id, &relative));
    EXPECT_EQ(id, 3);
    // The relative pose is expressed in the frame of the returned key frame, hence the
    // multiplication on the right.
    const util::SE3 interpolated = map->keyFrame(3, false).pose * relative;
    const Eigen::Vector3d middle =
        0.5 * (map->keyFrame(2, false).pose.translation() + map->keyFrame(3, false).pose.translation());
    EXPECT_TRUE(interpolated.translation().isApprox(middle, 1e-12));
    // Neighbouring key frames differ by 0.05 rad of yaw, so halfway between them the angle to
    // either is 0.025.
    EXPECT_NEAR(interpolated.rotation().angularDistance(map->keyFrame(2, false).pose.rotation()), 0.025, 1e-9);
    // At or before the oldest, after the newest, or with one key frame: none.
    for (const double t : {1.0, 0.5, 3.01}) EXPECT_FALSE(aft::findKeyFrameForTime(*map, t, time, id)) << t;
    EXPECT_FALSE(aft::findKeyFrameForTime(*trajectoryMap(1), 1.0, time, id));
}

aft::AbsolutePoseInput absoluteInput(double time, const util::SE3 &pose, bool withOrientation) {
    aft::AbsolutePoseInput input;
    input.present = true;
    input.time = time;
    input.position = pose.translation();
    if (withOrientation) {
        const Eigen::Quaterniond &q = pose.rotation();
        // The input takes w first, unlike Eigen's coeffs(), which puts w last.
        input.orientationWxyz << q.w(), q.x(), q.y(), q.z();
    }
    input.positionCovariance = Eigen::Matrix3d::Identity() * 4.0;
    input.orientationVariance = 0.5;
    return input;
}

TEST(AftAlignment, RecordedSamplesAttachToTheirKeyFrame) {
    odometry::Parameters parameters;
    auto map = trajectoryMap(3);
    const util::SE3 world = util::SE3::fromTranslationRotation(Eigen::Vector3d(5.0, 6.0, 7.0), aboutZ(0.4));
    aft::AbsolutePoseTable table;
    // Off by default.
    aft::recordAbsolutePoseSample(*map, absoluteInput(2.5, world, true), table, parameters);
    EXPECT_TRUE(table.empty());
    parameters.slam.useAbsolutePosePrior = true;
    // Time 3.5 lies after the newest key frame at 3, so no key frame matches and nothing is
    // recorded.
    aft::recordAbsolutePoseSample(*map, absoluteInput(3.5, world, true), table, parameters);
    EXPECT_TRUE(table.empty());

    aft::recordAbsolutePoseSample(*map, absoluteInput(3.0, world, true), table, parameters);
    ASSERT_EQ(table.count(3), 1u);
    const slam::AbsolutePoseSample &sample = table.at(3);
    EXPECT_EQ(sample.time, 3.0);
    EXPECT_TRUE(sample.hasOrientation);
    EXPECT_TRUE(sample.position.isApprox(world.translation(), 1e-12));
    // Both scales act on standard deviations and therefore enter the covariances squared: a
    // variance of 4 becomes p * p * 4.
    const double p = parameters.positionCovarianceScale(0), o = parameters.orientationVarianceScale(0);
    EXPECT_TRUE(sample.positionCovariance.isApprox(p * p * 4.0 * Eigen::Matrix3d::Identity()));
    EXPECT_TRUE(sample.orientationCovariance.isApprox(o * o * 0.5 * Eigen::Matrix3d::Identity()));

    // Without an orientation: position as given, identity, infinite variance;
    // it replaces the earlier sample of the key frame.
    aft::recordAbsolutePoseSample(*map, absoluteInput(2.5, world, false), table, parameters);
    // Time 2.5 falls between key frames 2 and 3 and resolves to the newer one, the same key as
    // before, so the table does not grow.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_FALSE(table.at(3).hasOrientation);
    EXPECT_TRUE(table.at(3).position.isApprox(world.translation()));
    EXPECT_TRUE(std::isinf(table.at(3).orientationCovariance(1, 1)));
}

// Attaches the absolute pose of every key frame under `world` as an entry.
void attachSamples(Map &map, const util::SE3 &world, bool withOrientation, int upToId) {
    for (auto &e : map.keyFrames()) {
        // Stopping here relies on the map iterating its key frames in ascending id order.
        if (e.first > upToId) break;
        slam::AbsolutePoseSample sample;
        const util::SE3 absolute = world * e.second.pose;
        sample.time = e.second.time;
        sample.position = absolute.translation();
        sample.hasOrientation = withOrientation;
        // Stored in Eigen's coefficient order x, y, z, w.
        sample.orientation = absolute.rotation().coeffs();
        map.addVioConstraint(e.first).setAbsolutePose(sample);
    }
}

// Checks the update results on the way to an alignment: 0 without samples, 1 while positions are
// too close together, 2 once a transform can be fetched. The recovered transform is then applied
// and compared with the true one.
TEST(AftAlignment, RotatedAndTranslatedMapIsRecoveredOnceSamplesSpreadOver30Meters) {
    const util::SE3 world =
        util::SE3::fromTranslationRotation(Eigen::Vector3d(120.0, -45.0, 3.0), aboutZ(37.0 / 180.0 * M_PI));
    odometry::Parameters parameters;
    for (const bool withOrientation : {false, true}) {
        auto map = trajectoryMap(40, 1.0);
        auto aligner = aft::createAbsolutePoseAligner(parameters);
        EXPECT_EQ(aligner->update(*map), 0);
        // Samples within 30 m of the first one: not yet, unless the samples
        // carry an orientation (then the first one is enough).
        attachSamples(*map, world, withOrientation, 25);
        const int first = aligner->update(*map);
        if (!withOrientation) {
            // The first sample without orientation only switches the mode.
            EXPECT_EQ(first, 0);
            // Key frames 1 and 25 are 24 m apart in x and 12.48 m in y, about 27 m in all, so the
            // spread is still too small.
            EXPECT_EQ(aligner->update(*map), 1);
            attachSamples(*map, world, withOrientation, 40);
            // Key frame 40 is about 50 m from the first, which passes the 30 m limit.
            EXPECT_EQ(aligner->update(*map), 2);
        } else {
            EXPECT_EQ(first, 2);
        }
        util::SE3 transform;
        aligner->getTransform(transform);
        // Sample orientations give the rotation almost exactly, while positions alone are allowed
        // an error of 0.01 rad.
        EXPECT_NEAR(transform.rotation().angularDistance(world.rotation()), 0.0, withOrientation ? 1e-9 : 0.01);
        slam::applyMapTransform(*map, transform);
        for (const auto &e : map->keyFrames()) {
            // The true position comes from vioPose, because pose has already been moved by the
            // transform.
            EXPECT_LT((e.second.pose.translation() - (world * map->keyFrame(e.first, false).vioPose).translation()).norm(),
                      withOrientation ? 0.05 : 0.2)
                << e.first;
        }
        // Applying the transform does not reset the aligner, which still reports an alignment.
        EXPECT_EQ(aligner->update(*map), 2);
    }
}

TEST(AftAlignment, FirstSampleWithoutOrientationSwitchesToPositionsForGood) {
    odometry::Parameters parameters;
    auto map = trajectoryMap(10);
    // Only key frame 1 gets a sample, enough to fix the mode.
    attachSamples(*map, util::SE3(), false, 1);
    auto aligner = aft::createAbsolutePoseAligner(parameters);
    EXPECT_EQ(aligner->update(*map), 0);
    // Later samples with orientations do not bring the orientation mode back:
    // within 30 m the position mode does not align.
    auto other = trajectoryMap(10);
    attachSamples(*other, util::SE3(), true, 10);
    // The same aligner is given a different map, so the mode must live in the aligner. A fresh one
    // returns 2 for samples with orientation, as the test above shows; this one sees a spread of
    // only about 9 m and returns 1.
    EXPECT_EQ(aligner->update(*other), 1);
}

} // namespace
