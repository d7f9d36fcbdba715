#include <array>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "aft/culling/marginalizers.hpp"
#include "config/parameters.hpp"
#include "tests/aft/culling/aft_chain_map.hpp"

namespace {

using slam::VariableId;

std::vector<VariableId> keyFrames(std::initializer_list<int> ids) {
    std::vector<VariableId> out;
    for (int id : ids) out.push_back({VariableId::KEY_FRAME, id});
    return out;
}

TEST(AftMarginalisers, SquareRootFormOfAnInformationPrior) {
    slam::DensePrior prior;
    prior.matrix.resize(2, 2);
    prior.matrix << 4.0, 1.0, 1.0, 3.0;
    prior.vector = Eigen::Vector2d(1.0, -2.0);
    const Eigen::MatrixXd h = prior.matrix;
    const Eigen::VectorXd g = prior.vector;
    ASSERT_TRUE(prior.toSquareRootForm());
    EXPECT_EQ(prior.form, slam::DensePrior::RESIDUAL_FORM);
    EXPECT_TRUE(prior.matrix.isUpperTriangular(0.0));
    EXPECT_LT((prior.matrix.transpose() * prior.matrix - h).norm(), 1e-12);
    // Same cost up to a constant: the gradient at d = 0 is -g.
    EXPECT_LT((prior.matrix.transpose() * prior.vector + g).norm(), 1e-12);

    slam::DensePrior bad;
    bad.matrix = Eigen::Matrix2d::Identity();
    bad.vector = Eigen::Vector2d(std::numeric_limits<double>::quiet_NaN(), 0.0);
    EXPECT_FALSE(bad.toSquareRootForm());
    EXPECT_EQ(bad.form, slam::DensePrior::HESSIAN_FORM);
    bad.vector = Eigen::Vector2d(1e21, 0.0);
    EXPECT_FALSE(bad.toSquareRootForm());
    slam::DensePrior indefinite;
    indefinite.matrix = -Eigen::Matrix2d::Identity();
    indefinite.vector = Eigen::Vector2d::Zero();
    EXPECT_FALSE(indefinite.toSquareRootForm());
}

// A marginalised prior is only semi-definite; a plain Cholesky factor of it
// fails on rounding alone. The conversion keeps the information of every
// direction it can resolve instead of refusing the prior.
TEST(AftMarginalisers, SquareRootFormOfASingularOrIndefinitePrior) {
    // Orthonormal directions u, v, w; H = sum of s_i d_i d_i^T.
    const Eigen::Vector3d u = Eigen::Vector3d(1.0, 2.0, 2.0) / 3.0;
    const Eigen::Vector3d v = Eigen::Vector3d(2.0, 1.0, -2.0) / 3.0;
    const Eigen::Vector3d w = u.cross(v);
    struct Case {
        const char *name;
        double su, sv, sw;
        int rows, negative;
    };
    const Case cases[] = {
        {"rounded below zero", 1e6, 2.0, -1e-9, 2, 0},
        {"two directions at rounding level", 1e6, -1e-8, 1e-9, 1, 0},
        {"clearly indefinite", 1e6, 2.0, -3.0, 2, 1},
        {"nearly singular", 1e6, 2.0, 1e-3, 3, 0},
    };
    for (const Case &c : cases) {
        slam::DensePrior prior;
        const Eigen::Matrix3d h = c.su * u * u.transpose() + c.sv * v * v.transpose() + c.sw * w * w.transpose();
        prior.matrix = h;
        // The gradient of a marginalised prior lies in H's range; what is
        // kept of H are the directions well above rounding.
        const auto kept = [](double s) { return s > 1e-6 ? 1.0 : 0.0; };
        prior.vector = 5.0 * u - 0.5 * kept(c.sv) * v + 1e-4 * kept(c.sw) * w;
        const Eigen::VectorXd g = prior.vector;
        int dropped = -1, negative = -1;
        ASSERT_TRUE(prior.toSquareRootForm(&dropped, &negative)) << c.name;
        EXPECT_EQ(prior.form, slam::DensePrior::RESIDUAL_FORM) << c.name;
        EXPECT_EQ(prior.matrix.rows(), c.rows) << c.name;
        EXPECT_EQ(dropped, 3 - c.rows) << c.name;
        EXPECT_EQ(negative, c.negative) << c.name;
        // H's information along the kept directions, nothing along the dropped.
        const Eigen::MatrixXd information = prior.matrix.transpose() * prior.matrix;
        const Eigen::Matrix3d expected = c.su * u * u.transpose() + kept(c.sv) * c.sv * v * v.transpose() +
                                         kept(c.sw) * c.sw * w * w.transpose();
        EXPECT_LT((information - expected).norm(), 1e-9 * h.norm()) << c.name;
        EXPECT_EQ(prior.normalMatrix, information) << c.name;
        EXPECT_LT((prior.matrix.transpose() * prior.vector + g).norm(), 1e-9 * g.norm()) << c.name;
    }

    // Nothing positive to keep, or not a number: refused, unchanged.
    slam::DensePrior zero;
    zero.matrix = Eigen::Matrix2d::Zero();
    zero.vector = Eigen::Vector2d::Zero();
    EXPECT_FALSE(zero.toSquareRootForm());
    slam::DensePrior notANumber;
    notANumber.matrix = Eigen::Matrix2d::Identity();
    notANumber.matrix(1, 0) = notANumber.matrix(0, 1) = std::numeric_limits<double>::quiet_NaN();
    notANumber.vector = Eigen::Vector2d::Zero();
    EXPECT_FALSE(notANumber.toSquareRootForm());
    EXPECT_EQ(notANumber.form, slam::DensePrior::HESSIAN_FORM);
}

TEST(AftMarginalisers, SimpleMarginalisationCarriesThePriorForward) {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = test::makeAftChainMap(4);
    auto marginalizer = aft::mapCullingHelpers::SimpleMarginalizer::create(parameters);

    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(0, false), 1, -1));
    EXPECT_EQ(map->findKeyFrame(0, false), nullptr);
    EXPECT_EQ(map->marginalizationPriorVariables(), keyFrames({1}));
    EXPECT_EQ(map->marginalizationPrior().form, slam::DensePrior::RESIDUAL_FORM);
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 15);
    EXPECT_EQ(map->marginalizationPrior().matrix.cols(), 15);
    const Eigen::MatrixXd firstInformation =
        map->marginalizationPrior().matrix.transpose() * map->marginalizationPrior().matrix;

    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(1, false), 2, -1));
    EXPECT_EQ(map->marginalizationPriorVariables(), keyFrames({2}));
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 15);
    EXPECT_EQ(map->keyFrameCount(), 2u);
    EXPECT_GT(firstInformation.norm(), 0.0);

    // A failure (a NaN state) changes nothing: the key frame and the old prior stay.
    const slam::DensePrior before = map->marginalizationPrior();
    map->keyFrameImuState(3).velocityAndBiases(0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(marginalizer->marginalize(*map, map->keyFrame(2, false), 3, -1));
    ASSERT_NE(map->findKeyFrame(2, false), nullptr);
    EXPECT_EQ(map->marginalizationPriorVariables(), keyFrames({2}));
    EXPECT_EQ(map->marginalizationPrior().matrix, before.matrix);
    EXPECT_TRUE(map->hasLink(2, 3));
}

