// The binary map file: layout of an empty map, a full round trip, the
// version check, and a reader that refuses truncated and crafted files
// without large allocations.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map_files/map_binary.hpp"
#include "tests/slam/map/map_fixtures.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using slam::Map;
using Model = slam::Camera::Model;

// Checks the binary map format from two sides. The first group of tests writes maps with
// writeMapBinary, mostly the rich one from fullMap, and compares what readMapBinary restores,
// including the values that change or get lost on the way. The second group builds files byte by
// byte in CraftedFile, spoils one property at a time and expects false from the reader, on streams
// with and without a known size. The allocation counter is reset just before such a read and
// compared with the limit after it, so a false count must not turn into a huge buffer.
constexpr std::int32_t HUGE_COUNT = std::numeric_limits<std::int32_t>::max();
// No read of a small file may ask for more than this at once.
constexpr std::size_t ALLOCATION_LIMIT = 1 << 20;

util::SE3 pose(double x, double y, double yaw) {
    // The fixed height of 0.5 keeps the z translation from being zero, so losing it would show in
    // the comparisons.
    return util::SE3::fromTranslationRotation(
        Eigen::Vector3d(x, y, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

std::string written(const Map &map, bool withPointClouds = true) {
    std::ostringstream out;
    // A non-fatal check, since a fatal gtest assertion cannot be used in a function that returns a
    // value. The bytes written so far are returned even when the writer reports failure.
    EXPECT_TRUE(slam::writeMapBinary(map, out, withPointClouds));
    return out.str();
}

std::unique_ptr<Map> readBack(const std::string &bytes, bool skipVersionCheck = false) {
    // Starts from an empty map, so whatever the caller finds in the result came from the bytes.
    auto map = Map::create();
    std::istringstream in(bytes);
    EXPECT_TRUE(slam::readMapBinary(*map, in, skipVersionCheck));
    return map;
}

// A stream that cannot tell its size (like a pipe).
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(std::string bytes) : bytes(std::move(bytes)) {
        // The parameter hides the member and has been moved from, so this-> is needed to reach the
        // text. The three pointers are start, current position and end of the readable area. No
        // seek function is overridden, and the base class answers a seek with -1, so tellg on such
        // a stream fails.
        setg(this->bytes.data(), this->bytes.data(), this->bytes.data() + this->bytes.size());
    }

private:
    std::string bytes;
};

slam::DescriptorObservationKey descriptorKey(float x, float size, float logScale) {
    slam::DescriptorObservationKey key;
    key.direction = {x, 0.0f, 0.8f};
    key.size = size;
    key.logScale = logScale;
    return key;
}

// Cameras 3 (pinhole) and 1000005 (normalized); map points 10 (two
// descriptors), 11 (none) and 12 (one); key frames 1-2-3 linked, with
// observations, a loop closure, three kinds of cloud and constraints; a
// latest key frame 4 that the file does not hold.
std::unique_ptr<Map> fullMap() {
    auto map = Map::create();
    slam::Camera &pinhole = map->addCamera(3);
    pinhole.pose = pose(0.1, 0.0, 0.2);
    // Four different values, so a swapped or repeated parameter would be noticed after loading.
    const double intrinsics[4] = {400.0, 410.0, 320.5, 240.25};
    pinhole.model = Model::create(Model::KIND_PINHOLE, intrinsics, 4);
    map->addCamera(1000005).model = Model::create(Model::KIND_NORMALIZED, nullptr, 0);

    for (const int id : {10, 11, 12}) map->addMapPoint(id).position = Eigen::Vector3d(id, -1, 0.5);
    const std::uint8_t first[4] = {1, 2, 3, 4}, second[4] = {5, 6, 7, 8}, third[4] = {9, 9, 9, 9};
    // The size of 3.5 has no place in the file and comes back as 0, while direction and logScale
    // are kept. All descriptors of this map have 4 bytes, which is what descriptorSize() must
    // report after loading.
    map->addMapPointDescriptor(10, descriptorKey(0.6f, 3.5f, 1.25f), first, 4);
    map->addMapPointDescriptor(10, descriptorKey(0.0f, 2.0f, -1.0f), second, 4);
    map->addMapPointDescriptor(12, descriptorKey(0.1f, 0.0f, 0.5f), third, 4);

    test::addChain(*map, {1, 2, 3});
    for (const int id : {1, 2, 3}) {
        map->keyFrame(id, false).pose = pose(id, 2.0, 0.3 * id);
        map->keyFrame(id, false).vioPose = pose(id, 2.5, 0.1 * id);
    }
    test::addLink(*map, 1, 2, pose(1, 0, 0.1), 0.5f);
    test::addLink(*map, 2, 3, pose(0, 1, -0.2), 2.0f);

    slam::MapPointObservation &seen = map->addObservation(1, 10);
    seen.depth = 2.5f;
    seen.hasMeasuredDepth = true;
    // One camera id lies below 1 000 000 and one above. After loading, the first must read 1000003
    // and the second must be unchanged, in step with the ids of the cameras themselves.
    seen.measurements = {{3, 0.1f, 0.2f}, {1000005, 0.3f, 0.4f}};
    test::observe(*map, 2, 10);
    test::observe(*map, 2, 11);
    test::observe(*map, 3, 12);
    map->addObservation(3, 11); // no measurements: not written

    slam::LoopClosure &loop = map->addLoopClosure(3, 1);
    loop.relativePose = pose(-2, 0.5, 0.7);
    loop.weights.fill(3.0f);
    // Differs from 1.0 on purpose: the score is not stored, and the loaded closure has 1.0.
    loop.score = 0.3;

    // The centroid is left alone here. The loaded cloud must still have (0, 1, 2.5), the mean of
    // the two points, so it cannot depend on a value set by this function.
    auto colored = std::make_shared<util::PointCloud>();
    colored->points = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(-1, 0, 2)};
    colored->normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 0)};
    colored->colors.addRgb(255, 0, 0);
    colored->colors.addRgb(1, 2, 3);
    map->keyFrame(1, false).frameData = colored;
    auto grey = std::make_shared<util::PointCloud>();
    grey->points = {Eigen::Vector3f(4, 4, 4)};
    // A single grey value of 77 is stored as three colour bytes, so it is read back as (77, 77,
    // 77).
    grey->colors.addGray(77);
    map->keyFrame(2, false).frameData = grey;

    slam::AbsolutePoseSample sample;
    sample.time = 12.5;
    sample.position = Eigen::Vector3d(1, 2, 3);
    sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.25;
    // Set on one side of the diagonal only. The matrix is then not symmetric, and rows exchanged
    // with columns would fail the exact comparison. The orientation covariance below gets such an
    // entry too.
    sample.positionCovariance(0, 2) = 0.125;
    sample.hasOrientation = true;
    sample.orientation = Eigen::Vector4d(0, 0, 0.6, 0.8);
    sample.orientationCovariance(1, 0) = 4.0;
    // The sample is added between two marks, yet it must come first after loading: the file has
    // fixed places for constraints and does not keep the order in which they were added.
    map->addVioConstraint(2).setMark(slam::VioConstraint::KIND_IMU_PRIOR);
    map->addVioConstraint(2).setAbsolutePose(sample);
    map->addVioConstraint(2).setMark(slam::VioConstraint::KIND_POSE_PRIOR);
    map->addVioConstraint(3).setMark(slam::VioConstraint::KIND_VIO_PRIOR);

    // Points back to a stored key frame without being stored itself, so the writer has to leave it
    // out and the file still holds three key frames.
    map->createLatestKeyFrame(4)->previous = &map->keyFrame(3, false);
    return map;
}

