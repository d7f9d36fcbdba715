/*
 * Checks how the output converter turns the newest key frame, the map and a VIO sample into an
 * odometry output. The fixture joins a chain map of three key frames, whose newest has id 2, with
 * a small track table, and its fill() runs the converter's two stages in their order: fill()
 * writes the output, then moveToImages() shifts the poses of that filled output. The tests go
 * through the status and the fields that depend on it, the pose trail and point cloud, the shift
 * to the images' moments, and the limit on outputs held at once.
 */
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "aft/backend/output_converter.hpp"
#include "config/parameters.hpp"
#include "tests/aft/culling/aft_chain_map.hpp"
#include "tests/support/exception_text.hpp"

namespace {

// Map point -> track as the VIO map-point creator records it.
class TrackTable : public aft::KeyFrameCreator {
public:
    // Only the track lookup matters to these tests; the other overrides do nothing and report
    // false.
    bool addVioSample(slam::Map &, const aft::VioSample &) override { return false; }
    void processVioFrame(slam::Map &, const aft::KeyFrameInput &) override {}
    bool processSlamFrame(slam::Map &, const tracker::FrameSet &) override { return false; }
    bool queryExtension(int, int, int) override { return false; }
    int trackIdForMapPoint(int mapPointId) const override {
        // Just the first map point has a track, so the point cloud test meets both a tracked and
        // an untracked point.
        return mapPointId == test::CHAIN_FIRST_POINT ? 7 : -1;
    }
};

// The converter is given a pointer to tracks, so tracks is declared before it: members are built
// in this order and destroyed in reverse, which keeps the table alive for as long as the
// converter.
struct OutputConverterFixture {
    odometry::Parameters parameters;
    TrackTable tracks;
    std::unique_ptr<aft::OutputConverter> converter = aft::createOutputConverter(parameters, &tracks);
    std::unique_ptr<slam::Map> map = test::makeAftChainMap(3, 3);
    aft::VioSample sample;
    OutputConverterFixture() {
        sample.gyroscope = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
        sample.accelerometer = Eigen::Vector3f(0.0f, 0.0f, 9.8f);
    }
    // imageLead is in seconds, the time by which the images precede their key frames. Zero skips
    // the second stage and leaves the key frames' own poses.
    odometry::Output fill(bool initialized, bool failed, double imageLead = 0.0) {
        odometry::Output out;
        converter->fill(*map, map->keyFrame(2, false), sample, initialized, failed, out);
        if (imageLead != 0.0) converter->moveToImages(*map, map->keyFrame(2, false), sample, imageLead, out);
        return out;
    }
};

TEST(AftOutputConverter, StatusesAndWhatEachWrites) {
    OutputConverterFixture f;
    const slam::KeyFrame &newest = f.map->keyFrame(2, false);
    const Eigen::Quaterniond q = newest.pose.rotation();
    struct Case {
        bool initialized, failed;
        int status;
        bool full;
    };
    // Failure gives 3 even when initialized, a start still under way gives 0, and normal tracking
    // gives 2. Time and pose are written in all three cases, the trail and the point cloud only
    // for status 2.
    for (const Case &c : {Case{true, true, 3, false}, Case{false, false, 0, false}, Case{true, false, 2, true}}) {
        const odometry::Output out = f.fill(c.initialized, c.failed);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.time, newest.time);
        EXPECT_EQ(out.pose.position, newest.pose.translation());
        // The output stores the inverse rotation with the scalar first: for a unit quaternion the
        // conjugate (w, -x, -y, -z) undoes the key frame's body-to-world turn.
        EXPECT_EQ(out.pose.orientation, Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z()));
        // Two entries for three key frames: the newest is reported as the pose itself and is not
        // repeated in the trail.
        EXPECT_EQ(out.poseTrailSize(), c.full ? 2u : 0u);
        EXPECT_EQ(out.pointCloud != nullptr, c.full);
    }
    const odometry::Output out = f.fill(true, false);
    const Eigen::Matrix<double, 9, 1> &state = f.map->keyFrameImuState(2).velocityAndBiases;
    EXPECT_EQ(out.velocity, state.head<3>());
    EXPECT_EQ(out.biasMeanGyroscopeAdditive, state.segment<3>(3));
    EXPECT_EQ(out.biasMeanAccelerometerAdditive, state.tail<3>());
    EXPECT_EQ(out.biasMeanAccelerometerTransform, Eigen::Vector3d::Ones());
    // The acceleration is the body-frame reading less its bias. Gravity is still in it, and it is
    // not rotated, unlike the angular velocity below, which is turned into the world frame.
    EXPECT_TRUE(out.acceleration.isApprox(f.sample.accelerometer - state.tail<3>().cast<float>()));
    const Eigen::Vector3d rate = q * (f.sample.gyroscope.cast<double>() - state.segment<3>(3));
    EXPECT_TRUE(out.angularVelocity.isApprox(rate.cast<float>()));
}