TEST(AftMarginalisers, FullMarginalisationKeepsFirstEstimatesAndFailsCleanly) {
    odometry::Parameters parameters;
    parameters.slam.aftFullMarginalization = true;
    std::unique_ptr<slam::Map> map = test::makeAftChainMap(6);
    auto marginalizer = aft::mapCullingHelpers::FullMarginalizer::create(parameters);

    // Key frame 1 with bound 3: key frames 0 and 2 (its constraint
    // neighbours) and the covisible ones up to 3 enter the FEJ map.
    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(1, false), 2, 3));
    EXPECT_EQ(map->findKeyFrame(1, false), nullptr);
    EXPECT_EQ(map->marginalizationPriorVariables(), keyFrames({0, 2, 3}));
    EXPECT_EQ(map->marginalizationPrior().form, slam::DensePrior::RESIDUAL_FORM);
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 45);
    // Constraints moved into the prior; the ones past the bound stay.
    EXPECT_FALSE(map->hasLink(0, 1));
    EXPECT_FALSE(map->hasLink(2, 3));
    EXPECT_TRUE(map->hasLink(3, 4));

    // Key frame 4 with bound 3 (next 5 beyond it): fails on a NaN and leaves
    // the map as it was.
    const slam::DensePrior before = map->marginalizationPrior();
    const std::size_t observations = map->keyFrameMapPointIds(4).size();
    map->keyFrameImuState(4).velocityAndBiases(0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(marginalizer->marginalize(*map, map->keyFrame(4, false), 5, 4));
    ASSERT_NE(map->findKeyFrame(4, false), nullptr);
    EXPECT_TRUE(map->hasLink(3, 4));
    EXPECT_TRUE(map->hasLink(4, 5));
    EXPECT_EQ(map->keyFrameMapPointIds(4).size(), observations);
    EXPECT_EQ(map->marginalizationPriorVariables(), keyFrames({0, 2, 3}));
    EXPECT_EQ(map->marginalizationPrior().matrix, before.matrix);
}