TEST(MapFilesBinary, EmptyMapIsFortyEightBytesAndReadsBackEmpty) {
    const std::string bytes = written(*Map::create());
    // Must be fatal: the copy below takes its length from the bytes, and more than 48 would run
    // past the 12 words.
    ASSERT_EQ(bytes.size(), 48u);
    std::vector<std::int32_t> words(12);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    // The version length, then its six characters as one 32-bit word each, then five zeros:
    // descriptor length, descriptor count, map points, cameras and key frames. That makes 12 words
    // of 4 bytes, or 48.
    EXPECT_EQ(words, (std::vector<std::int32_t>{6, '1', '.', '5', '3', '.', '1', 0, 0, 0, 0, 0}));

    // The target is a full map, so the zeros below show that reading replaces the old content,
    // including the latest key frame, and does not add to it.
    auto map = fullMap();
    std::istringstream in(bytes);
    ASSERT_TRUE(slam::readMapBinary(*map, in, false));
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_EQ(map->cameraCount(), 0u);
    EXPECT_EQ(map->latestKeyFrame(), nullptr);
}

TEST(MapFilesBinary, RoundTripKeepsTheMap) {
    const auto original = fullMap();
    const auto loaded = readBack(written(*original));

    // Map points and their descriptors (the fourth key value is not stored).
    ASSERT_EQ(loaded->mapPointCount(), 3u);
    EXPECT_EQ(loaded->mapPoint(11).position, Eigen::Vector3d(11, -1, 0.5));
    EXPECT_FALSE(loaded->hasMapPointDescriptors(11));
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<slam::DescriptorObservationKey> keys;
    // The view gives only a pointer to the descriptor, so the 4 bytes are copied by a length known
    // from fullMap.
    for (const auto view : loaded->mapPointDescriptors(10)) {
        bytes.emplace_back(view.descriptor(), view.descriptor() + 4);
        keys.push_back(view.key);
    }
    EXPECT_EQ(bytes, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].direction, (std::array<float, 3>{0.6f, 0.0f, 0.8f}));
    EXPECT_EQ(keys[0].size, 0.0f);
    EXPECT_EQ(keys[0].logScale, 1.25f);
    EXPECT_EQ(loaded->descriptorSize(), 4u);

    // Cameras: ids below 1 000 000 are shifted.
    ASSERT_TRUE(loaded->hasCamera(1000003));
    ASSERT_TRUE(loaded->hasCamera(1000005));
    EXPECT_EQ(loaded->cameraCount(), 2u);
    const slam::Camera &camera = loaded->camera(1000003);
    // Poses go through the file as matrices and return with rounding errors, hence the tolerance.
    // Plain numbers such as the intrinsics are compared exactly.
    EXPECT_TRUE(camera.pose.isApprox(original->camera(3).pose, 1e-12));
    ASSERT_EQ(camera.model->kind(), Model::KIND_PINHOLE);
    EXPECT_EQ(std::vector<double>(camera.model->parameters(), camera.model->parameters() + 4),
              (std::vector<double>{400.0, 410.0, 320.5, 240.25}));

    // Key frames, poses, chain and links; the latest key frame is not stored.
    ASSERT_EQ(loaded->keyFrameCount(), 3u);
    EXPECT_EQ(loaded->latestKeyFrame(), nullptr);
    for (const int id : {1, 2, 3}) {
        const slam::KeyFrame &keyFrame = loaded->keyFrame(id, false);
        EXPECT_EQ(keyFrame.time, id);
        EXPECT_TRUE(keyFrame.pose.isApprox(original->keyFrame(id, false).pose, 1e-12));
        EXPECT_TRUE(keyFrame.vioPose.isApprox(original->keyFrame(id, false).vioPose, 1e-12));
    }
    EXPECT_EQ(loaded->keyFrame(1, false).previous, nullptr);
    // Compares addresses: the predecessor must be the key frame object of the loaded map and not a
    // copy or one from the original.
    EXPECT_EQ(loaded->keyFrame(3, false).previous, &loaded->keyFrame(2, false));
    const slam::KeyFrameLink &link = loaded->link(2, 3);
    EXPECT_EQ(link.kind, slam::KeyFrameLink::KIND_RELATIVE_POSE);
    EXPECT_TRUE(link.relativePose.isApprox(pose(0, 1, -0.2), 1e-12));
    // The last of the 18 weights, so a list cut short or shifted by one would be caught here.
    EXPECT_EQ(link.weights[17], 2.0f);

    // Observations, with camera indexes shifted like the cameras; the one
    // without measurements is left out.
    const slam::MapPointObservation &seen = loaded->observation(1, 10);
    EXPECT_EQ(seen.depth, 2.5f);
    EXPECT_TRUE(seen.hasMeasuredDepth);
    ASSERT_EQ(seen.measurements.size(), 2u);
    EXPECT_EQ(seen.measurements[0].cameraIndex, 1000003);
    EXPECT_EQ(seen.measurements[1].cameraIndex, 1000005);
    EXPECT_EQ(seen.measurements[1].y, 0.4f);
    // Key frame 2 saw both points. Key frame 3 keeps only 12, because its observation of 11 had no
    // measurements.
    EXPECT_EQ(loaded->keyFrameMapPointIds(2), (std::vector<int>{10, 11}));
    EXPECT_EQ(loaded->keyFrameMapPointIds(3), (std::vector<int>{12}));

    // Loop closures lose their score.
    const slam::LoopClosure &loop = loaded->loopClosure(3, 1);
    EXPECT_EQ(loop.keyFrameId, 3);
    EXPECT_EQ(loop.otherKeyFrameId, 1);
    EXPECT_EQ(loop.score, 1.0);
    EXPECT_TRUE(loop.relativePose.isApprox(pose(-2, 0.5, 0.7), 1e-12));
    EXPECT_EQ(loop.weights[5], 3.0f);

    // Clouds: colours and normals; grey becomes RGB; none stays none.
    const auto &colored = loaded->keyFrame(1, false).frameData;
    ASSERT_TRUE(colored);
    EXPECT_EQ(colored->points[1], Eigen::Vector3f(-1, 0, 2));
    EXPECT_EQ(colored->normals[1], Eigen::Vector3f(0, 1, 0));
    EXPECT_EQ(colored->colors.getRgb(0), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(colored->centroid, Eigen::Vector3f(0, 1, 2.5));
    const auto &grey = loaded->keyFrame(2, false).frameData;
    ASSERT_TRUE(grey);
    EXPECT_TRUE(grey->normals.empty());
    EXPECT_EQ(grey->colors.getRgb(0), (std::array<std::uint8_t, 3>{77, 77, 77}));
    EXPECT_EQ(loaded->keyFrame(3, false).frameData, nullptr);

    // Constraints: the sample first, then the marks in the order 3, 2, 4.
    std::vector<std::int32_t> kinds;
    for (const auto &constraint : loaded->vioConstraints(2)) kinds.push_back(constraint.kind);
    EXPECT_EQ(kinds, (std::vector<std::int32_t>{1, 3, 2}));
    const slam::AbsolutePoseSample &sample = loaded->vioConstraints(2).begin()->sample;
    const slam::AbsolutePoseSample &expected =
        original->findVioConstraint(2, slam::VioConstraint::KIND_ABSOLUTE_POSE)->sample;
    EXPECT_EQ(sample.time, expected.time);
    EXPECT_EQ(sample.position, expected.position);
    EXPECT_EQ(sample.positionCovariance, expected.positionCovariance);
    EXPECT_TRUE(sample.hasOrientation);
    EXPECT_EQ(sample.orientation, expected.orientation);
    EXPECT_EQ(sample.orientationCovariance, expected.orientationCovariance);
    EXPECT_EQ(loaded->vioConstraints(3).begin()->kind, slam::VioConstraint::KIND_VIO_PRIOR);
}

