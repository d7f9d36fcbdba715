// The problem of a map slice: blocks and residual kinds per map entity, the
// anchor and gauge rules, priors under their settings, and the bookkeeping.

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "tests/slam/optimization/recording_problem.hpp"
#include "tests/support/synthetic_map.hpp"

namespace {

using slam::MapSlice;
using slam::VariableId;
using slam::VioConstraint;

struct Fixture {
    odometry::Parameters parameters;
    test::RecordingProblem *problem = nullptr;
    std::unique_ptr<slam::MapOptimizerImpl> optimizer;

    explicit Fixture(int backEnd = 1) { rebuild(backEnd); }
    void rebuild(int backEnd = 1) {
        auto recording = std::make_unique<test::RecordingProblem>();
        problem = recording.get();
        optimizer = std::make_unique<slam::MapOptimizerImpl>(parameters, std::move(recording), backEnd);
    }
};

int measurements(const slam::Map &map) {
    int count = 0;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        for (const slam::MapPointObservation &o : map.keyFrameObservations(id)) count += int(o.measurements.size());
    }
    return count;
}

TEST(ProblemConstruction, BlockCountsPerKindOnASyntheticMap) {
    test::SyntheticMapOptions options;
    options.cameras = 2;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    map.addLoopClosure(5, 1).relativePose = synthetic.truePose(1).inverse() * synthetic.truePose(5);
    for (int i = 0; i < 3; ++i) map.loopClosure(5, 1).weights[4 * i] = map.loopClosure(5, 1).weights[9 + 4 * i] = 1e-3f;
    map.addVioConstraint(2).setMark(VioConstraint::KIND_POSE_PRIOR);
    slam::AbsolutePoseSample sample;
    sample.positionCovariance = sample.orientationCovariance = Eigen::Matrix3d::Identity();
    map.addVioConstraint(3).setAbsolutePose(sample);

    Fixture f;
    f.optimizer->setProblem(map, nullptr, nullptr);
    const test::RecordingProblem &p = *f.problem;
    // 6 key frames and 2 cameras (position and orientation each), 60 points.
    EXPECT_EQ(p.registrations.size(), std::size_t(2 * 6 + 2 * 2 + 60));
    EXPECT_EQ(p.count(0), measurements(map));
    EXPECT_EQ(int(f.optimizer->reprojectionEntries().size()), measurements(map));
    EXPECT_EQ(p.count(4), 5);  // odometry links
    EXPECT_EQ(p.count(5), 1);  // the loop closure, robust
    EXPECT_EQ(p.count(8), 1);  // the odometry-pose prior; absolute priors are off
    EXPECT_EQ(p.count(14), 6); // gravity priors without inertial blocks
    EXPECT_EQ(p.count(16), 0); // no anchor
    EXPECT_EQ(f.optimizer->odometryLinks().size(), 5u);
    // The whole map, nothing fixed but the cameras' extrinsics.
    for (const auto &r : p.registrations) EXPECT_EQ(r.constant, r.values == map.camera(0).pose.translation().data() ||
                                                                    r.values == map.camera(0).pose.rotation().coeffs().data() ||
                                                                    r.values == map.camera(1).pose.translation().data() ||
                                                                    r.values == map.camera(1).pose.rotation().coeffs().data());

    // Visual only: no odometry, no gravity, no odometry-pose priors.
    f.parameters.slam.slamVisualOnly = true;
    f.rebuild();
    f.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(f.problem->count(4) + f.problem->count(14) + f.problem->count(8), 0);
    EXPECT_EQ(f.problem->count(5), 1);

    // Absolute priors: with the horizontal-only switch the third row is zero;
    // the AFT back end waits for the map's alignment; the odometry-pose prior goes.
    f.parameters.slam.slamVisualOnly = false;
    f.parameters.slam.useAbsolutePosePrior = true;
    f.parameters.slam.absolutePosePriorHorizontalOnly = true;
    f.rebuild();
    f.optimizer->setProblem(map, nullptr, nullptr);
    ASSERT_EQ(f.problem->posePriors.size(), 1u);
    EXPECT_TRUE(f.problem->posePriors[0].weight.row(2).isZero());
    EXPECT_FALSE(f.problem->posePriors[0].weight.row(0).isZero());
    f.parameters.slam.useAft = true;
    f.rebuild();
    f.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(f.problem->count(8), 0);
    map.setCalibrationOptimized(true);
    f.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(f.problem->count(8), 1);
}