TEST(AftOutputConverter, PoseTrailNewestFirstAndPointCloud) {
    OutputConverterFixture f;
    // The third point is seen through a camera without a model: no pixel, left out.
    f.map->addCamera(1);
    f.map->observation(2, test::CHAIN_FIRST_POINT + 2).measurements.front().cameraIndex = 1;
    const odometry::Output out = f.fill(true, false);
    ASSERT_EQ(out.poseTrailSize(), 2u);
    // Index 0 is the key frame just before the newest, and higher indices go back in time.
    EXPECT_EQ(out.getPoseTrailFrameNumber(0), 1);
    EXPECT_EQ(out.getPoseTrailFrameNumber(1), 0);
    EXPECT_EQ(out.getPoseTrailPosition(1), f.map->keyFrame(0, false).pose.translation());

    ASSERT_EQ(out.pointCloud->size(), 2u);
    const odometry::PointFeature &tracked = out.pointCloud->at(0);
    // A point with a track is reported under the track's id, 7 here, and with status 1.
    EXPECT_EQ(tracked.id, 7);
    EXPECT_EQ(tracked.status, 1);
    const odometry::PointFeature &untracked = out.pointCloud->at(1);
    // Without a track the id is the negated map point id and the status is 3, so a reader can tell
    // the two kinds apart by sign as well.
    EXPECT_EQ(untracked.id, -(test::CHAIN_FIRST_POINT + 1));
    EXPECT_EQ(untracked.status, 3);
    // The pixel comes from the point's observation in the newest key frame, the one being output.
    const slam::MapPointObservation &seen = f.map->observation(2, test::CHAIN_FIRST_POINT + 1);
    EXPECT_EQ(untracked.pixel, Eigen::Vector2f(seen.measurements[0].x, seen.measurements[0].y));
    EXPECT_EQ(untracked.position, f.map->mapPoint(test::CHAIN_FIRST_POINT + 1).position);
}