TEST(MapFilesBinary, LoadedCameraIdsSurviveFurtherLoads) {
    // Poses only survive up to rounding, so compare what the shift touches.
    const auto once = readBack(written(*fullMap()));
    // The first load turned 3 into 1000003. Writing and loading again must not add another
    // million, or ids would drift with each save and observations could lose their cameras.
    const auto twice = readBack(written(*once));
    std::vector<int> cameraIds;
    for (const auto &[id, camera] : twice->cameras()) cameraIds.push_back(id);
    EXPECT_EQ(cameraIds, (std::vector<int>{1000003, 1000005}));
    EXPECT_EQ(twice->observation(1, 10).measurements[0].cameraIndex, 1000003);
    EXPECT_TRUE(twice->keyFrame(3, false).pose.isApprox(once->keyFrame(3, false).pose, 1e-12));
}

TEST(MapFilesBinary, WithoutPointCloudsEveryCloudIsEmpty) {
    const auto map = fullMap();
    const std::string withClouds = written(*map);
    const std::string without = written(*map, false);
    // Two points with normals and colours, one point with colours.
    EXPECT_EQ(withClouds.size() - without.size(), 2 * (12 + 12 + 3) + (12 + 3));
    const auto loaded = readBack(without);
    for (const int id : {1, 2, 3}) EXPECT_EQ(loaded->keyFrame(id, false).frameData, nullptr);
}