// Inertial maps: the anchor holds its position, and its orientation and
// velocity block only when the slice asks and no prior takes the gauge;
// otherwise a gauge-fix term holds its yaw.
TEST(ProblemConstruction, AnchorAndGaugeRules) {
    test::SyntheticMapOptions options;
    options.inertial = true;
    struct Case {
        bool holdOrientation;
        int anchorPrior; // 0: none
        bool densePrior;
        bool orientationConstant;
        int gaugeFix;
    };
    for (const Case &c : {Case{true, 0, false, true, 0}, Case{false, 0, false, false, 1},
                          Case{true, VioConstraint::KIND_VIO_PRIOR, false, false, 1},
                          Case{true, 0, true, false, 0}}) {
        test::SyntheticMap synthetic(options);
        slam::Map &map = synthetic.map();
        if (c.anchorPrior) map.addVioConstraint(2).setMark(c.anchorPrior);
        if (c.densePrior) {
            slam::MarginalizationPrior prior;
            map.setMarginalizationPrior(prior, {{VariableId::KEY_FRAME, 0}, {VariableId::KEY_FRAME, 1}});
        }
        MapSlice slice;
        slice.assign(map, nullptr);
        slice.anchorKeyFrameId = 2;
        slice.fixAnchorOrientation = c.holdOrientation;
        Fixture f(3);
        f.optimizer->setProblem(map, &slice, nullptr);
        const slam::KeyFrame &anchor = map.keyFrame(2, false);
        SCOPED_TRACE(testing::Message() << c.holdOrientation << c.anchorPrior << c.densePrior);
        EXPECT_TRUE(f.problem->registration(anchor.pose.translation().data())->constant);
        EXPECT_EQ(f.problem->registration(anchor.pose.rotation().coeffs().data())->constant, c.orientationConstant);
        EXPECT_EQ(f.problem->registration(map.keyFrameImuState(2).velocityAndBiases.data())->constant,
                  c.orientationConstant);
        EXPECT_EQ(f.problem->count(16), c.gaugeFix);
        // Inertial: a gravity prior on the first key frame only, and none with a dense prior.
        EXPECT_EQ(f.problem->count(14), c.densePrior ? 0 : 1);
        EXPECT_EQ(f.problem->count(17), c.densePrior ? 1 : 0);
        if (c.densePrior) {
            EXPECT_EQ(f.problem->densePriorBlocks[0].size(), 6u);
        }
    }
}

TEST(ProblemConstruction, SliceSelectsBlocksAndDropsUnprojectableObservations) {
    test::SyntheticMap synthetic;
    slam::Map &map = synthetic.map();
    MapSlice::Builder builder;
    MapSlice slice;
    builder.reset(map).addFixedCameras().addFixedKeyFrame(2).addKeyFrame(3).addMapPointsOfKeyFrame(3).build(slice);
    Fixture f;
    f.optimizer->setProblem(map, &slice, nullptr);
    // Only the link 2-3 has both key frames in the problem.
    EXPECT_EQ(f.problem->count(4), 1);
    for (const auto &entry : f.optimizer->reprojectionEntries()) {
        EXPECT_TRUE(entry.keyFrameId == 2 || entry.keyFrameId == 3);
    }
    EXPECT_TRUE(f.problem->registration(map.keyFrame(2, false).pose.translation().data())->constant);
    EXPECT_FALSE(f.problem->registration(map.keyFrame(3, false).pose.translation().data())->constant);

    // A pinhole camera whose focal length is 0 cannot unproject: no entries.
    const double broken[4] = {0.0, 0.0, 0.0, 0.0};
    map.camera(0).model = slam::Camera::Model::create(slam::Camera::Model::KIND_PINHOLE, broken, 4);
    f.optimizer->setProblem(map, &slice, nullptr);
    EXPECT_TRUE(f.optimizer->reprojectionEntries().empty());
    EXPECT_EQ(f.problem->count(0), 0);
}

