/*
 * Checks how VisualUpdate::vpsUpdate turns a sample of 3D points with viewing rays into a
 * correction of the filter. The fixture holds a one-camera rig and a store whose newest frame is
 * at t = 1; its helpers make points seen from a given place and a filter with a chosen position
 * error and spread. The tests pass these to vpsUpdate and compare the return code, the filter or
 * its recorded sigmas, the warnings on stderr and the per-point visualization records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tracker/frame_visualization.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "odometry/visual_update/vps_sample.hpp"
#include "tests/odometry/ekf/recording_ekf.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"

namespace {

using odometry::VisualUpdate;

// Also converts pixels to the units of the filter noise: 1 px is 1 / 500 = 0.002.
constexpr double VPS_UPDATE_FOCAL_LENGTH = 500.0;
const Eigen::Vector3d TRUE_POSITION(0.1, 0.2, 0.0);

// A camera at the IMU looking along world +z (identity orientation) and a
// store whose newest entry was taken at t = 1.
class VpsUpdate : public ::testing::Test {
protected:
    VpsUpdate()
        : rig({Eigen::Matrix4d::Identity()}, {}, VPS_UPDATE_FOCAL_LENGTH), store(parameters) {
        store.stampNewestFrame(1, 1.0, 1.0);
    }

    // Points in front of the camera at `cameraPosition`, with their rays.
    static std::vector<odometry::VpsPoint> pointsSeenFrom(const Eigen::Vector3d &cameraPosition,
                                                          int count, unsigned seed = 3) {
        // The fixed seed repeats the same points in each run, so the thresholds in the tests do
        // not depend on chance.
        std::mt19937 random(seed);
        const auto uniform = [&random](double a, double b) {
            return a + (b - a) * static_cast<double>(random()) / random.max();
        };
        std::vector<odometry::VpsPoint> points;
        for (int i = 0; i < count; ++i) {
            odometry::VpsPoint p;
            p.position = Eigen::Vector3d(uniform(-2, 2), uniform(-1.5, 1.5), uniform(3, 8));
            // Twice the true offset: the direction is exact but the length is neither 1 nor the
            // distance, so the tests pass only if the update does not depend on ray length.
            p.ray = 2.0 * (p.position - cameraPosition);
            points.push_back(p);
        }
        return points;
    }

    // A filter at TRUE_POSITION + offset whose position is `std` uncertain.
    std::unique_ptr<odometry::EKF> uncertainFilter(const Eigen::Vector3d &offset, double std) {
        auto ekf = odometry::EKF::create(parameters);
        ekf->initialize(TRUE_POSITION + offset, Eigen::Vector4d(1, 0, 0, 0),
                        Eigen::Vector3d::Zero(), false, -1.0);
        const odometry::EkfStateLayout &layout = ekf->getStateLayout();
        Eigen::MatrixXd covariance = ekf->getCovariance();
        // The covariance is kept in units scaled by ekfBaseStd squared, so `std` is multiplied by
        // the scale before squaring: 0.3 adds 0.09 x scale x scale to the position diagonal.
        // Adding, instead of assigning, keeps the uncertainty that initialization set.
        const double scale = parameters.odometry.ekfBaseStd;
        covariance.block<3, 3>(layout.pos, layout.pos) +=
            std * std * scale * scale * Eigen::Matrix3d::Identity();
        ekf->setCovariance(covariance);
        return ekf;
    }

    // Must stay the first member: members are initialized in declaration order, and the
    // constructor passes it to `store`.
    odometry::Parameters parameters;
    test::CameraRig rig;
    odometry::EKFStateIndex store;
};

TEST_F(VpsUpdate, DiscardedSamplesWarnAndLeaveTheFilterUnchanged) {
    struct Case {
        const char *name;
        double time;
        std::vector<odometry::VpsPoint> points;
        bool withFrames;
        int expected;
        std::string warning;
    };
    odometry::VpsPoint wrongCamera = pointsSeenFrom(TRUE_POSITION, 1)[0];
    // The rig has one camera, so 0 is the only valid index; 5 and -1 miss the range on either
    // side.
    wrongCamera.cameraIndex = 5;
    odometry::VpsPoint negativeCamera = wrongCamera;
    negativeCamera.cameraIndex = -1;
    odometry::VpsPoint behind = pointsSeenFrom(TRUE_POSITION, 1)[0];
    // The camera looks along +z, so this ray points backwards. The expected text has no line for
    // it, since such a point is skipped silently.
    behind.ray.z() = -1.0;
    // Age is the newest frame's time minus the sample's: 0.95 gives 0.05, and 1.3 gives -0.30. The
    // difference to the frame is unsigned, so a sample far ahead of the frame is discarded as too
    // old as well.
    const std::vector<Case> cases = {
        {"no points",
         0.95,
         {},
         true,
         VisualUpdate::VPS_NO_POINTS,
         "Tervalo WARN: Discarding VPS sample that has no points (age 0.05s, diff to frame "
         "0.05000s).\n"},
        {"too old", 1.3, pointsSeenFrom(TRUE_POSITION, 3), true, VisualUpdate::VPS_TOO_OLD,
         "Tervalo WARN: Discarding too old VPS sample (age -0.30s, diff to frame 0.30000s).\n"},
        {"no frames", 1.0, pointsSeenFrom(TRUE_POSITION, 3), false, VisualUpdate::VPS_NO_FRAMES,
         ""},
        {"no usable point",
         1.0,
         {wrongCamera, behind, negativeCamera},
         true,
         VisualUpdate::VPS_NONE_APPLIED,
         "Tervalo WARN: VPS per-sample camera index 5 is not valid, skipping.\n"
         "Tervalo WARN: VPS per-sample camera index -1 is not valid, skipping.\n"},
    };
    for (const Case &c : cases) {
        // A fresh filter per case, 0.1 off the truth with a matching spread, so that a sample
        // applied by mistake would show in the state or the covariance.
        auto ekf = uncertainFilter(Eigen::Vector3d(0.1, 0, 0), 0.1);
        const Eigen::VectorXd state = ekf->getState();
        const Eigen::MatrixXd covariance = ekf->getCovariance();
        auto visualUpdate = VisualUpdate::create(parameters);
        odometry::VpsSample sample;
        sample.time = c.time;
        sample.points = c.points;
        odometry::FrameVisualization visualization;
        const std::vector<const tracker::Frame *> frames =
            c.withFrames ? rig.frames() : std::vector<const tracker::Frame *>{nullptr};
        testing::internal::CaptureStderr();
        const int result = visualUpdate->vpsUpdate(*ekf, store, frames, sample, &visualization);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.expected) << c.name;
        // Two orders are possible for the two invalid indices.
        if (c.expected == VisualUpdate::VPS_NONE_APPLIED) {
            // Swapping the two lines keeps the total length, so length and one index are compared
            // instead of the text.
            EXPECT_EQ(warnings.size(), c.warning.size()) << c.name;
            EXPECT_NE(warnings.find("camera index 5 is not valid"), std::string::npos);
        } else {
            EXPECT_EQ(warnings, c.warning) << c.name;
        }
        EXPECT_TRUE(visualization.vps.empty()) << c.name;
        EXPECT_EQ(ekf->getState(), state) << c.name;
        EXPECT_TRUE(ekf->getCovariance().isApprox(covariance, 1e-15)) << c.name;
    }
}

TEST_F(VpsUpdate, AppliedSampleCorrectsThePoseAndIsVisualized) {
    // The start is sqrt(0.04 + 0.01 + 0.0225) = 0.27 from the truth, within the spread of 0.3, so
    // the filter can take nearly the whole correction.
    auto ekf = uncertainFilter(Eigen::Vector3d(0.2, -0.1, 0.15), 0.3);
    auto visualUpdate = VisualUpdate::create(parameters);
    odometry::VpsSample sample;
    // 0.02 after the newest frame is still accepted, unlike the 0.30 of the discarded case.
    sample.time = 1.02;
    sample.points = pointsSeenFrom(TRUE_POSITION, 30);
    sample.points[4].cameraIndex = 3; // warned about and skipped: no record
    odometry::FrameVisualization visualization;
    testing::internal::CaptureStderr();
    EXPECT_EQ(visualUpdate->vpsUpdate(*ekf, store, rig.frames(), sample, &visualization),
              VisualUpdate::VPS_APPLIED);
    testing::internal::GetCapturedStderr();
    EXPECT_LT((ekf->getPosition() - TRUE_POSITION).norm(), 0.01);

    ASSERT_EQ(visualization.vps.size(), 29u);
    double before = 0.0, after = 0.0;
    for (const odometry::VpsPointVisualization &v : visualization.vps) {
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.cameraIndex, 0);
        const Eigen::Vector2f observed(v.observedPixel[0], v.observedPixel[1]);
        before += (Eigen::Vector2f(v.predictedPixelBefore[0], v.predictedPixelBefore[1]) - observed)
                      .norm();
        after +=
            (Eigen::Vector2f(v.predictedPixelAfter[0], v.predictedPixelAfter[1]) - observed).norm();
    }
    // A sideways error of 0.2 at depth 5 shifts a point by 500 x 0.2 / 5 = 20 px, so the two
    // limits separate predictions from the wrong and the corrected pose.
    EXPECT_GT(before / 29, 10.0);
    EXPECT_LT(after / 29, 1.0);
}

TEST_F(VpsUpdate, UsesTheFrameNearestInTime) {
    // Entry 1 (trail pose 0, t = 0.9) is where the points were seen from;
    // the current pose is elsewhere.
    store.addFrame(2, 1.0, 1.0);
    store.stampNewestFrame(2, 1.0, 1.0);
    std::map<int, test::PoseValue> poses;
    poses[-1].position = TRUE_POSITION + Eigen::Vector3d(0.5, 0, 0);
    poses[0].position = TRUE_POSITION;
    auto ekf = test::filterWithPoses(parameters, poses);
    // Has to follow addFrame, which makes the older frame entry 1. The sample at 0.92 is then 0.02
    // from this entry and 0.08 from the newest.
    store.frameEntries()[1].time = 0.9;
    auto visualUpdate = VisualUpdate::create(parameters);
    odometry::VpsSample sample;
    sample.time = 0.92;
    sample.points = pointsSeenFrom(TRUE_POSITION, 5);
    odometry::FrameVisualization visualization;
    EXPECT_EQ(visualUpdate->vpsUpdate(*ekf, store, rig.frames(), sample, &visualization),
              VisualUpdate::VPS_APPLIED);
    for (const odometry::VpsPointVisualization &v : visualization.vps) {
        // From the current pose, 0.5 off in x, the gap would be 500 x 0.5 / z: 31 px at depth 8
        // and 83 px at depth 3.
        EXPECT_NEAR(v.predictedPixelBefore[0], v.observedPixel[0], 1e-3);
        EXPECT_NEAR(v.predictedPixelBefore[1], v.observedPixel[1], 1e-3);
    }
}

TEST_F(VpsUpdate, NoiseGrowsWithPointCountAndVarianceScale) {
    test::RecordingEkf ekf(uncertainFilter(Eigen::Vector3d::Zero(), 0.01));
    auto visualUpdate = VisualUpdate::create(parameters);
    odometry::VpsSample sample;
    sample.time = 1.0;
    sample.points = pointsSeenFrom(TRUE_POSITION, 200);
    for (std::size_t i = 0; i < sample.points.size(); ++i) {
        // The negative scale is expected to act like 1, giving the base sigma.
        sample.points[i].varianceScale = i % 2 ? 4.0 : -1.0;
    }
    odometry::FrameVisualization visualization;
    EXPECT_EQ(visualUpdate->vpsUpdate(ekf, store, rig.frames(), sample, &visualization),
              VisualUpdate::VPS_APPLIED);
    // At most 100 points; sigma sqrt(200 / 50) x 0.5 px, twice that with scale 4.
    ASSERT_EQ(ekf.updateSigmas.size(), 100u);
    // sqrt(200 / 50) = 2 times 0.5 px is 1 px, or 0.002. The count is that of the whole sample,
    // not of the 100 points applied. Scale 4 multiplies the variance, so sigma doubles to 0.004.
    const double base = 2.0 * 0.5 / VPS_UPDATE_FOCAL_LENGTH;
    for (double sigma : ekf.updateSigmas) {
        EXPECT_TRUE(std::abs(sigma - base) < 1e-15 || std::abs(sigma - 2 * base) < 1e-15) << sigma;
    }
    int notProcessed = 0;
    for (const odometry::VpsPointVisualization &v : visualization.vps) {
        // Status 3 marks points beyond the limit of 100. Unlike points with an invalid camera
        // index, they keep a record.
        notProcessed += v.status == 3;
    }
    EXPECT_EQ(visualization.vps.size(), 200u);
    EXPECT_EQ(notProcessed, 100);
}

} // namespace