struct SecondPrior {
    std::unique_ptr<slam::Map> map;
    // The prior's information on key frame 5's pose; empty on a failure.
    Eigen::MatrixXd poseInformation;
};

// Gives every observation of `map` the distance of its point from key
// frame's camera 0 (at the body), as a depth image aligned with it would.
void measureDepths(slam::Map &map) {
    for (auto &[id, keyFrame] : map.keyFrames()) {
        for (int pointId : map.keyFrameMapPointIds(id)) {
            slam::MapPointObservation &observation = map.observation(id, pointId);
            observation.depth = float((map.mapPoint(pointId).position - keyFrame.pose.translation()).norm());
            observation.hasMeasuredDepth = true;
        }
    }
}

// Marginalises key frame 1 (bound 3), then key frame 4 (bound 5); a second
// camera `baseline` metres beside the first when not negative (at 0 a depth
// camera: the observations carry their depths); `blind` takes the
// observations of key frames 4 and 5 away before the second step.
SecondPrior marginaliseTwice(double baseline, bool blind) {
    odometry::Parameters parameters;
    parameters.slam.aftFullMarginalization = true;
    SecondPrior out{test::makeAftChainMap(7), {}};
    slam::Map &map = *out.map;
    if (baseline >= 0.0) {
        slam::Camera &second = map.addCamera(1);
        map.camera(0).assign(second);
        second.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(baseline, 0.0, 0.0), Eigen::Quaterniond::Identity());
    }
    if (baseline == 0.0) measureDepths(map);
    auto marginalizer = aft::mapCullingHelpers::FullMarginalizer::create(parameters);
    if (!marginalizer->marginalize(map, map.keyFrame(1, false), 2, 3)) return out;
    // The window has since moved its estimate of the points; they enter
    // again at the first one, as the prior's key frames do.
    for (auto &[id, point] : map.mapPoints()) point.position += Eigen::Vector3d(0.01, -0.02, 0.03);
    if (blind) {
        map.removeKeyFrameObservations(4);
        map.removeKeyFrameObservations(5);
    }
    if (!marginalizer->marginalize(map, map.keyFrame(4, false), 5, 5)) return out;
    const slam::DensePrior &prior = map.marginalizationPrior();
    if (map.marginalizationPriorVariables() != keyFrames({0, 2, 3, 5}) || prior.matrix.cols() != 60) return out;
    out.poseInformation = (prior.matrix.transpose() * prior.matrix).block(45, 45, 6, 6);
    return out;
}

TEST(AftMarginalisers, FullMarginalisationFoldsLaterObservationsOfMarginalisedPoints) {
    // Key frames 4 and 5 see only points that the first marginalisation took
    // in. With a stereo pair or a depth camera aligned with the image their
    // observations go into the prior (and out of the map) instead of being
    // lost; with one camera only a point's first observers are folded.
    // The share is the least information gained against what the IMU
    // constraints alone give: a depth image's depths of points 5 m away
    // (their inverse-depth noise) add far less than a second bearing.
    const struct {
        const char *rig;
        double baseline;
        bool folds;
        double share;
    } cases[] = {{"stereo", 0.1, true, 0.2}, {"mono", -1.0, false, 0.0}, {"aligned depth", 0.0, true, 1e-3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rig);
        const SecondPrior seeing = marginaliseTwice(c.baseline, false);
        const SecondPrior blind = marginaliseTwice(c.baseline, true);
        ASSERT_EQ(seeing.poseInformation.rows(), 6);
        ASSERT_EQ(blind.poseInformation.rows(), 6);
        EXPECT_EQ(seeing.map->keyFrameMapPointIds(5).empty(), c.folds);
        EXPECT_EQ(seeing.map->keyFrameMapPointIds(6).size(), 12u);
        const Eigen::MatrixXd gained = seeing.poseInformation - blind.poseInformation;
        if (!c.folds) {
            EXPECT_EQ(gained.norm(), 0.0);
            continue;
        }
        // Added information: positive semi-definite, and a fair share of what
        // the IMU constraints alone give.
        const Eigen::VectorXd eigenvalues = gained.selfadjointView<Eigen::Lower>().eigenvalues();
        EXPECT_GT(gained.trace(), c.share * blind.poseInformation.trace());
        EXPECT_GT(eigenvalues.minCoeff(), -1e-9 * blind.poseInformation.trace());
    }
}