TEST(MapFilesBinary, LargeCameraIdsWarn) {
    auto map = Map::create();
    // 500000 is below the 1 000 000 at which shifting stops, so this id would change on load, but
    // it is large enough to draw the warning.
    map->addCamera(500000).model = Model::create(Model::KIND_NORMALIZED, nullptr, 0);
    // Capturing has to start before the write and lasts until the text is fetched. The comparison
    // is exact, so the warning must appear once and with nothing else.
    testing::internal::CaptureStderr();
    written(*map);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Large camera ID detected. This is likely break in map load\n");
    map->addCamera(7); // no model
    std::ostringstream out;
    // A camera without a model cannot be written. That is reported by an exception, unlike a
    // failed stream, which gives false.
    EXPECT_THROW(slam::writeMapBinary(*map, out, true), std::runtime_error);
}

TEST(MapFilesBinary, WriterReportsAFailedStream) {
    std::ostringstream out;
    // With badbit set, each insertion does nothing and throws nothing by default, so only the
    // writer's own look at the stream state can reveal the loss.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(slam::writeMapBinary(*fullMap(), out, true));
}

TEST(MapFilesBinary, LoadMapMessages) {
    test::TemporaryDirectory directory;
    const std::string missing = (directory.path() / "missing.bin").string();
    auto map = Map::create();
    // A file that cannot be opened and one that cannot be parsed give different messages, and both
    // name the path.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { slam::loadMap(*map, missing, false); }),
              "Tervalo error: failed to open " + missing + " for reading");

    const std::string bytes = written(*fullMap());
    const std::string path = (directory.path() / "map.bin").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before loadMap opens it.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { slam::loadMap(*map, path, false); }),
              "Tervalo error: failed to read map from " + path);

    // Opening for output empties the file first, so the half map is replaced. The same map object
    // is used again, which also shows that a failed load does not prevent a later one.
    std::ofstream(path, std::ios::binary) << bytes;
    slam::loadMap(*map, path, false);
    EXPECT_EQ(map->keyFrameCount(), 3u);
}

