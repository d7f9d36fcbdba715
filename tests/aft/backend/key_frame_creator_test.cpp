#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "aft/backend/key_frame_creator.hpp"
#include "config/parameters.hpp"
#include "tests/aft/backend/imu_truth.hpp"
#include "tests/aft/backend/imu_window.hpp"
#include "tests/support/frame_set_builder.hpp"

namespace {

using aft::VioSample;
using slam::Map;

constexpr double STEP = 0.01;

// Sample i at time i * STEP, moving as the IMU window of the factor tests.
VioSample vioSample(int i, bool hasFrame) {
    VioSample s;
    s.time = STEP * i;
    s.hasFrame = hasFrame;
    const auto imu = test::ImuWindow::sample(i);
    s.gyroscope = imu.head<3>();
    s.accelerometer = imu.tail<3>();
    s.position = Eigen::Vector3d(0.1 * i, 2.0, -1.0);
    s.orientation = Eigen::Quaternionf(Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1.0f, 2.0f, 3.0f).normalized())).coeffs();
    return s;
}

aft::ImuPreIntegrator::Sample imuOf(const VioSample &s) {
    aft::ImuPreIntegrator::Sample imu;
    imu << s.gyroscope, s.accelerometer;
    return imu;
}

struct KeyFrameCreatorFixture {
    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::create();
    test::FrameSetBuilder frames{parameters, {test::PinholeView{}}};
    aft::KeyFrameInput input(int frameNumber, double time, bool intervalPassed = false) {
        aft::KeyFrameInput in;
        in.frameSet = frames.make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(0))}, time, frameNumber);
        in.frameNumber = frameNumber;
        in.intervalPassed = intervalPassed;
        return in;
    }
    // Runs samples [from, to) with a frame on every fifth; completes and
    // commits each key frame.
    void run(aft::KeyFrameCreator &creator, int from, int to) {
        for (int i = from; i < to; ++i) {
            if (creator.addVioSample(*map, vioSample(i, i % 5 == 0))) {
                creator.processVioFrame(*map, input(i, STEP * i));
                map->commitLatestKeyFrame();
            }
        }
    }
};