// A chain map whose images show the scene `shift` seconds before the key
// frames' times, as the window's motion records model it: every key frame
// carries a record (camera velocities, the shift `recordShift`) and its
// pixels (and at baseline 0 its depths) are exact under that model for
// recordShift = shift. A second camera `baseline` metres beside the first
// when not negative; at 0 a depth camera.
std::unique_ptr<slam::Map> shiftedChainMap(double shift, double recordShift, double baseline) {
    std::unique_ptr<slam::Map> map = test::makeAftChainMap(7);
    if (baseline >= 0.0) {
        slam::Camera &second = map->addCamera(1);
        map->camera(0).assign(second);
        second.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(baseline, 0.0, 0.0), Eigen::Quaterniond::Identity());
    }
    for (auto &[id, keyFrame] : map->keyFrames()) {
        slam::KeyFrameMotion &motion = map->createKeyFrameMotion(id);
        motion.angularVelocity = Eigen::Vector3d(0.3, -0.5, 0.2 + 0.1 * id);
        motion.linearVelocity = Eigen::Vector3d(0.6, 0.1 * id, -0.2);
        motion.timeShift = recordShift;
        for (int pointId : map->keyFrameMapPointIds(id)) {
            Eigen::Vector3d c = keyFrame.pose.rotation().conjugate() *
                                (map->mapPoint(pointId).position - keyFrame.pose.translation());
            c += shift * (motion.angularVelocity.cross(c) + motion.linearVelocity);
            slam::MapPointObservation &observation = map->observation(id, pointId);
            observation.measurements = {
                {0, float(400.0 * c.x() / c.z() + 320.0), float(400.0 * c.y() / c.z() + 240.0)}};
            if (baseline == 0.0) {
                observation.depth = float(c.norm());
                observation.hasMeasuredDepth = true;
            }
        }
    }
    return map;
}

// The prior's residual vector after marginalising key frame 1 (bound 3),
// then key frame 4 (bound 5), which with a stereo pair folds the later
// observations; zero where the folded observations are modelled as the
// window models them. Negative where a step failed.
std::array<double, 2> priorResidualNorms(double shift, double recordShift, double baseline, bool backEnd) {
    odometry::Parameters parameters;
    parameters.slam.aftFullMarginalization = true;
    parameters.slam.useSlam = backEnd;
    std::unique_ptr<slam::Map> map = shiftedChainMap(shift, recordShift, baseline);
    auto marginalizer = aft::mapCullingHelpers::FullMarginalizer::create(parameters);
    std::array<double, 2> norms{-1.0, -1.0};
    if (!marginalizer->marginalize(*map, map->keyFrame(1, false), 2, 3)) return norms;
    norms[0] = map->marginalizationPrior().vector.norm();
    if (!marginalizer->marginalize(*map, map->keyFrame(4, false), 5, 5)) return norms;
    norms[1] = map->marginalizationPrior().vector.norm();
    return norms;
}

