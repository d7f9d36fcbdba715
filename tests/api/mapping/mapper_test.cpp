/*
 * Tests the mapper that turns SLAM key frames into public map outputs. A hand-built SLAM map and
 * its frame sets feed the mapper, which is then updated, triggered and judged by the snapshot it
 * emits. Snapshots arrive inline through an internal consumer, which collects them in a vector, or
 * through an output processor with delivery threads. Order matters: a key frame enters the SLAM
 * map before the mapper receives it, and updateFromMap runs before triggerCallback. Several tests
 * hold an older snapshot next to a newer one, because later changes must not reach what was
 * already delivered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "api/mapping/mapper_factory.hpp"
#include "api/output_processor.hpp"
#include "reconstruction/mesh.hpp"
#include "tests/api/mapping/mapping_fixture.hpp"
#include "tests/support/exception_text.hpp"
#include "util/bitmap.hpp"

namespace {

using tervalo::mapping::MapperOutput;
using Output = std::shared_ptr<MapperOutput>;

// A turn of 0.3 rad about Y, so rotated axes mix x and z (cos 0.3 is about 0.955, sin 0.3 about
// 0.296) and a pose with a missing or inverted rotation gives different numbers.
const Eigen::Quaterniond TURN(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()));

class Mapper : public ::testing::Test {
protected:
    // Outputs reach `outputs` through the internal consumer only.
    void makeMapper(int cameras, api::OutputProcessor *processor = nullptr, bool consumer = true) {
        // Each call starts from a fresh, empty SLAM map, so a test may call makeMapper again and
        // reuse key frame ids. `outputs` is not cleared here; tests that call twice either clear
        // it or look at the last element.
        fixture = std::make_unique<test::MappingFixture>(cameras);
        first = fixture->frameSet(cameras);
        slam::MapperFeed::Consumer collect;
        if (consumer) collect = [this](Output output) { outputs.push_back(output); };
        mapper = api::mapperFactory()(processor, collect, *first);
    }

    // Does both halves of an insertion: the key frame goes into the SLAM map first, then to the
    // mapper with newly made images. The time follows from the id, so key frame 2 is stamped 1.0.
    // Tests that need observations or motion on the key frame do the two halves by hand, to fit
    // those in between.
    void add(int id, const util::SE3 &pose, int cameras = 1) {
        fixture->addKeyFrame(id, pose, 0.5 * id);
        mapper->addKeyFrame(*fixture->map, fixture->map->keyFrame(id, false), fixture->frameSet(cameras));
    }

    // Returns the newest collected output, which relies on the consumer running inside
    // triggerCallback. With `consumer` false nothing is collected and back() would read an empty
    // vector, so such tests call updateFromMap and triggerCallback themselves.
    Output trigger(bool final = false) {
        mapper->updateFromMap(*fixture->map);
        mapper->triggerCallback(final);
        return outputs.back();
    }

    // Declared before the mapper, and so destroyed after it: members go in reverse order, which
    // keeps the SLAM map and the frame sets alive until the mapper is gone.
    std::unique_ptr<test::MappingFixture> fixture;
    std::shared_ptr<tracker::FrameSet> first;
    std::unique_ptr<slam::MapperFeed> mapper;
    std::vector<Output> outputs;
};

// Keeps the container's own iteration order and does not sort, so comparing the result with a list
// also checks the order of the key frames.
std::vector<std::int64_t> keysOf(const tervalo::mapping::Map &map) {
    std::vector<std::int64_t> keys;
    for (const auto &entry : map.keyFrames) keys.push_back(entry.first);
    return keys;
}

// A trigger with no key frames still yields an output with a valid, empty map; a consumer need not
// test the map pointer in this case.
TEST_F(Mapper, EmptyTriggerAndNoConsumer) {
    makeMapper(1);
    const Output output = trigger();
    EXPECT_TRUE(output->map->keyFrames.empty());
    EXPECT_TRUE(output->map->mapPoints.empty());
    EXPECT_TRUE(output->updatedKeyFrames.empty());
    EXPECT_TRUE(output->updatedMapPoints.empty());
    EXPECT_FALSE(output->mesh);
    EXPECT_FALSE(output->finalMap);

    // Without consumer and callback there is no mapper.
    test::MappingFixture other(1);
    EXPECT_FALSE(api::mapperFactory()(nullptr, {}, *other.frameSet(1)));
}

TEST_F(Mapper, KeyFramesPosesFeaturesAndChangesInOrder) {
    makeMapper(1);
    // Key frame 10 has no rotation, so the pixel positions expected below follow from plain
    // subtraction of its position. The other two are turned.
    const util::SE3 p10 = test::pose({1, 0, 0}, Eigen::Quaterniond::Identity());
    for (int id : {10, 11, 12}) {
        fixture->addKeyFrame(id, id == 10 ? p10 : test::pose({1.0 * id, 0, 0}, TURN), 0.5 * id);
    }
    // Point 5 is observed before point 3 on purpose: the features of a frame keep the order of
    // observation, while the list of updated map points is expected in ascending order.
    fixture->observe(10, 5, {1.2, 0.1, 4.0}, {0});
    fixture->observe(10, 3, {0.5, -0.2, 3.0}, {0});
    fixture->observe(11, 3, {0.5, -0.2, 3.0}, {0});
    for (int id : {10, 11, 12}) {
        mapper->addKeyFrame(*fixture->map, fixture->map->keyFrame(id, false), fixture->frameSet(1));
    }
    const Output output = trigger();
    // Changed key frames are listed newest first, whereas the map itself iterates in ascending
    // order.
    EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{12, 11, 10}));
    EXPECT_EQ(output->updatedMapPoints, (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(keysOf(*output->map), (std::vector<std::int64_t>{10, 11, 12}));
    ASSERT_EQ(output->map->mapPoints.size(), 2u);
    EXPECT_DOUBLE_EQ(output->map->mapPoints.at(5).x, 1.2);

    const auto &frameSet = *output->map->keyFrames.at(10)->frameSet;
    ASSERT_TRUE(frameSet.primaryFrame && frameSet.rgbFrame);
    EXPECT_FALSE(frameSet.secondaryFrame);
    EXPECT_FALSE(frameSet.depthFrame);
    const tervalo::mapping::Frame &primary = *frameSet.primaryFrame;
    // The time 5.0 is 0.5 * 10, taken from the key frame. The expected pose goes through a matrix
    // and back so that its rotation is built by the same conversion from a matrix.
    EXPECT_TRUE(primary.cameraPose.pose.isApprox(
        tervalo::Pose::fromMatrix(5.0, tervalo::Pose{5.0, {1, 0, 0}, {}}.asMatrix())));
    // A frame without depth reports a depth scale of -1.
    EXPECT_EQ(primary.depthScale, -1.0);
    ASSERT_EQ(primary.sparseFeatures.size(), 2u);
    // Map point 5 at (0.2, 0.1, 4) from the camera: pixel f x / z + c.
    EXPECT_EQ(primary.sparseFeatures[0].id, 5);
    // With x = 0.2 and z = 4 this is 200 * 0.05 + 159.5 = 169.5, and y gives 200 * 0.025 + 119.5 =
    // 124.5. The tolerance is wide because the fixture stores the normalised coordinates as
    // floats.
    EXPECT_NEAR(primary.sparseFeatures[0].pixelCoordinates.x, 200 * 0.2 / 4 + 159.5, 1e-3);
    EXPECT_NEAR(primary.sparseFeatures[0].pixelCoordinates.y, 200 * 0.1 / 4 + 119.5, 1e-3);
    EXPECT_EQ(frameSet.rgbFrame->sparseFeatures.size(), 2u);
    EXPECT_TRUE(frameSet.rgbFrame->cameraPose.pose.isApprox(primary.cameraPose.pose));
    EXPECT_TRUE(primary.image);

    // Key frame 11 moves, 10 leaves the map, 12 stays: only 11 and 10 are listed.
    fixture->map->keyFrame(11, false).pose = test::pose({0, 2, 0}, TURN);
    fixture->map->removeKeyFrame(10, false);
    const Output second = trigger();
    // A removed key frame is listed as updated too. A reader tells removal from change by looking
    // the id up in the map, where 10 is now absent.
    EXPECT_EQ(second->updatedKeyFrames, (std::vector<std::int64_t>{11, 10}));
    EXPECT_EQ(keysOf(*second->map), (std::vector<std::int64_t>{11, 12}));
    // Map point 5 was seen by key frame 10 only; 3 is re-listed by the refresh of 11.
    EXPECT_EQ(second->updatedMapPoints, (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(second->map->mapPoints.count(5), 0u);
    const auto &moved = second->map->keyFrames.at(11)->frameSet->primaryFrame->cameraPose.pose;
    EXPECT_DOUBLE_EQ(moved.position.y, 2.0);
    // The snapshot already delivered is untouched.
    EXPECT_EQ(output->map->keyFrames.at(11)->frameSet->primaryFrame->cameraPose.pose.position.y, 0.0);

    // Nothing changed: empty change lists, same content.
    const Output third = trigger();
    EXPECT_TRUE(third->updatedKeyFrames.empty());
    EXPECT_TRUE(third->updatedMapPoints.empty());
    EXPECT_EQ(keysOf(*third->map), (std::vector<std::int64_t>{11, 12}));
}

// Once an output has completed, the mapper drops the images of its key frames from later maps. The
// frames inside the delivered output must stay as they were, so the release cannot clear the image
// on a shared frame object. Key frame 2 still has its image because the second output is the first
// to contain it.
TEST_F(Mapper, ImagesReleasedAfterTheFirstOutput) {
    makeMapper(1);
    add(1, test::pose({0, 0, 0}, TURN));
    const Output firstOutput = trigger();
    add(2, test::pose({1, 0, 0}, TURN));
    const Output secondOutput = trigger();
    // The first output's frames keep their images; later ones lack key frame 1's.
    EXPECT_TRUE(firstOutput->map->keyFrames.at(1)->frameSet->primaryFrame->image);
    EXPECT_TRUE(firstOutput->map->keyFrames.at(1)->frameSet->rgbFrame->image);
    EXPECT_FALSE(secondOutput->map->keyFrames.at(1)->frameSet->primaryFrame->image);
    EXPECT_FALSE(secondOutput->map->keyFrames.at(1)->frameSet->rgbFrame->image);
    EXPECT_TRUE(secondOutput->map->keyFrames.at(2)->frameSet->primaryFrame->image);
}

TEST_F(Mapper, KeyFramesNeverAddedAreSkipped) {
    makeMapper(1);
    // Calling the fixture directly puts the key frame into the SLAM map without telling the
    // mapper. Ids 1 and 2 lie before the added key frame and 4 after it, so skipping is checked on
    // both sides.
    fixture->addKeyFrame(1, test::pose({0, 0, 0}, TURN), 0.1);
    fixture->addKeyFrame(2, test::pose({0, 0, 0}, TURN), 0.2);
    add(3, test::pose({1, 0, 0}, TURN));
    fixture->addKeyFrame(4, test::pose({0, 0, 0}, TURN), 0.4);
    const Output output = trigger();
    EXPECT_EQ(keysOf(*output->map), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{3}));
}

TEST_F(Mapper, StereoSecondaryFramePoseAndVelocity) {
    makeMapper(2);
    const util::SE3 p = test::pose({1, 2, 3}, TURN);
    fixture->addKeyFrame(7, p, 3.5);
    slam::KeyFrameMotion &motion = fixture->map->createKeyFrameMotion(7);
    motion.angularVelocity = {0, 0, 1};
    motion.linearVelocity = {1, 0, 0};
    // Point 1 is seen by both cameras and point 2 by camera 1 alone, which gives one primary and
    // two secondary features below.
    fixture->observe(7, 1, {1.3, 2.2, 7.0}, {0, 1});
    fixture->observe(7, 2, {0.8, 2.0, 6.0}, {1});
    mapper->addKeyFrame(*fixture->map, fixture->map->keyFrame(7, false), fixture->frameSet(2));
    const Output output = trigger();

    const auto &frameSet = *output->map->keyFrames.at(7)->frameSet;
    ASSERT_TRUE(frameSet.secondaryFrame);
    // Camera 1 sits 0.1 along the body's x axis. Turned by 0.3 rad that offset becomes about
    // (0.0955, 0, -0.0296), so the expected position is near (1.0955, 2, 2.9704).
    const util::SE3 expected = p * util::SE3::fromMatrix(test::translation(0.1, 0, 0));
    const tervalo::Pose &secondary = frameSet.secondaryFrame->cameraPose.pose;
    EXPECT_NEAR(secondary.position.x, expected.translation().x(), 1e-12);
    EXPECT_NEAR(secondary.position.z, expected.translation().z(), 1e-12);
    EXPECT_EQ(secondary.time, 3.5);
    const Eigen::Matrix3d r = p.rotationMatrix();
    // Velocity of a point fixed to a moving body: the linear velocity turned into world axes, plus
    // the angular velocity crossed with the offset from the key frame's origin to camera 1.
    const Eigen::Vector3d velocity =
        r * Eigen::Vector3d(1, 0, 0) +
        (r * Eigen::Vector3d(0, 0, 1)).cross(expected.translation() - p.translation());
    EXPECT_NEAR(frameSet.secondaryFrame->cameraPose.velocity.x, velocity.x(), 1e-12);
    EXPECT_NEAR(frameSet.secondaryFrame->cameraPose.velocity.z, velocity.z(), 1e-12);
    // The motion is stored in body axes and published in world axes: (0, 0, 1) turned by 0.3 rad
    // has x = sin 0.3, about 0.296.
    const Eigen::Vector3d omega = r * Eigen::Vector3d(0, 0, 1);
    EXPECT_NEAR(output->map->keyFrames.at(7)->angularVelocity.x, omega.x(), 1e-12);

    // Camera 1's features; the updated set lists both points from camera 0's pass.
    ASSERT_EQ(frameSet.secondaryFrame->sparseFeatures.size(), 2u);
    EXPECT_EQ(frameSet.primaryFrame->sparseFeatures.size(), 1u);
    EXPECT_EQ(output->updatedMapPoints, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(output->map->mapPoints.size(), 2u);
}

TEST_F(Mapper, MissingDepthIsAnError) {
    makeMapper(1);
    test::MappingFixture rgbd(1);
    // The second camera copies the first, with the same size and an identity transform, so the
    // depth image counts as aligned with the grey one.
    rgbd.builder->cameras.push_back(rgbd.builder->cameras[0]);
    rgbd.builder->imuToCameras.push_back(Eigen::Matrix4d::Identity());
    rgbd.builder->sizes.push_back({320, 240});
    rgbd.builder->editEntry = [](std::size_t frame, tervalo::InputFrameSetEntry &entry) {
        entry.hasDepth = frame == 1;
    };
    auto set = rgbd.builder->make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(1)), cv::Mat(240, 320, CV_16UC1, cv::Scalar(1000))});
    ASSERT_TRUE(set->hasAlignedDepthPair());
    // The depth member's depth frame has no bitmap.
    set->frames[1]->depthFrame = tracker::DepthFrame::create(rgbd.parameters);
    fixture->addKeyFrame(1, test::pose({0, 0, 0}, TURN), 0.1);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  mapper->addKeyFrame(*fixture->map, fixture->map->keyFrame(1, false), set);
              }),
              "Tervalo error: no depth frame available");
    // The failed call must leave nothing behind: key frame 1 is in the SLAM map, yet the mapper
    // does not publish it.
    EXPECT_TRUE(trigger()->map->keyFrames.empty());
}

TEST_F(Mapper, RgbdWithAlignedDepthOfThePrimarySize) {
    // makeMapper is not used because it would replace this fixture and build the mapper from a set
    // without the depth camera.
    fixture = std::make_unique<test::MappingFixture>(1);
    test::FrameSetBuilder &builder = *fixture->builder;
    builder.cameras.push_back(builder.cameras[0]);
    builder.imuToCameras.push_back(Eigen::Matrix4d::Identity());
    builder.sizes.push_back({320, 240});
    builder.editEntry = [](std::size_t frame, tervalo::InputFrameSetEntry &entry) { entry.hasDepth = frame == 1; };
    auto set = builder.make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(1)), cv::Mat(240, 320, CV_16UC1, cv::Scalar(1000))});
    ASSERT_TRUE(set->hasAlignedDepthPair());
    tracker::Frame &depthMember = *set->frames[1];
    depthMember.depthFrame = tracker::DepthFrame::create(fixture->parameters);
    // Unlike in the previous test, the depth frame gets its size, scale, cameras and bitmap. The
    // 0.001 given here is the scale expected in the output.
    depthMember.depthFrame->reset(320, 240, 0.001, true, set->frames[0]->camera, depthMember.camera,
                                  Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
    depthMember.depthFrame->setDepthBitmap(depthMember.bitmap);
    mapper = api::mapperFactory()(nullptr, [this](Output o) { outputs.push_back(o); }, *set);
    fixture->addKeyFrame(1, test::pose({1, 2, 3}, TURN), 0.1);
    mapper->addKeyFrame(*fixture->map, fixture->map->keyFrame(1, false), set);
    const Output output = trigger();

    auto &frameSet = *output->map->keyFrames.at(1)->frameSet;
    ASSERT_TRUE(frameSet.depthFrame);
    EXPECT_FALSE(frameSet.secondaryFrame);  // the depth member is the depth role
    EXPECT_EQ(frameSet.depthFrame->depthScale, 0.001);
    EXPECT_EQ(frameSet.depthFrame->cameraPose.camera, frameSet.primaryFrame->cameraPose.camera);
    EXPECT_TRUE(frameSet.depthFrame->cameraPose.pose.isApprox(frameSet.primaryFrame->cameraPose.pose));
    // The same depth frame answers for the primary and the RGB frame, as both share its camera and
    // pose.
    EXPECT_EQ(frameSet.getAlignedDepthFrame(frameSet.primaryFrame), frameSet.depthFrame);
    EXPECT_EQ(frameSet.getAlignedDepthFrame(frameSet.rgbFrame), frameSet.depthFrame);
}

TEST_F(Mapper, MeshIsWrappedOnceAndKept) {
    makeMapper(1);
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->faceVertices = {{0, 1, 2}};
    mapper->setMesh(mesh);
    const Output one = trigger();
    // Passing null keeps the previous mesh, and passing the same mesh again reuses its wrapper.
    mapper->setMesh(nullptr);
    const Output two = trigger();
    mapper->setMesh(mesh);
    const Output three = trigger();
    ASSERT_TRUE(one->mesh);
    EXPECT_EQ(one->mesh, two->mesh);
    EXPECT_EQ(one->mesh, three->mesh);
    EXPECT_EQ(one->mesh->vertexCount(), 3u);
    // An equal copy still gets a new wrapper: meshes are told apart by object, not by content.
    mapper->setMesh(std::make_shared<reconstruction::Mesh>(*mesh));
    EXPECT_NE(trigger()->mesh, one->mesh);
}

// Through the output processor's delivery thread: the callback sees the
// output, the completion releases images and ends the final wait.
TEST_F(Mapper, DeliveryThroughTheOutputProcessor) {
    for (const bool separate : {false, true}) {
        // Both queues hold 4 and overwriting is off, so neither of the two outputs can be
        // discarded however slow the callback is. The loop covers one shared delivery thread and
        // separate ones.
        auto processor = api::OutputProcessor::create(4, 4, false, separate, true, false);
        std::vector<Output> delivered;
        std::mutex mutex;
        processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
            // Slow consumer: the SLAM side must not depend on its pace.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(std::const_pointer_cast<MapperOutput>(output));
        });
        outputs.clear();
        // No internal consumer here: the processor's callback alone is enough for the factory to
        // make a mapper.
        makeMapper(1, processor.get(), false);
        add(1, test::pose({0, 0, 0}, TURN));
        mapper->updateFromMap(*fixture->map);
        mapper->triggerCallback(false);
        add(2, test::pose({1, 0, 0}, TURN));
        mapper->updateFromMap(*fixture->map);
        mapper->triggerCallback(true);
        // Returns once the final output has completed, so both deliveries are done before
        // `delivered` is read. The lock pairs with the one in the callback.
        mapper->waitForFinalOutput();
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_TRUE(delivered[1]->finalMap);
        EXPECT_EQ(keysOf(*delivered[1]->map), (std::vector<std::int64_t>{1, 2}));
        EXPECT_TRUE(delivered[0]->map->keyFrames.at(1)->frameSet->primaryFrame->image);
    }
}

TEST_F(Mapper, FinalWaitWithoutUserCallback) {
    makeMapper(1);
    mapper->waitForFinalOutput();  // nothing pending: returns at once
    add(1, test::pose({0, 0, 0}, TURN));
    EXPECT_TRUE(trigger(true)->finalMap);
    mapper->waitForFinalOutput();  // completed inline
    // A processor without mapper callback runs the completion inline too.
    auto processor = api::OutputProcessor::create(1, 1, false, true, true, false);
    makeMapper(1, processor.get(), true);
    add(1, test::pose({0, 0, 0}, TURN));
    // The consumer still collects the output, and the processor completes the task inside this
    // call; otherwise the wait below would have nothing to end it.
    trigger(true);
    mapper->waitForFinalOutput();
    add(2, test::pose({0, 0, 0}, TURN));
    // Key frame 1 has lost its image, which shows that the completion ran and released it.
    EXPECT_FALSE(trigger()->map->keyFrames.at(1)->frameSet->primaryFrame->image);
}

} // namespace