TEST(AftKeyFrameCreator, KeyFramesPerFrameSampleWithTheirConstraints) {
    KeyFrameCreatorFixture f;
    auto creator = aft::createKeyFrameCreator(f.parameters, true);

    // The first frame sample: a levelled key frame with a zero state and a
    // VIO-prior mark, no pre-integration.
    ASSERT_TRUE(creator->addVioSample(*f.map, vioSample(0, true)));
    slam::KeyFrame *first = f.map->latestKeyFrame();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(first->previous, nullptr);
    EXPECT_TRUE(first->pose.isApprox(aft::levelFirstKeyFramePose(vioSample(0, true)), 1e-12));
    EXPECT_TRUE(first->vioPose.isApprox(first->pose, 0.0));
    EXPECT_TRUE(f.map->keyFrameImuState(1).velocityAndBiases.isZero(0.0));
    ASSERT_EQ(f.map->vioConstraints(1).size(), 1u);
    EXPECT_EQ(f.map->vioConstraints(1).begin()->kind, slam::VioConstraint::KIND_VIO_PRIOR);
    creator->processVioFrame(*f.map, f.input(7, 0.0));
    EXPECT_EQ(first->frameIndex, 7);
    EXPECT_TRUE(f.map->hasCamera(0));
    f.map->commitLatestKeyFrame();

    // Samples without a frame are integrated but make no key frame.
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(creator->addVioSample(*f.map, vioSample(i, false)));
    ASSERT_TRUE(creator->addVioSample(*f.map, vioSample(5, true)));

    // The second key frame is predicted by pre-integration from the first
    // and linked to it by a recovered IMU factor.
    auto reference = aft::createImuPreIntegrator(slam::NoiseParameters::fromParameters(f.parameters));
    reference->reset(f.map->keyFrame(1, false).pose, aft::ImuPreIntegrator::VelocityBias::Zero());
    for (int i = 1; i <= 5; ++i) reference->integrate(static_cast<float>(STEP * i - STEP * (i - 1)), imuOf(vioSample(i, false)));
    util::SE3 predicted;
    aft::ImuPreIntegrator::VelocityBias state;
    reference->predict(predicted, state);
    aft::NonLinearRecoveredImuFactor factor;
    ASSERT_TRUE(reference->recoveredImuFactor(factor));

    const slam::KeyFrame &second = *f.map->latestKeyFrame();
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(second.previous, &f.map->keyFrame(1, false));
    EXPECT_TRUE(second.pose.isApprox(predicted, 1e-12));
    EXPECT_TRUE(second.vioPose.isApprox(predicted, 1e-12));
    EXPECT_TRUE(f.map->keyFrameImuState(2).velocityAndBiases.isApprox(state, 1e-12));
    ASSERT_TRUE(f.map->hasLink(1, 2));
    const slam::KeyFrameLink &link = f.map->link(1, 2);
    EXPECT_EQ(link.kind, slam::KeyFrameLink::KIND_RECOVERED_IMU_FACTOR);
    EXPECT_TRUE(link.nonLinearRecoveredImuFactor().coefficients.isApprox(factor.coefficients, 1e-9));
    EXPECT_TRUE(f.map->vioConstraints(2).empty());
    creator->processVioFrame(*f.map, f.input(8, 0.05));
    f.map->commitLatestKeyFrame();

    // The next window starts from the key frame as the bundle adjustment
    // left it.
    slam::KeyFrame &adjusted = f.map->keyFrame(2, false);
    adjusted.pose.translation() += Eigen::Vector3d(1.0, 0.0, 0.0);
    f.map->keyFrameImuState(2).velocityAndBiases.head<3>() += Eigen::Vector3d(0.0, 0.5, 0.0);
    reference->reset(adjusted.pose, f.map->keyFrameImuState(2).velocityAndBiases);
    for (int i = 6; i <= 10; ++i) reference->integrate(static_cast<float>(STEP * i - STEP * (i - 1)), imuOf(vioSample(i, false)));
    reference->predict(predicted, state);
    for (int i = 6; i < 10; ++i) EXPECT_FALSE(creator->addVioSample(*f.map, vioSample(i, false)));
    ASSERT_TRUE(creator->addVioSample(*f.map, vioSample(10, true)));
    EXPECT_TRUE(f.map->latestKeyFrame()->pose.isApprox(predicted, 1e-12));
    EXPECT_TRUE(f.map->hasLink(2, 3));
}

TEST(AftKeyFrameCreator, NothingIntegratedSinceTheLastKeyFrameMakesNoKeyFrame) {
    KeyFrameCreatorFixture f;
    auto creator = aft::createKeyFrameCreator(f.parameters, true);
    ASSERT_TRUE(creator->addVioSample(*f.map, vioSample(3, true)));
    creator->processVioFrame(*f.map, f.input(3, STEP * 3));
    f.map->commitLatestKeyFrame();
    // Same time: dt = 0, nothing is integrated. One 10 ms step already
    // carries the accelerometer noise into the position variance.
    EXPECT_FALSE(creator->addVioSample(*f.map, vioSample(3, true)));
    EXPECT_EQ(f.map->latestKeyFrame(), nullptr);
    EXPECT_TRUE(creator->addVioSample(*f.map, vioSample(4, true)));
}