// Key frames on a constant velocity and body rate whose images were taken
// `lead` before their times: tracking outputs give the poses at the images'
// moments, the newest's from the sample's rate less the bias, an older one's
// from its motion record (camera 0's coordinates, here turned off the body's).
TEST(AftOutputConverter, PosesAtTheImagesMoments) {
    OutputConverterFixture f;
    const double lead = 0.007;
    const Eigen::Quaterniond cameraFromBody(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1.0, -2.0, 0.5).normalized()));
    // A camera turned well away from the body makes a motion record read in the wrong frame show
    // up as a wrong trail orientation.
    f.map->camera(0).pose.rotation() = cameraFromBody;
    struct Truth {
        int keyFrame;
        Eigen::Vector3d position, velocity, rate;
        Eigen::Quaterniond orientation;
    };
    // Poses at the images' moments, which the converter has to recover. The two key frames have
    // different velocities and rates, so using one's motion for the other would fail.
    const Truth truths[] = {
        {2, {1.0, 2.0, 0.5}, {0.8, -0.3, 0.2}, {0.4, -1.1, 2.3},
         Eigen::Quaterniond(Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, 0.4, -0.8).normalized()))},
        {1, {0.4, 1.5, 0.6}, {-0.5, 0.9, 0.1}, {-1.7, 0.6, 0.9},
         Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(-0.6, 0.2, 0.7).normalized()))},
    };
    for (const Truth &t : truths) {
        // The key frame sits where the motion carries the image's pose in `lead`.
        slam::KeyFrame &keyFrame = f.map->keyFrame(t.keyFrame, false);
        // For key frame 2 this is (1.0, 2.0, 0.5) + 0.007 * (0.8, -0.3, 0.2) = (1.0056, 1.9979,
        // 0.5014).
        keyFrame.pose.translation() = t.position + lead * t.velocity;
        // The rate is in body coordinates, so the extra turn multiplies on the right. For key
        // frame 2 the rate's norm is about 2.581 rad/s, which makes the turn about 0.0181 rad.
        keyFrame.pose.rotation() = t.orientation * Eigen::Quaterniond(Eigen::AngleAxisd(lead * t.rate.norm(), t.rate.normalized()));
        f.map->keyFrameImuState(t.keyFrame).velocityAndBiases.head<3>() = t.velocity;
    }
    const Eigen::Vector3d gyroscopeBias = f.map->keyFrameImuState(2).velocityAndBiases.segment<3>(3);
    // The bias is added because the converter subtracts it again. The reading is a float, which is
    // why the newest orientation is checked to 1e-7 and the older one, whose rate is kept in
    // double, to 1e-12.
    f.sample.gyroscope = (truths[0].rate + gyroscopeBias).cast<float>();
    // The motion record holds the rate in camera coordinates, so the body rate is rotated first;
    // the converter has to turn it back before applying it to the body's pose.
    f.map->createKeyFrameMotion(1).angularVelocity = cameraFromBody * truths[1].rate;

    const auto wxyz = [](const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z()); };
    const odometry::Output out = f.fill(true, false, lead);
    const float rateTolerance = 1e-6f * float(truths[0].rate.norm());
    EXPECT_TRUE(out.pose.position.isApprox(truths[0].position, 1e-12));
    EXPECT_TRUE(out.pose.orientation.isApprox(wxyz(truths[0].orientation), 1e-7)) << out.pose.orientation.transpose();
    ASSERT_EQ(out.poseTrailSize(), 2u);
    EXPECT_TRUE(out.getPoseTrailPosition(0).isApprox(truths[1].position, 1e-12));
    EXPECT_TRUE(out.getPoseTrailOrientation(0).isApprox(wxyz(truths[1].orientation), 1e-12));
    // The times stay the key frames', and the rate is the key frame's own.
    EXPECT_EQ(out.time, f.map->keyFrame(2, false).time);
    EXPECT_EQ(out.getPoseTrailTime(0), f.map->keyFrame(1, false).time);
    // The expected value uses the key frame's stored rotation, not the one moved back to the
    // image, so the shift must leave the angular velocity alone.
    EXPECT_LT((out.angularVelocity - (f.map->keyFrame(2, false).pose.rotation() * truths[0].rate).cast<float>()).norm(),
              rateTolerance);

    // A failed step reports the key frame's own pose, and a holder of the
    // filled output keeps the key frames' own trail.
    const odometry::Output lost = f.fill(true, true, lead);
    EXPECT_EQ(lost.pose.position, f.map->keyFrame(2, false).pose.translation());
    odometry::Output filled;
    f.converter->fill(*f.map, f.map->keyFrame(2, false), f.sample, true, false, filled);
    // Copied between the two stages: if moveToImages() wrote into a trail that both outputs share,
    // the copy would change too. The checks below want the old positions in the copy and the moved
    // ones in the original.
    const odometry::Output held = filled;
    f.converter->moveToImages(*f.map, f.map->keyFrame(2, false), f.sample, lead, filled);
    EXPECT_EQ(held.getPoseTrailPosition(0), f.map->keyFrame(1, false).pose.translation());
    EXPECT_TRUE(filled.getPoseTrailPosition(0).isApprox(truths[1].position, 1e-12));
}

TEST(AftOutputConverter, PoolLimit) {
    OutputConverterFixture f;
    std::vector<odometry::Output> held;
    // Each held output keeps its trail store in use, so 100 of them exhaust the pool and the next
    // fill throws instead of growing it.
    for (int i = 0; i < 100; ++i) held.push_back(f.fill(true, false));
    EXPECT_EQ(test::exceptionText([&] { f.fill(true, false); }),
              "Tervalo error: Allocator `AFT SLAM pose trail store` reached max capacity: 100.");
    // Destroying one output gives its store back, which is enough for one more fill. Code that
    // keeps outputs must therefore release them to stay within the limit.
    held.pop_back();
    EXPECT_NO_THROW(f.fill(true, false));
}

} // namespace
