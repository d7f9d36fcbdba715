/*
 * Checks how lidar scans become point clouds: filtering by range, sector and column step, normals
 * and grey values, compensation for motion during a scan, and the choice of a scan from a queue.
 * Scans are synthetic, built by calling a function for each ring and column, and FakeTrail
 * supplies the pose history, so expected points can be worked out by hand. With a motionless
 * identity trail the points come out unchanged and can be compared exactly, while the motion test
 * casts rays at a wall from a moving rig. Clouds and scratch buffers are reused between runs, so
 * the size checks also rely on old results being replaced.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/sensors/lidar_point_cloud.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "tests/support/exception_text.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace {

constexpr int HESAI = 2;
constexpr int RINGS = 32;
constexpr int COLUMNS = 2000;
// The order is (w, x, y, z), so the leading 1 makes this the identity rotation.
const Eigen::Vector4d IDENTITY_Q(1.0, 0.0, 0.0, 0.0);

// One pose of the rig; FakeTrail hands these values out unchanged.
struct TrailPose {
    double time;
    Eigen::Vector3d position;
    // (w, x, y, z), mapping world vectors into the IMU frame.
    Eigen::Vector4d orientation;
};

// A pose trail given oldest first; the last pose is the current one.
class FakeTrail : public odometry::VioAdapter {
public:
    explicit FakeTrail(std::vector<TrailPose> oldestFirst) : poses(std::move(oldestFirst)) {}

    // The current pose is not counted, so past poses have indices 0 to poseCount() - 1. A trail
    // with a single pose therefore reports 0, which ScanQueue uses as the case with no history.
    int poseCount() const override { return static_cast<int>(poses.size()) - 1; }
    Eigen::Vector3d position(int index) const override { return at(index).position; }
    Eigen::Vector4d orientation(int index) const override { return at(index).orientation; }
    double poseTime(int index) const override { return at(index).time; }
    // Not used by the lidar processing.
    bool isReady() const override { return true; }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
        return false;
    }
    Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
    double poseSecondTime(int index) const override { return at(index).time; }
    int frameNumber(int index) const override { return index; }

private:
    // Index 0 is the newest past pose and -1 the current one. With three poses, at(0) is poses[1],
    // at(1) is poses[0] and at(-1) is poses[2], as the unsigned subtraction wraps back into range.
    // An index older than the trail wraps to a huge value instead, and vector::at throws.
    const TrailPose &at(int index) const { return poses.at(poses.size() - 2 - index); }
    std::vector<TrailPose> poses;
};

// Both poses are the identity, so interpolating between them leaves points unchanged. Only the
// time span matters: it decides which points are covered by the trail.
FakeTrail staticTrail(double from, double to) {
    return FakeTrail({{from, Eigen::Vector3d::Zero(), IDENTITY_Q},
                      {to, Eigen::Vector3d::Zero(), IDENTITY_Q}});
}

// Unit vector of a beam in the lidar frame. Columns are 0.18 degrees apart in azimuth, so column
// 500 looks along +y; rings are one degree apart, from -16 for ring 0 to 15 for ring 31, with ring
// 16 level.
Eigen::Vector3d direction(int ring, int column) {
    const double azimuth = 2.0 * M_PI * column / COLUMNS;
    const double elevation = (ring - 16) * M_PI / 180.0;
    return Eigen::Vector3d(std::cos(elevation) * std::cos(azimuth),
                           std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
}

util::LidarPoint lidarPoint(const Eigen::Vector3f &p, double time, float intensity = 0.0f) {
    util::LidarPoint point;
    point.x = p.x();
    point.y = p.y();
    point.z = p.z();
    point.time = time;
    point.intensity = intensity;
    // Points are valid unless a test clears the flag afterwards.
    point.valid = true;
    return point;
}

// A HESAI PandarXT-32 scan: columns of 32 rings.
util::LidarSample hesaiScan(const std::function<util::LidarPoint(int ring, int column)> &point,
                            double time = 0.0) {
    util::LidarSample scan;
    scan.model = HESAI;
    scan.time = time;
    scan.points.reserve(RINGS * COLUMNS);
    // Rings vary fastest, so a point sits at index column * 32 + ring: ring 3 of column 4 is point
    // 131. Swapping the loops would break the neighbour relations and the column step.
    for (int column = 0; column < COLUMNS; ++column) {
        for (int ring = 0; ring < RINGS; ++ring) scan.points.push_back(point(ring, column));
    }
    return scan;
}

odometry::Parameters lidarParameters() {
    odometry::Parameters parameters;
    // The HESAI entry must stay first because run() takes the front one. Models 2 and 0 are
    // calibrated and model 1 is not, which the missing calibration check in ScanQueue depends on.
    parameters.lidars.push_back({HESAI, Eigen::Matrix4d::Identity()});
    parameters.lidars.push_back({0, Eigen::Matrix4d::Identity()});
    return parameters;
}

// Output and working buffer kept together so that successive runs can share them.
struct Processed {
    util::PointCloud cloud;
    std::vector<odometry::ProcessedLidarPoint> scratch;
};

// Uses the first lidar's calibration whatever scan.model says, so one-row scans can be processed
// without a matching entry. The target matrix maps world coordinates to the frame of the resulting
// cloud; with the identity the cloud stays in world coordinates.
void run(Processed &out, const util::LidarSample &scan, const odometry::Parameters &parameters,
         const odometry::VioAdapter &trail,
         const Eigen::Matrix4d &target = Eigen::Matrix4d::Identity()) {
    odometry::processLidarPointCloud(scan, target, out.cloud, parameters.lidars.front(), trail,
                                     parameters, out.scratch);
}

// Compares floats exactly, which works only while trail, calibration and target are all the
// identity.
bool contains(const util::PointCloud &cloud, const Eigen::Vector3f &p) {
    return std::find(cloud.points.begin(), cloud.points.end(), p) != cloud.points.end();
}

TEST(Lidar, RangeSectorAndColumnFilters) {
    odometry::Parameters parameters = lidarParameters();
    // Start and end azimuth in degrees, then the range in metres up to which the sector applies.
    // Here the start is larger than the end, so the sector runs through 0: 355 and 8 degrees are
    // inside, 15 and 180 outside.
    parameters.odometry.lidarExclusionSector = {350.0, 10.0, 2.0};
    const float deg = static_cast<float>(M_PI / 180.0);
    const auto atAzimuth = [&](float range, float degrees) {
        return Eigen::Vector3f(range * std::cos(degrees * deg), range * std::sin(degrees * deg),
                               0.0f);
    };
    struct Case {
        Eigen::Vector3f position;
        bool kept;
    };
    const std::vector<Case> cases = {
        {{0.19f, 0.0f, 0.0f}, false}, {{0.0f, 0.2f, 0.0f}, true},  // inside 0.2 m
        {{0.0f, 0.0f, 20.5f}, false}, {{0.0f, 19.9f, 0.0f}, true},  // beyond 20 m
        {atAzimuth(1.5f, 0.0f), false},   {atAzimuth(1.5f, 355.0f), false},  // in the sector
        {atAzimuth(1.5f, 8.0f), false},   {atAzimuth(1.5f, 15.0f), true},
        {atAzimuth(1.5f, 180.0f), true},  {atAzimuth(2.5f, 0.0f), true},     // beyond 2 m
        {{0.0f, 0.0f, 1.5f}, true},       // straight up: no azimuth
    };
    // Every point lies 5 m away except the cases, which sit in used columns
    // (multiples of 4) of ring 3; one more in an unused column and an
    // invalid one.
    const Eigen::Vector3f unusedColumnPoint(3.0f, 3.0f, 0.0f);
    const Eigen::Vector3f invalidPoint(3.0f, -3.0f, 0.0f);
    const util::LidarSample scan = hesaiScan([&](int ring, int column) {
        util::LidarPoint p = lidarPoint((5.0 * direction(ring, column)).cast<float>(), 0.0);
        // Case i goes into column 4 * i, so the eleven cases fill columns 0 to 40. All of these
        // are visited with the default column step of 4.
        if (ring == 3 && column % 4 == 0 && column / 4 < int(cases.size())) {
            p = lidarPoint(cases[column / 4].position, 0.0);
        }
        if (ring == 5 && column == 1) p = lidarPoint(unusedColumnPoint, 0.0);
        // Column 8 is a used column, so this point can only be missing from the cloud because of
        // its valid flag. Case 2 is in the same column but on ring 3, so the two do not overwrite
        // each other.
        if (ring == 5 && column == 8) {
            p = lidarPoint(invalidPoint, 0.0);
            p.valid = false;
        }
        return p;
    });
    const FakeTrail trail = staticTrail(-1.0, 1.0);

    Processed out;
    run(out, scan, parameters, trail);
    int dropped = 1;  // the invalid point
    for (const Case &c : cases) {
        EXPECT_EQ(contains(out.cloud, c.position), c.kept) << c.position.transpose();
        dropped += c.kept ? 0 : 1;
    }
    EXPECT_FALSE(contains(out.cloud, unusedColumnPoint));
    EXPECT_FALSE(contains(out.cloud, invalidPoint));
    // The used columns hold 32 * 2000 / 4 = 16000 points. Five cases and the invalid point are
    // dropped, which leaves 15994. The point in the unused column is not subtracted because its
    // column was never part of the 16000.
    EXPECT_EQ(out.cloud.points.size(), std::size_t(RINGS * COLUMNS / 4 - dropped));
    EXPECT_TRUE(out.cloud.normals.empty());
    EXPECT_TRUE(out.cloud.colors.empty());
    EXPECT_EQ(out.cloud.centroid, Eigen::Vector3f::Zero());

    // Other column steps, and no sector.
    parameters.odometry.lidarExclusionSector = {};
    const util::LidarSample sphere = hesaiScan([&](int ring, int column) {
        return lidarPoint((5.0 * direction(ring, column)).cast<float>(), 0.0);
    });
    for (unsigned step : {1u, 4u, 7u}) {
        parameters.odometry.lidarColumnStep = step;
        run(out, sphere, parameters, trail);
        // Rounds up because column 0 is always used. Step 7 visits columns 0, 7, ..., 1995, which
        // is 2006 / 7 = 286 columns and 9152 points.
        EXPECT_EQ(out.cloud.points.size(), RINGS * ((COLUMNS + step - 1) / step)) << step;
    }

    // Scans of other models are one row: every n-th point.
    parameters.odometry.lidarColumnStep = 4;
    // The model is left at its default, so the points are not read as columns of rings. Step 4
    // then picks points 0, 4 and 8 out of ten.
    util::LidarSample row;
    for (int i = 0; i < 10; ++i) row.points.push_back(lidarPoint({1.0f, float(i), 0.0f}, 0.0));
    run(out, row, parameters, trail);
    EXPECT_EQ(out.cloud.points,
              std::vector<Eigen::Vector3f>({{1.0f, 0.0f, 0.0f}, {1.0f, 4.0f, 0.0f},
                                            {1.0f, 8.0f, 0.0f}}));
}

TEST(Lidar, SettingsThatCannotBeUsed) {
    const FakeTrail trail = staticTrail(-1.0, 1.0);
    util::LidarSample row;
    // At azimuth 180 and 1 m range, this point is outside the 350 to 10 degree sector, so it
    // survives each accepted setting and the cloud size must be 1.
    row.points.push_back(lidarPoint({-1.0f, 0.0f, 0.0f}, 0.0));
    Processed out;
    // Accepted forms are an empty list, a single zero and three values. The next loop shows that a
    // single nonzero value, two values or four values are refused with an exception.
    for (const std::vector<double> &sector :
         std::vector<std::vector<double>>{{}, {0.0}, {350.0, 10.0, 2.0}}) {
        odometry::Parameters parameters = lidarParameters();
        parameters.odometry.lidarExclusionSector = sector;
        EXPECT_NO_THROW(run(out, row, parameters, trail)) << sector.size();
        EXPECT_EQ(out.cloud.points.size(), 1u);
    }
    for (const std::vector<double> &sector :
         std::vector<std::vector<double>>{{5.0}, {350.0, 10.0}, {350.0, 10.0, 2.0, 1.0}}) {
        odometry::Parameters parameters = lidarParameters();
        parameters.odometry.lidarExclusionSector = sector;
        EXPECT_THROW(run(out, row, parameters, trail), std::invalid_argument) << sector.size();
    }
    odometry::Parameters parameters = lidarParameters();
    // A step of zero would never advance through the columns, so it has to be refused.
    parameters.odometry.lidarColumnStep = 0;
    EXPECT_THROW(run(out, row, parameters, trail), std::invalid_argument);

    // Normals need the ring structure of the HESAI lidar.
    parameters = lidarParameters();
    parameters.tracker.pointCloudNormalsEnabled = true;
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { run(out, row, parameters, trail); }),
              "Tervalo error: Point cloud normal computation only supported for HESAI lidar.");
}

TEST(Lidar, NormalsOfAFlatWall) {
    odometry::Parameters parameters = lidarParameters();
    parameters.tracker.pointCloudNormalsEnabled = true;
    parameters.odometry.lidarIntensityAsGray = true;
    // A wall 3 m ahead along +x; the rest of the view is open.
    const util::LidarSample scan = hesaiScan([](int ring, int column) {
        const Eigen::Vector3d d = direction(ring, column);
        // Dividing by d.x() stretches the beam until it meets the plane x = 3. The intensity of
        // 300 lies above 255 on purpose, for the saturation check below.
        util::LidarPoint p = lidarPoint((3.0 / d.x() * d).cast<float>(), 0.0, 300.0f);
        // Keeps beams within about 37 degrees of +x. This also keeps d.x() well away from zero for
        // the points that count.
        p.valid = d.x() > 0.8;
        return p;
    });
    // The cloud is wanted in a frame turned a quarter about z.
    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    target.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The wall's normal towards the lidar is (-1, 0, 0); a quarter turn about z takes it to (0,
    // -1, 0). A normal with the wrong sign would be 180 degrees off, so the check covers the
    // facing direction as well.
    const Eigen::Vector3f expected(0.0f, -1.0f, 0.0f);  // facing the lidar, turned

    Processed out;
    run(out, scan, parameters, staticTrail(-1.0, 1.0), target);
    // Needed before the loops below: with an empty cloud, worst would stay 0 and the angle check
    // would pass without testing anything.
    ASSERT_GT(out.cloud.points.size(), 2000u);
    ASSERT_EQ(out.cloud.normals.size(), out.cloud.points.size());
    double worst = 0.0;
    for (const Eigen::Vector3f &n : out.cloud.normals) {
        // Rounding can lift the dot product of two unit vectors slightly above 1, where acos
        // returns NaN, hence the cap.
        worst = std::max(worst, std::acos(std::min(1.0f, n.dot(expected))) * 180.0 / M_PI);
    }
    EXPECT_LT(worst, 1.0);
    // Intensities above the byte range saturate.
    ASSERT_EQ(out.cloud.colors.size(), out.cloud.points.size());
    EXPECT_EQ(out.cloud.colors.channels(), 1);
    EXPECT_EQ(out.cloud.colors.getRgb(0)[0], 255);

    // Points without four close neighbours have no normal and are dropped:
    // the first and last rings (elevations -16 and 15 degrees), and every
    // point once neighbours must be closer than the grid spacing.
    for (const Eigen::Vector3f &p : out.cloud.points) {
        // The turn about z does not change elevation, so the angle still identifies the ring.
        // Rings 1 to 30 lie at -15 to 14 degrees, and the limits fall half a degree beyond them.
        const double elevation = std::atan2(p.z(), p.head<2>().norm()) * 180.0 / M_PI;
        ASSERT_GT(elevation, -15.5);
        ASSERT_LT(elevation, 14.5);
    }
    // At 3 m, rings one degree apart are about 5 cm apart on the wall, far more than this 1 cm
    // limit, so no point keeps enough neighbours.
    parameters.tracker.normalMaxNeighbourDistance = 0.01f;
    run(out, scan, parameters, staticTrail(-1.0, 1.0), target);
    EXPECT_TRUE(out.cloud.points.empty());
}

TEST(Lidar, MotionCompensationPutsAMovingScanOfAWallOnOnePlane) {
    // The rig moves at 1 m/s towards the wall x = 4 (world frame), turned by
    // a constant yaw; one revolution takes 0.6 s, the wall about 0.1 s of it.
    const Eigen::Quaterniond imuToWorldRotation(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    // The trail stores world to IMU rotations, so the yaw has to be inverted before it goes into
    // the poses.
    const Eigen::Quaterniond worldToImu = imuToWorldRotation.conjugate();
    const Eigen::Vector4d q(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
    const Eigen::Vector3d velocity(1.0, 0.0, 0.0);
    std::vector<TrailPose> poses;
    // The trail must cover the whole scan: the last column is measured at about 0.62 s, before the
    // final pose at 0.7 s.
    for (double t : {0.0, 0.2, 0.4, 0.6, 0.7}) poses.push_back({t, t * velocity, q});
    const FakeTrail trail(poses);

    // The mounting has both a quarter turn and an offset, so using the matrix in the wrong
    // direction or leaving out either part would move the wall away from x = 4.
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
    imuToLidar.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(-M_PI / 2.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    imuToLidar.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.0, 0.2);
    odometry::Parameters parameters = lidarParameters();
    parameters.lidars.front().imuToLidar = imuToLidar;
    const Eigen::Matrix4d lidarToImu = imuToLidar.inverse();

    const double scanStart = 0.02;
    const util::LidarSample scan = hesaiScan([&](int ring, int column) {
        // Each column gets its own time and all rings in it share that time: column 1000 is
        // measured at 0.02 + 0.3 = 0.32 s.
        const double time = scanStart + 0.6 * column / COLUMNS;
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = imuToWorldRotation.toRotationMatrix();
        imuToWorld.topRightCorner<3, 1>() = time * velocity;
        const Eigen::Matrix4d lidarToWorld = imuToWorld * lidarToImu;
        const Eigen::Vector3d d = direction(ring, column);
        const Eigen::Vector3d origin = lidarToWorld.topRightCorner<3, 1>();
        const Eigen::Vector3d ray = lidarToWorld.topLeftCorner<3, 3>() * d;
        // Finds how far the beam travels until its world x reaches 4, then applies that length to
        // the direction in the lidar frame. At 0.02 s the lidar's origin is at x = 0.05, so a beam
        // straight along world x measures about 3.95 m.
        util::LidarPoint p = lidarPoint(((4.0 - origin.x()) / ray.x() * d).cast<float>(), time);
        // Keeps beams within 60 degrees of the world x axis, so none of the valid ones run
        // parallel to the wall or away from it.
        p.valid = ray.x() > 0.5;
        return p;
    });

    Processed out;
    run(out, scan, parameters, trail);
    // On an empty cloud, high - low would be hugely negative and the flatness check below would
    // pass.
    ASSERT_GT(out.cloud.points.size(), 3000u);
    float low = 1e9f, high = -1e9f;
    for (const Eigen::Vector3f &p : out.cloud.points) {
        low = std::min(low, p.x());
        high = std::max(high, p.x());
    }
    EXPECT_LT(high - low, 1e-3f);
    EXPECT_NEAR(low, 4.0f, 1e-3f);

    // Frozen at the scan's start instead, the wall would spread over the
    // distance travelled while scanning it.
    std::vector<TrailPose> frozen = poses;
    // Times and orientations are kept and only the movement is removed. A point measured at time t
    // then lands (t - 0.02) m short of the wall, so early and late columns separate in x.
    for (TrailPose &pose : frozen) pose.position = scanStart * velocity;
    run(out, scan, parameters, FakeTrail(frozen));
    low = 1e9f;
    high = -1e9f;
    for (const Eigen::Vector3f &p : out.cloud.points) {
        low = std::min(low, p.x());
        high = std::max(high, p.x());
    }
    EXPECT_GT(high - low, 0.08f);
}

TEST(Lidar, PointsOutsideTheTrail) {
    // One row of points 0.6 ms apart (each its own time bin), identified by y.
    util::LidarSample row;
    for (int i = 0; i < 200; ++i) {
        row.points.push_back(lidarPoint({5.0f, 0.01f * i, 0.0f}, 0.0201 + 0.0006 * i));
    }
    odometry::Parameters parameters = lidarParameters();
    parameters.odometry.lidarColumnStep = 1;
    Processed out;
    // Capture has to start before the run. The exact comparison afterwards also shows that the
    // warning appears once, not for each late point.
    testing::internal::CaptureStderr();
    run(out, row, parameters, staticTrail(0.05, 0.08));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Lidar times past current pose time\n");
    // Bins are transformed at their middle, 0.25 ms after their first point:
    // kept are points 0.04975 <= t <= 0.07975; the first later one stops.
    ASSERT_EQ(out.cloud.points.size(), 50u);
    // Point 49 is at 0.0495 s, too early, and point 50 at 0.0501 s is the first kept. Point 99 at
    // 0.0795 s is the last, as point 100 at 0.0801 s is past the limit.
    EXPECT_EQ(out.cloud.points.front().y(), 0.01f * 50);
    EXPECT_EQ(out.cloud.points.back().y(), 0.01f * 99);

    // Two trail poses at the same time: the older one is used, no NaN.
    const double time = 1.0;
    // Equals the middle of the single point's time bin, so the lookup hits both poses exactly and
    // interpolation would divide zero by zero.
    const double poseTime = time + 0.00025;
    const FakeTrail sameTimes({{poseTime, Eigen::Vector3d(0.0, 0.0, 1.0), IDENTITY_Q},
                               {poseTime, Eigen::Vector3d(5.0, 0.0, 0.0), IDENTITY_Q}});
    util::LidarSample one;
    one.points.push_back(lidarPoint({5.0f, 1.0f, 0.0f}, time));
    run(out, one, parameters, sameTimes);
    // The older pose lifts the point by 1 in z. The newer one would have given x = 10 instead.
    EXPECT_EQ(out.cloud.points, std::vector<Eigen::Vector3f>({{5.0f, 1.0f, 1.0f}}));
}

// Stores sizes rather than clouds, in call order, so a test can check what was published and in
// which sequence.
class CloudRecorder : public odometry::DebugPublisher {
public:
    void publishPointCloud(int frameIndex, const util::PointCloud &cloud,
                           const util::ColorArray &colors, bool raw) override {
        calls.push_back({frameIndex, cloud.points.size(), colors.size(), raw});
    }
    struct Call {
        int frameIndex;
        std::size_t points;
        std::size_t colors;
        bool raw;
    };
    std::vector<Call> calls;
};

// A one-row scan whose points carry the scan time in y.
std::shared_ptr<util::LidarSample> rowScan(double time, int model = 0, int points = 8) {
    auto scan = std::make_shared<util::LidarSample>();
    scan->model = model;
    scan->time = time;
    for (int i = 0; i < points; ++i) {
        // With an identity trail, y passes through unchanged and tells which scan of the queue was
        // processed. The points differ in z only.
        scan->points.push_back(lidarPoint({2.0f, float(time), 0.1f * i}, time));
    }
    return scan;
}

TEST(Lidar, ScanQueue) {
    odometry::Parameters parameters = lidarParameters();
    parameters.odometry.lidarColumnStep = 1;
    parameters.odometry.lidarIntensityAsGray = true;
    const FakeTrail trail = staticTrail(0.0, 10.0);
    util::PointCloud cloud;
    util::PointCloud debugCloud;
    std::vector<odometry::ProcessedLidarPoint> scratch;
    const Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    using Queue = std::vector<std::shared_ptr<util::LidarSample>>;
    // Returns -1 for an empty cloud, which no queued scan time equals.
    const auto processedTime = [&] { return cloud.points.empty() ? -1.0 : cloud.points[0].y(); };

    struct Case {
        std::vector<double> queued;
        double time;
        double processed;
        std::size_t left;
    };
    const std::vector<Case> cases = {
        {{1.0, 2.0}, 2.5, 2.0, 0},        // the older of two old scans is dropped
        {{1.0, 2.0, 3.0}, 1.5, 2.0, 1},   // the first not earlier than the time
        {{1.0, 2.0, 3.0}, 2.0, 2.0, 1},
        {{1.0, 2.0, 3.0}, -1.0, 3.0, 0},  // a negative time: the newest
        {{4.0}, 1.0, 4.0, 0},
        {{}, 1.0, -1.0, 0},
    };
    // The cloud is shared by all cases, so the last one, with an empty queue, also shows that the
    // result of the case before it is cleared.
    for (const Case &c : cases) {
        Queue queue;
        for (double t : c.queued) queue.push_back(rowScan(t));
        odometry::processLidar(trail, queue, cloud, 0, c.time, target, parameters, scratch,
                               debugCloud, nullptr);
        EXPECT_EQ(processedTime(), c.processed) << c.time;
        EXPECT_EQ(queue.size(), c.left) << c.time;
    }

    // Nothing to process: the scan stays queued.
    Queue queue{rowScan(1.0, 0, 0)};
    odometry::processLidar(trail, queue, cloud, 0, 1.0, target, parameters, scratch, debugCloud,
                           nullptr);
    EXPECT_EQ(queue.size(), 1u);
    queue = {rowScan(1.0)};
    // One pose means poseCount() is 0. There is no history to place the points in, so the scan
    // must remain available for a later call.
    odometry::processLidar(FakeTrail({{1.0, Eigen::Vector3d::Zero(), IDENTITY_Q}}), queue, cloud,
                           0, 1.0, target, parameters, scratch, debugCloud, nullptr);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(cloud.points.empty());

    // A model without calibration.
    queue = {rowScan(1.0, 1)};
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  odometry::processLidar(trail, queue, cloud, 0, 1.0, target, parameters, scratch,
                                         debugCloud, nullptr);
              }),
              "Tervalo error: Missing `imuToLidar` matrix (kind 1). Include it in "
              "`calibration.json`.");
    // The exception must be thrown before the scan is taken off the queue.
    EXPECT_EQ(queue.size(), 1u);

    // The debug publisher sees the processed cloud, then the raw scan with
    // every point (here one is too close to keep).
    CloudRecorder recorder;
    queue = {rowScan(5.0, 0, 8)};
    // Its range of 0.1 m is below the 0.2 m minimum, so the processed cloud has 7 points while the
    // raw one keeps all 8.
    queue[0]->points[0] = lidarPoint({0.0f, 0.1f, 0.0f}, 5.0);
    odometry::processLidar(trail, queue, cloud, 17, 5.0, target, parameters, scratch, debugCloud,
                           &recorder);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].frameIndex, 17);
    EXPECT_FALSE(recorder.calls[0].raw);
    EXPECT_EQ(recorder.calls[0].points, 7u);
    // There is one colour per point in both clouds because lidarIntensityAsGray is switched on
    // above.
    EXPECT_EQ(recorder.calls[0].colors, 7u);
    EXPECT_TRUE(recorder.calls[1].raw);
    EXPECT_EQ(recorder.calls[1].points, 8u);
    EXPECT_EQ(recorder.calls[1].colors, 8u);
    EXPECT_TRUE(queue.empty());
}

} // namespace