// A frame lies between IMU stamps: its sample carries the nearest reading
// (a mean over the interval ending at that reading's stamp) but the frame's
// own time, as the AFT session delivers it. The key frame must hold the
// pose and velocity at the frame's time: integrated to the IMU stamp instead,
// the state is up to half an IMU period off, about 1e-3 m/s and 1e-3 m here.
TEST(AftKeyFrameCreator, KeyFrameStateIsTheTruthAtTheFrameTime) {
    constexpr double RATE = 200.0, DT = 1.0 / RATE, T0 = 1.0;
    // Frame times against the IMU grid: on a stamp, before and after one.
    const struct {
        double firstFrame, secondFrame;
    } cases[] = {{T0 + 0.1, T0 + 0.1 + 0.035}, {T0 + 0.1012, T0 + 0.1012 + 0.0322}, {T0 + 0.0988, T0 + 0.0988 + 0.0325}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secondFrame);
        KeyFrameCreatorFixture f;
        test::ImuTruth truth;
        truth.gravity = test::defaultNoise().gravityNorm;
        auto creator = aft::createKeyFrameCreator(f.parameters, true);
        const double frames[2] = {c.firstFrame, c.secondFrame};
        int frame = 0;
        for (int i = 1; frame < 2; ++i) {
            const double stamp = T0 + i * DT;
            VioSample s;
            s.hasFrame = std::abs(frames[frame] - stamp) <= 0.5 * DT + 1e-9;
            s.time = s.hasFrame ? frames[frame] : stamp;
            const aft::ImuPreIntegrator::Sample reading = truth.reading(stamp, DT);
            s.gyroscope = reading.head<3>();
            s.accelerometer = reading.tail<3>();
            s.orientation = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
            if (!creator->addVioSample(*f.map, s)) continue;
            ASSERT_TRUE(s.hasFrame);
            creator->processVioFrame(*f.map, f.input(frame, s.time));
            slam::KeyFrame &kf = f.map->commitLatestKeyFrame();
            if (frame == 0) {
                // The next key frame integrates from the true state.
                const test::ImuState start = truth.state(s.time);
                kf.pose = start.pose;
                f.map->keyFrameImuState(kf.id).velocityAndBiases = start.velocityBias;
            }
            ++frame;
        }
        const slam::KeyFrame &last = f.map->keyFramesNewestFirst().begin()->second;
        const test::ImuState expected = truth.state(c.secondFrame);
        EXPECT_NEAR(last.time, c.secondFrame, 1e-12);
        EXPECT_LT((last.pose.translation() - expected.pose.translation()).norm(), 2e-5);
        EXPECT_LT(last.pose.rotation().angularDistance(expected.pose.rotation()), 1e-5);
        const Eigen::Vector3d velocity = f.map->keyFrameImuState(last.id).velocityAndBiases.head<3>();
        EXPECT_LT((velocity - expected.velocityBias.head<3>()).norm(), 2e-4);
    }
}

TEST(AftKeyFrameCreator, WithoutImuKeyFramesKeepThePreviousPose) {
    KeyFrameCreatorFixture f;
    f.parameters.slam.slamVisualOnly = true;
    auto creator = aft::createKeyFrameCreator(f.parameters, true);
    f.run(*creator, 0, 11);
    ASSERT_EQ(f.map->keyFrameCount(), 3u);
    const VioSample s = vioSample(0, true);
    const util::SE3 samplePose =
        util::SE3::fromTranslationRotation(s.position, Eigen::Quaterniond(s.orientation.cast<double>()));
    for (int id = 1; id <= 3; ++id) {
        EXPECT_TRUE(f.map->keyFrame(id, false).pose.isApprox(samplePose, 1e-12)) << id;
        EXPECT_FALSE(f.map->hasKeyFrameImuState(id));
        EXPECT_FALSE(f.map->hasLink(id - 1, id));
        EXPECT_TRUE(f.map->vioConstraints(id).empty());
    }
}

TEST(AftKeyFrameCreator, FirstKeyFrameIsLevelledByTheAccelerometer) {
    const Eigen::Quaterniond tilted = Eigen::Quaterniond(Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ())) *
                                      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()));
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()));
    const struct {
        Eigen::Quaterniond sampleOrientation;
        Eigen::Vector3d specificForce;
        Eigen::Quaterniond expected;
    } cases[] = {
        // Already level with respect to the reading: unchanged.
        {tilted, tilted.conjugate() * Eigen::Vector3d(0.0, 0.0, 9.8), tilted},
        // Reading along +z: the heading alone.
        {tilted, Eigen::Vector3d(0.0, 0.0, 9.8), yaw},
    };
    for (const auto &c : cases) {
        VioSample s;
        s.position = Eigen::Vector3d(1.0, 2.0, 3.0);
        s.orientation = c.sampleOrientation.coeffs().cast<float>();
        s.accelerometer = c.specificForce.cast<float>();
        const util::SE3 pose = aft::levelFirstKeyFramePose(s);
        EXPECT_TRUE(pose.translation().isApprox(s.position));
        EXPECT_LT(pose.rotation().angularDistance(c.expected), 1e-6);
        // The reading's direction maps onto +z.
        EXPECT_TRUE((pose.rotation() * c.specificForce.normalized()).isApprox(Eigen::Vector3d::UnitZ(), 1e-6));
    }
}