TEST(MapFilesBinary, EveryTruncationFailsCleanly) {
    const std::string bytes = written(*fullMap());
    // Tries each proper prefix, from no bytes up to all but the last. The full length is left out
    // because it is valid. Even the final byte counts, so the reader may not accept a file that
    // ends just before its last mark.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        auto map = Map::create();
        std::istringstream in(bytes.substr(0, length));
        EXPECT_FALSE(slam::readMapBinary(*map, in, false)) << length;
    }
}

// A small valid file whose fields can be set one by one: one descriptor, map
// point 7 (one descriptor observation), one pinhole camera, key frame 1 and
// key frame 2 (previous 1, linked, observing 7, one loop closure, a
// one-point cloud with normal and colour, a sample and one mark). Lists are
// written with at most one entry (two for the duplicate cases), so a count
// larger than that lies about the bytes that follow.
struct CraftedFile {
    std::string version = "1.53.1";
    std::int32_t descriptorLength = 2;
    std::int32_t descriptorCount = 1;
    // Writes a second record with the same id, but only together with a count of 2, since the
    // count still limits how many are written.
    bool duplicateDescriptor = false;
    std::int32_t mapPointCount = 1;
    bool duplicateMapPoint = false;
    std::int32_t descriptorObservations = 1;
    // Refers to the descriptor by its id, which is 1 in the list above. Both 0 and an id not in
    // the list must be refused.
    std::int32_t observedDescriptor = 1;
    std::int32_t cameraCount = 1;
    std::int32_t cameraKind = 1;
    std::int32_t parameterCount = 4;
    std::int32_t keyFrameCount = 2;
    std::int32_t firstKeyFrameId = 1;
    // Key frame 1 has no predecessor, so 1 here announces a link with nothing to link to.
    std::int32_t firstLinkFlag = 0;
    std::int32_t secondKeyFrameId = 2;
    // Must name a key frame that came earlier in the file, so neither 5 nor the key frame's own id
    // 2 is accepted.
    std::int32_t previousId = 1;
    std::int32_t observationCount = 1;
    std::int32_t observedMapPoint = 7;
    std::int32_t measurementCount = 1;
    std::int32_t loopClosureCount = 1;
    std::int32_t pointCount = 1;
    // Normals and colours need one entry per point, so 2 with a single point is malformed.
    std::int32_t normalCount = 1;
    std::int32_t colorCount = 1;

