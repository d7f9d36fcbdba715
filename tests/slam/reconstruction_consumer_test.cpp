/*
 * Drives the consumer from makeReconstructionConsumer through idle, busy and final updates,
 * against a fake that logs each update, image and wait. The fake stays busy until the test or
 * waitUntilIdle() says otherwise, so every step runs on one thread with a known state.
 */
#include <gtest/gtest.h>

#include "reconstruction/reconstruction.hpp"
#include "slam/reconstruction_consumer.hpp"

namespace {

using tervalo::mapping::MapperOutput;

class FakeReconstruction : public reconstruction::Reconstruction {
public:
    void update(std::shared_ptr<MapperOutput> output) override { updates.push_back(output); }
    void addImageData(const tervalo::mapping::KeyFrame &keyFrame) override { images.push_back(keyFrame.id); }
    std::shared_ptr<reconstruction::Mesh> getLatestMesh() override { return nullptr; }
    bool isBusy() override { return busy; }
    // Clearing busy lets the update that follows the wait meet an idle reconstruction.
    void waitUntilIdle() override {
        ++waits;
        busy = false;
    }

    bool busy = false;
    int waits = 0;
    std::vector<std::shared_ptr<MapperOutput>> updates;
    std::vector<std::int64_t> images;
};

std::shared_ptr<MapperOutput> output(bool final, std::vector<std::int64_t> ids) {
    auto result = std::make_shared<MapperOutput>();
    result->finalMap = final;
    result->map = std::make_shared<tervalo::mapping::Map>();
    for (std::int64_t id : ids) {
        result->map->keyFrames[id] = std::make_shared<tervalo::mapping::KeyFrame>();
        result->map->keyFrames[id]->id = id;
    }
    return result;
}

TEST(ReconstructionConsumer, FeedsUpdatesAndDropsThemWhileBusy) {
    FakeReconstruction fake;
    slam::MapperFeed::Consumer consumer = slam::makeReconstructionConsumer(fake, true, "mesh.obj");
    consumer(output(false, {}));
    consumer(output(false, {3, 9, 4}));
    // Only key frame 9, the highest id though neither first nor last in the list, has its image
    // added. The empty map before it adds no image but still counts as an update.
    EXPECT_EQ(fake.images, (std::vector<std::int64_t>{9}));
    EXPECT_EQ(fake.updates.size(), 2u);

    fake.busy = true;
    consumer(output(false, {1}));  // dropped
    EXPECT_EQ(fake.updates.size(), 2u);
    consumer(output(true, {1}));  // the final one waits for the build
    EXPECT_EQ(fake.waits, 1);
    ASSERT_EQ(fake.updates.size(), 3u);
    EXPECT_TRUE(fake.updates.back()->finalMap);

    // Without a mesh to save, a busy reconstruction drops even the final update.
    FakeReconstruction unsaved;
    // Busy is never cleared here, so a forwarded update or a wait would show up in the checks
    // below.
    unsaved.busy = true;
    slam::makeReconstructionConsumer(unsaved, false, "")(output(true, {1}));
    EXPECT_TRUE(unsaved.updates.empty());
    EXPECT_TRUE(unsaved.images.empty());
    EXPECT_EQ(unsaved.waits, 0);
}

} // namespace