// Observations of key frames with a motion record take the time shift on the
// own solver: the optimiser's block (variable with its prior, constant while
// marginalising), else each record's known shift as a constant; Ceres and
// records without a shift keep kind 0.
TEST(ProblemConstruction, TimeShiftOnObservationsOfKeyFramesWithMotion) {
    test::SyntheticMap synthetic;
    slam::Map &map = synthetic.map();
    for (const auto &[id, keyFrame] : map.keyFrames()) map.createKeyFrameMotion(id).timeShift = 0.004;
    const int observations = measurements(map);

    constexpr int OWN = 3;
    Fixture f(OWN);
    slam::MapOptimizer::TimeShift shift;
    shift.priorSigma = 0.001;
    f.optimizer->setTimeShift(&shift);
    f.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(f.problem->count(18), observations);
    EXPECT_EQ(f.problem->count(0), 0);
    EXPECT_EQ(f.problem->count(20), 1);
    ASSERT_TRUE(f.problem->registration(&shift.value));
    EXPECT_FALSE(f.problem->registration(&shift.value)->constant);
    const absl::flat_hash_set<int> marginalised{0};
    f.optimizer->setProblem(map, nullptr, &marginalised);
    EXPECT_TRUE(f.problem->registration(&shift.value)->constant);
    EXPECT_EQ(f.problem->count(20), 0);

    // Without the optimiser's block: each record's shift, held.
    f.optimizer->setTimeShift(nullptr);
    f.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(f.problem->count(18), observations);
    EXPECT_EQ(f.problem->count(20), 0);
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        ASSERT_TRUE(f.problem->registration(&map.keyFrameMotion(id).timeShift));
        EXPECT_TRUE(f.problem->registration(&map.keyFrameMotion(id).timeShift)->constant);
    }

    // Ceres has no shift block: kind 0 with each record's shift as a known
    // part of the observation's time, the same residual as the held kind 18.
    for (const auto &[id, keyFrame] : map.keyFrames()) map.keyFrameMotion(id).angularVelocity = {0.3, -0.2, 0.5};
    f.optimizer->setProblem(map, nullptr, nullptr);
    Fixture ceres(1);
    ceres.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(ceres.problem->count(0), observations);
    EXPECT_EQ(ceres.problem->count(18), 0);
    ASSERT_EQ(ceres.problem->reprojections.size(), f.problem->timeShiftReprojections.size());
    double largest = 0.0;
    for (std::size_t i = 0; i < ceres.problem->reprojections.size(); ++i) {
        const auto &known = ceres.problem->reprojections[i];
        const auto &held = f.problem->timeShiftReprojections[i];
        EXPECT_FLOAT_EQ(known.timeOffset, 0.004f);
        Eigen::Vector2d a, b;
        ASSERT_TRUE(slam::ProblemAdapter::ResidualBlock::ReprojectionError::evaluate<double>(
            known, known.blocks.data(), a.data(), nullptr));
        ASSERT_TRUE(slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithTimeShift::evaluate<double>(
            held, held.blocks.data(), b.data(), nullptr));
        // The known offset is single precision.
        EXPECT_NEAR((a - b).norm(), 0.0, 1e-6 * (1.0 + b.norm()));
        largest = std::max(largest, b.norm());
    }
    // The map is at the truth: the shift's correction is what the residuals show.
    EXPECT_GT(largest, 1e-3);

    // Records without a shift: kind 0 without motion on both back ends.
    for (const auto &[id, keyFrame] : map.keyFrames()) map.keyFrameMotion(id).timeShift = 0.0;
    ceres.optimizer->setProblem(map, nullptr, nullptr);
    for (const auto &r : ceres.problem->reprojections) EXPECT_EQ(r.motion, nullptr);
    f.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(f.problem->count(0), observations);
    EXPECT_EQ(f.problem->count(18), 0);
}