    // Writes the fields in file order: version, descriptors, map points, cameras, key frames.
    // Counts go out exactly as set, while the entries behind them are limited by upTo. With the
    // default values the result is 1547 bytes, so a larger length or count soon runs out of data.
    std::string bytes() const {
        std::string out;
        // Copies the bytes as they lie in memory, so the file has the byte order of the machine
        // running the test.
        const auto i32 = [&](std::int32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
        const auto f32 = [&](float v) { out.append(reinterpret_cast<const char *>(&v), 4); };
        const auto f64 = [&](double v) { out.append(reinterpret_cast<const char *>(&v), 8); };
        const auto byte = [&](std::uint8_t v) { out.push_back(static_cast<char>(v)); };
        const auto identity = [&] {
            // Every fifth of the 16 values lies on the diagonal of a 4 by 4 matrix: indexes 0, 5,
            // 10 and 15.
            for (int i = 0; i < 16; ++i) f64(i % 5 == 0 ? 1.0 : 0.0);
        };
        const auto weights = [&] {
            for (int i = 0; i < 18; ++i) f32(1.0f);
        };
        // Gives the number of entries really written: -1 becomes 0, and HUGE_COUNT with most = 1
        // becomes 1. Without the limit, a huge count would make this function build a file of
        // gigabytes.
        const auto upTo = [](std::int32_t count, std::int32_t most) {
            return count < 0 ? 0 : std::min(count, most);
        };

        i32(static_cast<std::int32_t>(version.size()));
        // Each character takes a whole 32-bit word, so the version with its length needs 4 + 6 * 4
        // = 28 bytes.
        for (const char c : version) i32(c);

        i32(descriptorLength);
        i32(descriptorCount);
        const std::int32_t descriptors = upTo(descriptorCount, duplicateDescriptor ? 2 : 1);
        for (std::int32_t i = 0; i < descriptors; ++i) {
            // The id is the same for both entries, which is what makes the second one a duplicate.
            // A length of 5000 is still followed by just 2 bytes.
            i32(1);
            for (std::int32_t b = 0; b < upTo(descriptorLength, 2); ++b) byte(0xab);
        }

        i32(mapPointCount);
        for (std::int32_t i = 0; i < upTo(mapPointCount, duplicateMapPoint ? 2 : 1); ++i) {
            i32(7);
            f64(1.0), f64(2.0), f64(3.0);
            i32(descriptorObservations);
            for (std::int32_t j = 0; j < upTo(descriptorObservations, 1); ++j) {
                i32(observedDescriptor);
                f32(0.0f), f32(0.6f), f32(0.8f), f32(-1.0f);
            }
        }

        i32(cameraCount);
        for (std::int32_t i = 0; i < upTo(cameraCount, 1); ++i) {
            // Id 0 is shifted like other small ids, so the loaded map has camera 1000000.
            i32(0);
            identity();
            i32(cameraKind);
            i32(parameterCount);
            for (std::int32_t j = 0; j < upTo(parameterCount, 4); ++j) f64(100.0 + j);
        }

        i32(keyFrameCount);
        // Key frame 1: nothing attached.
        i32(firstKeyFrameId);
        f64(0.5);
        identity();
        identity();
        // A previous id of 0 means no predecessor, which is why 0 cannot be the id of a key frame.
        i32(0);
        i32(firstLinkFlag);
        // A link carries a pose and weights. They are written when the flag is set, so the file is
        // refused for the missing predecessor and not for missing bytes.
        if (firstLinkFlag == 1) identity(), weights();
        // The cloud takes three of the five zeros: points, normals and colours.
        for (int i = 0; i < 5; ++i) i32(0); // observations, loop closures, cloud
        // One byte tells whether a sample follows, and the other three are the marks.
        for (int i = 0; i < 4; ++i) byte(0);
        // A count of 0, 1 or below still leaves key frame 1 in the file, so a negative count is
        // not followed by an empty rest.
        if (keyFrameCount < 2) return out;
        // Key frame 2.
        i32(secondKeyFrameId);
        f64(1.5);
        identity();
        identity();
        i32(previousId);
        // The link flag is fixed at 1 here, so the pose and weights below belong to the link from
        // the previous key frame.
        i32(1);
        identity();
        weights();
        i32(observationCount);
        for (std::int32_t i = 0; i < upTo(observationCount, 1); ++i) {
            f32(2.0f);
            // Marks the depth of 2.0 as measured. The flag is a single byte, unlike the link flag,
            // which takes four.
            byte(1);
            i32(observedMapPoint);
            i32(measurementCount);
            for (std::int32_t j = 0; j < upTo(measurementCount, 1); ++j)
                i32(0), f32(0.5f), f32(0.25f);
        }
        i32(loopClosureCount);
        for (std::int32_t i = 0; i < upTo(loopClosureCount, 1); ++i) {
            // The two key-frame ids, this one first, then pose and weights. There is no score in
            // the file.
            i32(2), i32(1);
            identity();
            weights();
        }
        i32(pointCount);
        for (std::int32_t i = 0; i < upTo(pointCount, 1); ++i) f32(1.0f), f32(2.0f), f32(3.0f);
        i32(normalCount);
        for (std::int32_t i = 0; i < upTo(normalCount, 1); ++i) f32(0.0f), f32(0.0f), f32(1.0f);
        i32(colorCount);
        for (std::int32_t i = 0; i < upTo(colorCount, 1); ++i) byte(10), byte(20), byte(30);
        byte(1);
        // The size of a sample: time 8, position 24, its covariance 72, orientation flag 1,
        // orientation 32 and its covariance 72 add up to 209 bytes. All zeros mean a sample
        // without orientation.
        for (int i = 0; i < 209; ++i) byte(0);
        // Only the second of the three marks is set. With the sample, key frame 2 gets two
        // constraints.
        byte(0), byte(1), byte(0);
        return out;
    }
};

// Reads through a seekable and an unseekable stream; neither may throw or
// make a large allocation.
bool readsBoth(const std::string &bytes, bool &unseekableResult) {
    auto map = Map::create();
    // Reset once before both reads, so the limit covers the larger of the two. The copies of the
    // input made by the streams count as well, but they are small.
    test::resetLargestAllocation();
    std::istringstream seekable(bytes);
    const bool result = slam::readMapBinary(*map, seekable, false);
    // Here the reader cannot learn how many bytes remain, so it has to stay within the limit
    // without comparing a count to the file size.
    UnseekableBuffer buffer(bytes);
    std::istream unseekable(&buffer);
    // Reads into the map that the first read has filled, or left half filled after a refusal, and
    // the outcome must not depend on that.
    unseekableResult = slam::readMapBinary(*map, unseekable, false);
    EXPECT_LT(test::largestAllocation(), ALLOCATION_LIMIT);
    return result;
}

TEST(MapFilesCrafted, ValidCraftedFileLoads) {
    // Starts as the opposite of the expected value, so the check cannot pass unless readsBoth sets
    // it. The malformed cases start with true for the same reason.
    bool unseekable = false;
    EXPECT_TRUE(readsBoth(CraftedFile().bytes(), unseekable));
    EXPECT_TRUE(unseekable);

    const auto map = readBack(CraftedFile().bytes());
    ASSERT_EQ(map->keyFrameCount(), 2u);
    EXPECT_EQ(map->keyFrame(2, false).previous, &map->keyFrame(1, false));
    EXPECT_TRUE(map->hasLink(1, 2));
    EXPECT_EQ(map->keyFrameMapPointIds(2), (std::vector<int>{7}));
    EXPECT_TRUE(map->hasCamera(1000000));
    EXPECT_EQ(map->keyFrame(2, false).frameData->colors.getRgb(0),
              (std::array<std::uint8_t, 3>{10, 20, 30}));
    EXPECT_TRUE(map->hasLoopClosure(2, 1));
    EXPECT_EQ(map->vioConstraints(2).size(), 2u);

    // An observation of map point 0 is read and dropped.
    CraftedFile dropped;
    // Id 0 is not an error here, unlike the missing point 8. The whole observation must still be
    // consumed, or the loop closure and cloud behind it would be read from the wrong place.
    dropped.observedMapPoint = 0;
    EXPECT_TRUE(readBack(dropped.bytes())->keyFrameMapPointIds(2).empty());
}

TEST(MapFilesCrafted, MalformedFilesAreRefused) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*apply)(CraftedFile &);
    };
    // Each case spoils one property of a file that is otherwise valid, so a refusal can be put
    // down to that property. Duplicates need two fields, the count and the flag.
    const Case cases[] = {
        {"negative descriptor length", [](CraftedFile &f) { f.descriptorLength = -1; }},
        {"huge descriptor length", [](CraftedFile &f) { f.descriptorLength = HUGE_COUNT; }},
        {"overlong descriptor", [](CraftedFile &f) { f.descriptorLength = 5000; }},
        {"huge descriptor count", [](CraftedFile &f) { f.descriptorCount = HUGE_COUNT; }},
        {"negative descriptor count", [](CraftedFile &f) { f.descriptorCount = -1; }},
        {"duplicate descriptor",
         [](CraftedFile &f) { f.descriptorCount = 2, f.duplicateDescriptor = true; }},
        {"huge map-point count", [](CraftedFile &f) { f.mapPointCount = HUGE_COUNT; }},
        {"negative map-point count", [](CraftedFile &f) { f.mapPointCount = -3; }},
        {"duplicate map point",
         [](CraftedFile &f) { f.mapPointCount = 2, f.duplicateMapPoint = true; }},
        {"huge descriptor observations",
         [](CraftedFile &f) { f.descriptorObservations = HUGE_COUNT; }},
        {"negative descriptor observations", [](CraftedFile &f) { f.descriptorObservations = -1; }},
        {"descriptor 0", [](CraftedFile &f) { f.observedDescriptor = 0; }},
        {"unknown descriptor", [](CraftedFile &f) { f.observedDescriptor = 9; }},
        {"huge camera count", [](CraftedFile &f) { f.cameraCount = HUGE_COUNT; }},
        {"negative camera count", [](CraftedFile &f) { f.cameraCount = -1; }},
        {"unknown camera model", [](CraftedFile &f) { f.cameraKind = 7; }},
        {"too many parameters", [](CraftedFile &f) { f.parameterCount = 100; }},
        {"negative parameter count", [](CraftedFile &f) { f.parameterCount = -1; }},
        {"parameters not fitting the model", [](CraftedFile &f) { f.parameterCount = 3; }},
        {"huge key-frame count", [](CraftedFile &f) { f.keyFrameCount = HUGE_COUNT; }},
        {"negative key-frame count", [](CraftedFile &f) { f.keyFrameCount = -1; }},
        {"key frame 0", [](CraftedFile &f) { f.firstKeyFrameId = 0; }},
        {"duplicate key frame", [](CraftedFile &f) { f.secondKeyFrameId = 1; }},
        {"link without previous", [](CraftedFile &f) { f.firstLinkFlag = 1; }},
        {"previous not read before", [](CraftedFile &f) { f.previousId = 5; }},
        {"previous is itself", [](CraftedFile &f) { f.previousId = 2; }},
        {"huge observation count", [](CraftedFile &f) { f.observationCount = HUGE_COUNT; }},
        {"negative observation count", [](CraftedFile &f) { f.observationCount = -1; }},
        {"observed map point missing", [](CraftedFile &f) { f.observedMapPoint = 8; }},
        {"no measurements", [](CraftedFile &f) { f.measurementCount = 0; }},
        {"huge measurement count", [](CraftedFile &f) { f.measurementCount = HUGE_COUNT; }},
        {"huge loop-closure count", [](CraftedFile &f) { f.loopClosureCount = HUGE_COUNT; }},
        {"negative loop-closure count", [](CraftedFile &f) { f.loopClosureCount = -1; }},
        {"huge point count", [](CraftedFile &f) { f.pointCount = HUGE_COUNT; }},
        {"negative point count", [](CraftedFile &f) { f.pointCount = -1; }},
        {"normals not matching points", [](CraftedFile &f) { f.normalCount = 2; }},
        {"huge normal count", [](CraftedFile &f) { f.normalCount = HUGE_COUNT; }},
        {"negative normal count", [](CraftedFile &f) { f.normalCount = -1; }},
        {"colours not matching points", [](CraftedFile &f) { f.colorCount = 2; }},
        {"huge colour count", [](CraftedFile &f) { f.colorCount = HUGE_COUNT; }},
    };
    for (const Case &c : cases) {
        CraftedFile file;
        c.apply(file);
        bool unseekable = true;
        // The case name is printed on failure, since the loop goes on and several cases can fail
        // in one run.
        EXPECT_FALSE(readsBoth(file.bytes(), unseekable)) << c.name;
        EXPECT_FALSE(unseekable) << c.name;
    }
}