TEST(AftMarginalisers, FullMarginalisationModelsTheTimeShiftAsTheWindowDoes) {
    // Images 20 ms before their key frames' times: with the records' shift
    // the observations are exact, so the prior holds no residual; the same
    // pixels (and depths) read without a shift leave one, which the check
    // must see. A window that culls alone only until a SLAM back end joins
    // folds without the record.
    const struct {
        const char *rig;
        double baseline;
        bool backEnd;
        bool modelled;
    } cases[] = {{"stereo", 0.1, false, true},
                 {"mono", -1.0, false, true},
                 {"aligned depth", 0.0, false, true},
                 {"mono before a back end joins", -1.0, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rig);
        const std::array<double, 2> recorded = priorResidualNorms(0.02, 0.02, c.baseline, c.backEnd);
        const std::array<double, 2> unrecorded = priorResidualNorms(0.02, 0.0, c.baseline, c.backEnd);
        for (int step = 0; step < 2; ++step) {
            SCOPED_TRACE(step);
            ASSERT_GE(recorded[step], 0.0);
            ASSERT_GT(unrecorded[step], 0.1);
            if (c.modelled) EXPECT_LT(recorded[step], 1e-3 * unrecorded[step]);
            else EXPECT_EQ(recorded[step], unrecorded[step]);
        }
    }
}

TEST(AftMarginalisers, ResetFromMapDropsWhatThePriorReplaces) {
    odometry::Parameters parameters;
    parameters.slam.aftFullMarginalization = true;
    auto marginalizer = aft::mapCullingHelpers::FullMarginalizer::create(parameters);

    std::unique_ptr<slam::Map> plain = test::makeAftChainMap(3, 4);
    marginalizer->resetFromMap(*plain);
    EXPECT_EQ(plain->keyFrameCount(), 3u);
    EXPECT_TRUE(plain->hasLink(0, 1));

    std::unique_ptr<slam::Map> map = test::makeAftChainMap(6, 4);
    slam::DensePrior prior;
    prior.form = slam::DensePrior::RESIDUAL_FORM;
    prior.matrix = Eigen::MatrixXd::Identity(30, 30);
    prior.vector = Eigen::VectorXd::Zero(30);
    map->setMarginalizationPrior(prior, keyFrames({1, 3}));
    marginalizer->resetFromMap(*map);
    EXPECT_EQ(map->findKeyFrame(0, false), nullptr);
    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    EXPECT_NE(map->findKeyFrame(1, false), nullptr);
    EXPECT_NE(map->findKeyFrame(3, false), nullptr);
    EXPECT_FALSE(map->hasLink(2, 3));
    EXPECT_TRUE(map->hasLink(3, 4));
}

TEST(AftMarginalisers, ImportMissingMapContent) {
    std::unique_ptr<slam::Map> source = test::makeAftChainMap(3, 5);
    slam::AbsolutePoseSample sample;
    sample.position = Eigen::Vector3d(1.0, 2.0, 3.0);
    source->addVioConstraint(2).setAbsolutePose(sample);
    // The image timing the window learnt travels with its key frame.
    source->createKeyFrameMotion(1).timeShift = 0.012;

    std::unique_ptr<slam::Map> target = slam::Map::create();
    aft::importMissingMapContent(*target, *source);
    EXPECT_EQ(target->keyFrameCount(), 3u);
    EXPECT_EQ(target->mapPointCount(), 5u);
    EXPECT_TRUE(target->hasCamera(0));
    EXPECT_EQ(target->keyFrame(2, false).previous, &target->keyFrame(1, false));
    EXPECT_EQ(target->link(1, 2).kind, slam::KeyFrameLink::KIND_RECOVERED_IMU_FACTOR);
    EXPECT_EQ(target->keyFrameImuState(1).velocityAndBiases, source->keyFrameImuState(1).velocityAndBiases);
    ASSERT_NE(target->findVioConstraint(2, slam::VioConstraint::KIND_ABSOLUTE_POSE), nullptr);
    EXPECT_EQ(target->mapPointObservationCount(test::CHAIN_FIRST_POINT), 3u);
    ASSERT_TRUE(target->hasKeyFrameMotion(1));
    EXPECT_EQ(target->keyFrameMotion(1).timeShift, 0.012);
    EXPECT_FALSE(target->hasKeyFrameMotion(2));

    // Present records are never overwritten, and importing into itself changes nothing.
    target->mapPoint(test::CHAIN_FIRST_POINT).position.setZero();
    aft::importMissingMapContent(*target, *source);
    EXPECT_EQ(target->mapPoint(test::CHAIN_FIRST_POINT).position, Eigen::Vector3d::Zero());
    aft::importMissingMapContent(*source, *source);
    EXPECT_EQ(source->keyFrameCount(), 3u);
    EXPECT_EQ(source->vioConstraints(2).size(), 1u);
}

} // namespace