TEST(ProblemConstruction, StereoPairsTakeTheSecondCamerasMatchError) {
    test::SyntheticMapOptions options;
    options.cameras = 2;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    for (const auto &[id, keyFrame] : map.keyFrames()) map.createKeyFrameMotion(id).timeShift = 0.004;
    int pairs = 0;
    slam::MapPointObservation *mismatched = nullptr;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        for (slam::MapPointObservation &o : map.keyFrameObservations(id)) {
            if (o.measurements.size() != 2) continue;
            ++pairs;
            if (id == 2 && !mismatched) mismatched = &o;
        }
    }
    // One mismatched pair: camera 1's view moved along x (the map is at the truth).
    ASSERT_TRUE(mismatched);
    ASSERT_EQ(mismatched->measurements[1].cameraIndex, 1);
    mismatched->measurements[1].x += 0.05f;
    const Eigen::Vector2f moved(mismatched->measurements[1].x, mismatched->measurements[1].y);

    constexpr int OWN = 3;
    Fixture f(OWN);
    slam::MapOptimizer::TimeShift shift;
    f.optimizer->setTimeShift(&shift);
    const auto check = [&](const slam::StereoMatchError::Model &model, float mismatchedScaleX) {
        f.optimizer->setProblem(map, nullptr, nullptr);
        int partnered = 0;
        for (const auto &r : f.problem->timeShiftReprojections) {
            if (r.partnerScale == Eigen::Vector2f::Zero()) continue;
            ++partnered;
            EXPECT_EQ(r.partnerSlope, model.slope);
            const bool isMismatched = (r.observation - moved).norm() < 1e-6f;
            const float expected = isMismatched ? mismatchedScaleX : model.scale.x();
            EXPECT_NEAR(r.partnerScale.x(), expected, 1e-4f * expected);
            EXPECT_NEAR(r.partnerScale.y(), model.scale.y(), 1e-4f * model.scale.y());
        }
        // Camera 1's view of each pair is given camera 0's, which stands alone.
        EXPECT_EQ(partnered, pairs);
    };

    // Nothing measured yet: the default, no pair judged a mismatch.
    const slam::StereoMatchError::Model initial = map.camera(1).matchError.model();
    check(initial, initial.scale.x());

    // Measured: per axis slope 1, match sigmas 0.25e-3 and 0.2e-3 against 1e-3.
    slam::StereoMatchError &error = map.camera(1).matchError;
    error.trackSquare = Eigen::Vector2f(1e-6f, 1e-6f);
    error.matchSquare = Eigen::Vector2f(0.0625e-6f, 0.04e-6f);
    error.solves = 1;
    const slam::StereoMatchError::Model measured = error.model();
    EXPECT_FLOAT_EQ(measured.scale.x(), 4.0f);
    // The mismatch, 200 sigmas off, weighs as Huber's beyond 3.
    check(measured, 4.0f * std::sqrt(3.0f * 0.25e-3f / 0.05f));
}

TEST(ProblemConstruction, VariableIntrinsicsWithTheirPrior) {
    test::SyntheticMap synthetic;
    slam::Map &map = synthetic.map();
    const double identity[4] = {1.0, 1.0, 0.0, 0.0};
    map.camera(0).model = slam::Camera::Model::create(slam::Camera::Model::KIND_PINHOLE, identity, 4);
    Fixture f;
    f.parameters.slam.slamCameraModel = int(odometry::ParametersSlam::SlamCameraModel::PINHOLE);
    f.rebuild();
    f.optimizer->setProblem(map, nullptr, nullptr);
    EXPECT_EQ(f.problem->count(2), measurements(map));
    ASSERT_EQ(f.problem->count(15), 1);
    EXPECT_EQ(f.problem->intrinsicsPriors[0].leadingOnes, 2);
    EXPECT_EQ(f.problem->intrinsicsPriors[0].count, 4);
    EXPECT_FALSE(f.problem->registration(map.camera(0).model->parameters())->constant);

    // A fixed camera keeps its intrinsics: plain reprojections, no prior.
    MapSlice::Builder builder;
    MapSlice slice;
    builder.reset(map).addFixedCameras().addAllKeyFrames(false).addMapPoints({}).build(slice);
    f.optimizer->setProblem(map, &slice, nullptr);
    EXPECT_EQ(f.problem->count(0), measurements(map));
    EXPECT_EQ(f.problem->count(15), 0);
}

TEST(ProblemConstruction, WeightFromCovariances) {
    Eigen::Matrix3f a = Eigen::Matrix3f::Identity() * 0.04f;
    const Eigen::Matrix3f b = Eigen::Vector3f(0.01f, 0.04f, 0.09f).asDiagonal();
    Eigen::Matrix<float, 6, 6> w;
    ASSERT_TRUE(slam::weightFromCovariances(a, b, 0.5f, 2.0f, w));
    Eigen::Matrix<float, 6, 6> covariance = Eigen::Matrix<float, 6, 6>::Zero();
    covariance.topLeftCorner<3, 3>() = b / 0.25f;
    covariance.bottomRightCorner<3, 3>() = Eigen::Matrix3f::Identity() * (a.norm() / 4.0f);
    EXPECT_TRUE((w.transpose() * w * covariance).isApprox(Eigen::Matrix<float, 6, 6>::Identity(), 1e-4f));
    EXPECT_TRUE(w.isUpperTriangular());
    // A covariance that is not positive definite is refused.
    EXPECT_FALSE(slam::weightFromCovariances(a, -b, 1.0f, 1.0f, w));
    a(0, 0) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(slam::weightFromCovariances(a, b, 1.0f, 1.0f, w));
}

} // namespace