TEST(AftKeyFrameCreator, MapPointStepsAndPriorMarks) {
    KeyFrameCreatorFixture f;
    int trackCalls = 0;
    std::vector<int> descriptorKeyFrames, referenceKeyFrames;
    aft::KeyFrameMapPointCreators creators;
    creators.fromTracks = [&](auto &, auto &, auto &, auto &mapPointTracks, auto &, const auto &frames, const auto &) {
        ++trackCalls;
        EXPECT_EQ(frames.size(), 1u);
        mapPointTracks[100 + trackCalls] = trackCalls;
    };
    creators.fromDescriptors = [&](auto &, slam::KeyFrame &kf, const slam::KeyFrame *reference, auto &, auto *,
                                   auto &, float focal, auto &, auto &, const util::SE3 &relative) {
        descriptorKeyFrames.push_back(kf.id);
        referenceKeyFrames.push_back(reference ? reference->id : -1);
        EXPECT_EQ(focal, 200.0f);
        if (reference) {
            EXPECT_TRUE(relative.isApprox(kf.pose.inverse() * reference->pose, 1e-12));
        }
        return 1;
    };
    auto creator = aft::createKeyFrameCreator(f.parameters, true, creators);
    for (int i = 0; i < 17 * 5; ++i) {
        const bool hasFrame = i % 5 == 0;
        ASSERT_EQ(creator->addVioSample(*f.map, vioSample(i, hasFrame)), hasFrame) << i;
        if (!hasFrame) continue;
        creator->processVioFrame(*f.map, f.input(i, STEP * i, i == 10));
        f.map->commitLatestKeyFrame();
    }
    EXPECT_EQ(trackCalls, 17);
    // Every eighth key frame (the synchronisation interval), against the
    // key frame of the previous step.
    EXPECT_EQ(descriptorKeyFrames, (std::vector<int>{1, 9, 17}));
    EXPECT_EQ(referenceKeyFrames, (std::vector<int>{-1, 1, 9}));
    // The velocity-and-biases prior mark only where the interval passed.
    ASSERT_EQ(f.map->vioConstraints(3).size(), 1u);
    EXPECT_EQ(f.map->vioConstraints(3).begin()->kind, slam::VioConstraint::KIND_IMU_PRIOR);
    EXPECT_TRUE(f.map->vioConstraints(4).empty());
    EXPECT_EQ(creator->trackIdForMapPoint(105), 5);
    EXPECT_EQ(creator->trackIdForMapPoint(99), -1);
    EXPECT_FALSE(creator->queryExtension(1, 2, 3));

    // The back end: cameras refreshed, the step on the newest key frame on
    // every call.
    odometry::Parameters backEndParameters;
    auto backEnd = aft::createKeyFrameCreator(backEndParameters, false, creators);
    descriptorKeyFrames.clear();
    const auto frameSet = f.input(0, 0.0).frameSet;
    EXPECT_TRUE(backEnd->processSlamFrame(*f.map, *frameSet));
    EXPECT_TRUE(backEnd->processSlamFrame(*f.map, *frameSet));
    EXPECT_EQ(descriptorKeyFrames, (std::vector<int>{17, 17}));
}

TEST(AftKeyFrameCreator, SynchronisationIntervalMustBePositiveOnTheVioSide) {
    odometry::Parameters parameters;
    parameters.slam.keyframeCandidateInterval = 0;
    EXPECT_THROW(aft::createKeyFrameCreator(parameters, true), std::invalid_argument);
    EXPECT_NE(aft::createKeyFrameCreator(parameters, false), nullptr);
}

} // namespace