TEST(MapFilesCrafted, VersionMismatch) {
    CraftedFile file;
    // As long as the valid version, so only the text differs and the rest of the file stays where
    // it was.
    file.version = "1.52.0";
    auto map = Map::create();
    std::istringstream in(file.bytes());
    EXPECT_EQ(
        test::exceptionText<std::runtime_error>([&] { slam::readMapBinary(*map, in, false); }),
        "Tervalo error: Binary map version (1.52.0) must be the same as the SDK version "
        "(1.53.1)");
    // With the check skipped, the same bytes load completely: the version decides on acceptance
    // only and does not change how the rest is read.
    EXPECT_EQ(readBack(file.bytes(), true)->keyFrameCount(), 2u);

    // A lying version length is a malformed file, not a version.
    std::string bytes = file.bytes();
    const std::int32_t huge = HUGE_COUNT;
    // Overwrites the first four bytes, which hold the length of the version text.
    std::memcpy(bytes.data(), &huge, 4);
    std::istringstream lying(bytes);
    test::resetLargestAllocation();
    // Expects false and no exception, even though version checking is off: skipping the comparison
    // does not skip the test of the length.
    EXPECT_FALSE(slam::readMapBinary(*map, lying, true));
    EXPECT_LT(test::largestAllocation(), ALLOCATION_LIMIT);
}

} // namespace
