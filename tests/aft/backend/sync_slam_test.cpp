#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "aft/backend/debug_map_sink.hpp"
#include "aft/backend/slam_back_end.hpp"
#include "aft/backend/sync_slam_parts.hpp"
#include "config/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "tests/aft/backend/back_end_maps.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using slam::BundleAdjuster;

// Records every adjustment; global adjustments answer from a script.
class FakeBundleAdjuster : public BundleAdjuster {
public:
    explicit FakeBundleAdjuster(std::vector<std::string> &log) : log(log) {}

    Status localBundleAdjustment(slam::Map &, int, const ScoreFunction &) override {
        log.push_back("local");
        return NOT_IMPROVED;
    }
    Status vioBundleAdjustment(slam::Map &, const std::vector<int> &, const ScoreFunction &, float) override {
        log.push_back("vio");
        return NOT_IMPROVED;
    }
    Status globalBundleAdjustment(slam::Map &) override {
        log.push_back("global");
        if (globalAnswers.empty()) return IMPROVED;
        const Status answer = globalAnswers.front();
        globalAnswers.erase(globalAnswers.begin());
        return answer;
    }
    Status loopClosureBundleAdjustment(slam::Map &, const slam::KeyFrame &keyFrame) override {
        log.push_back("loop " + std::to_string(keyFrame.id));
        return loopAnswer;
    }
    void releaseGauge() override {}
    bool containsMapPoint(int) const override { return false; }
    bool isMapPointFixed(int) const override { return false; }
    bool containsKeyFrame(int) const override { return false; }
    bool isKeyFrameFixed(int) const override { return false; }
    bool isGaugeKeyFrame(int) const override { return false; }
    void afterOptimizeMap(const char *) override {}
    slam::MapOptimizer *getMapOptimizer() override { return nullptr; }
    const slam::MapSlice &buildGlobalSlice(slam::Map &) override { return slice; }
    const Summary &lastRun() const override { return summary; }

    std::vector<Status> globalAnswers;
    Status loopAnswer = IMPROVED;

private:
    std::vector<std::string> &log;
    slam::MapSlice slice;
    Summary summary;
};

class FakeCulling : public aft::SlamMapCulling {
public:
    FakeCulling(const aft::SharedVariables *shared, bool &accept, std::vector<std::string> &log)
        : shared(shared), accept(accept), log(log) {}
    bool cull(slam::Map &) override { return accept; }
    void removeWeakMapPoints(slam::Map &, bool loopClosure) override {
        log.push_back(loopClosure ? "weak after loop" : "weak");
    }
    void publishDebug(slam::DebugPublisher &) override {}

    const aft::SharedVariables *shared;

private:
    bool &accept;
    std::vector<std::string> &log;
};

// Lines of a text file (the pose trail writes one per key frame).
long lineCount(const std::filesystem::path &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string content = text.str();
    return long(std::count(content.begin(), content.end(), '\n'));
}

// A VIO map and the handle over the built-in back end; each step adds key
// frame 1, 2, ... (observing 12 map points) and sends an update.
struct HandleRun {
    explicit HandleRun(const odometry::Parameters &parameters) {
        parameters_ = parameters;
        parameters_.slam.useSlam = true;
        slam::DebugPublisher *noPublisher = nullptr;
        handle = aft::createSlamBackEnd(parameters_, noPublisher);
    }
    bool step() {
        ++newest;
        test::addKeyFrame(*vio, newest, test::idRange(100 + 5 * newest, 12), newest == 1 ? -1 : newest - 1);
        return handle->sendUpdates(*vio, noFrames, samples);
    }

    odometry::Parameters parameters_;
    std::unique_ptr<aft::SlamBackEnd> handle;
    std::unique_ptr<slam::Map> vio = slam::Map::create();
    aft::SlamBackEnd::AbsolutePoseSamples samples;
    std::shared_ptr<tracker::FrameSet> noFrames;
    bool reset = false;
    int newest = 0;
};

// Keeps the key-frame flags and links of the last published snapshot.
class RecordingSink : public slam::DebugPublisher, public aft::DebugMapSink {
public:
    void setMap(const slam::Map &) override {
        ++snapshots;
        flags.clear();
        links.clear();
        mapPoints.clear();
    }
    void addKeyFrame(int id, double, const Eigen::Matrix4d &, std::uint32_t &f) override { flags[id] = f; }
    void addMapPoint(int id, const Eigen::Vector3d &, std::uint32_t &) override { mapPoints.push_back(id); }
    // Loop-closure links only (kind 2), not the key-frame chain.
    void addLink(int a, int b, int kind) override {
        if (kind == 2) links.push_back({a, b});
    }

    int snapshots = 0;
    std::map<int, std::uint32_t> flags;
    std::vector<std::vector<int>> links;
    std::vector<int> mapPoints;
};

// A back end whose decisions the test steers: the loop-closure search answers
// `nextSearch`, every frame set makes map points, re-levelling is counted.
struct Fixture {
    Fixture() { parameters.slam.slamStartKeyFrames = 2; }

    void build() {
        aft::SyncSlamParts parts;
        auto adjuster = std::make_unique<FakeBundleAdjuster>(log);
        bundleAdjuster = adjuster.get();
        parts.bundleAdjuster = std::move(adjuster);
        parts.mapPointCreators.fromDescriptors = [](auto &&...) { return 1; };
        parts.mapCulling = [this](const odometry::Parameters &, const aft::SharedVariables *shared) {
            auto fake = std::make_unique<FakeCulling>(shared, cullAccepts, log);
            culling = fake.get();
            return fake;
        };
        parts.loopClosureSearch = [this](slam::Map &map) {
            log.push_back("search");
            aft::LoopClosureSearchResult result;
            result.accepted = nextSearch.accepted;
            result.noPostBundleAdjustment = nextSearch.noPostBundleAdjustment;
            if (nextSearch.matched != -1) result.matchedKeyFrame = map.findKeyFrame(nextSearch.matched, false);
            return result;
        };
        parts.alignToGravity = [this](slam::Map &map, bool newestOnly, double angle) {
            relevelled.push_back(int(map.keyFrameCount()));
            EXPECT_FALSE(newestOnly);
            EXPECT_EQ(angle, 0.0);
            return true;
        };
        backEnd = aft::createSyncSlam(parameters, publisher, std::move(parts));
    }

    // An update with key frames 1..newest (each observing map points), the
    // newest offered as shared; with or without the newest frames.
    void send(int newest, bool withFrames = true) {
        message.map = slam::Map::create();
        for (int id = 1; id <= newest; ++id) {
            test::addKeyFrame(*message.map, id, {100 + id, 101 + id}, id == 1 ? -1 : id - 1);
        }
        message.map->addCamera(0);
        message.sharedVariables = {test::keyFrameVariable(newest)};
        message.frameSet = withFrames ? frames.make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(0))}, newest, newest)
                                      : nullptr;
        backEnd->process(message, response);
    }

    struct Search {
        bool accepted = false;
        int matched = -1;
        bool noPostBundleAdjustment = false;
    };

    odometry::Parameters parameters;
    slam::DebugPublisher *publisher = nullptr;
    test::FrameSetBuilder frames{parameters, {test::PinholeView{}}};
    std::vector<std::string> log;
    std::vector<int> relevelled;
    bool cullAccepts = true;
    Search nextSearch;
    FakeBundleAdjuster *bundleAdjuster = nullptr;
    FakeCulling *culling = nullptr;
    std::unique_ptr<aft::SyncSlam> backEnd;
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
};

TEST(AftSlamBackEnd, WithDefaultsOnlyAcceptedLoopClosuresAdjustTheMap) {
    Fixture f;
    f.build();
    struct Case {
        bool frames;
        Fixture::Search search;
        std::vector<std::string> log;
        // The response gives the shared key frame's states back only when
        // they were adjusted: the VIO side holds what it gets back fixed.
        bool statesBack;
    };
    const Case cases[] = {
        // No frame set: no new key frame, so no search.
        {false, {true, 1}, {"weak"}, false},
        // A rejected closure adjusts nothing.
        {true, {false, 1}, {"search", "weak"}, false},
        // An accepted one adjusts back to the matched key frame.
        {true, {true, 1}, {"search", "weak after loop", "loop 1"}, true},
        // Without the post-closure adjustment the local one is asked for,
        // which the local flag (off) skips.
        {true, {true, 1, true}, {"search", "weak after loop"}, true},
    };
    int newest = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(newest);
        f.log.clear();
        f.nextSearch = c.search;
        f.send(newest++, c.frames);
        EXPECT_EQ(f.log, c.log);
        EXPECT_FALSE(f.response.reset);
        ASSERT_TRUE(f.response.map);
        EXPECT_EQ(f.response.map->keyFrameCount(), c.statesBack ? 1u : 0u);
        EXPECT_EQ(f.response.sharedVariables, std::vector<slam::VariableId>{test::keyFrameVariable(newest - 1)});
    }
}

TEST(AftSlamBackEnd, IntervalSpacesLocalAdjustmentsAndSearches) {
    Fixture f;
    f.parameters.slam.localBaEnabled = true;
    f.parameters.slam.slamCountA = 2;
    f.build();
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        f.send(3 + i);
        if (i % 2 == 0) {
            expected.insert(expected.end(), {"search", "weak", "local"});
        } else {
            expected.push_back("weak");
        }
    }
    EXPECT_EQ(f.log, expected);

    // A numerical failure of the adjustment answers reset, with no shared list.
    f.log.clear();
    f.bundleAdjuster->loopAnswer = BundleAdjuster::FAILED;
    f.nextSearch = {true, 2};
    f.send(8);
    EXPECT_EQ(f.log, (std::vector<std::string>{"weak"}));
    f.send(9);
    EXPECT_TRUE(f.response.reset);
    EXPECT_TRUE(f.response.sharedVariables.empty());
}

TEST(AftSlamBackEnd, RelevellingSkipsTheFirstKeyFramesAndStopsAfterNineteen) {
    Fixture f;
    f.parameters.slam.localBaEnabled = true;
    f.build();
    for (int newest = 1; newest <= 30; ++newest) f.send(newest);
    // Attempted while the map holds more than 2 key frames, 19 times.
    std::vector<int> expected;
    for (int count = 3; count <= 21; ++count) expected.push_back(count);
    EXPECT_EQ(f.relevelled, expected);
}

TEST(AftSlamBackEnd, FailedCullAnswersResetAndKeepsTheOfferedSharedVariables) {
    Fixture f;
    f.build();
    f.send(5);
    ASSERT_FALSE(f.response.reset);
    // The response's choice replaced the offered set.
    EXPECT_EQ(*f.culling->shared, (aft::SharedVariables{test::keyFrameVariable(5)}));

    f.cullAccepts = false;
    f.log.clear();
    f.nextSearch = {true, 1};
    f.message.map = slam::Map::create();
    test::addKeyFrame(*f.message.map, 6, {}, -1);
    f.message.sharedVariables = {test::keyFrameVariable(6), test::keyFrameVariable(4)};
    f.message.frameSet = nullptr;
    f.backEnd->process(f.message, f.response);
    EXPECT_TRUE(f.response.reset);
    EXPECT_EQ(*f.culling->shared, f.message.sharedVariables);
    // Nothing after the culling ran.
    EXPECT_TRUE(f.log.empty());
}

TEST(AftSlamBackEnd, FinalAdjustmentRoundsAndWhatIsWrittenAfterThem) {
    struct Case {
        std::vector<BundleAdjuster::Status> answers;
        std::vector<std::string> log;
        bool failed;
    };
    const Case cases[] = {
        {{}, {"global", "global", "global"}, false},
        // A failure in the second round skips the third; the map and the
        // pose trail are still written, the calibration result is not.
        {{BundleAdjuster::IMPROVED, BundleAdjuster::FAILED}, {"global", "global"}, true},
    };
    for (const Case &c : cases) {
        test::TemporaryDirectory directory;
        Fixture f;
        f.parameters.slam.finalBa = true;
        f.parameters.slam.finalBaRounds = 3;
        f.parameters.slam.mapSavePath = (directory.path() / "map.csv").string();
        f.parameters.slam.poseTrailPath = (directory.path() / "trail.json").string();
        f.parameters.slam.calibrationOutputPath = (directory.path() / "calibration.json").string();
        f.parameters.slam.optimizeCameraRotation = true;
        f.build();
        f.send(3, false);
        f.bundleAdjuster->globalAnswers = c.answers;
        f.log.clear();
        testing::internal::CaptureStderr();
        f.backEnd.reset();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.log, c.log);
        EXPECT_EQ(errors.find("Tervalo ERROR: final BA failed") != std::string::npos, c.failed) << errors;
        EXPECT_TRUE(std::filesystem::exists(directory.path() / "map.csv"));
        EXPECT_EQ(lineCount(directory.path() / "trail.json"), 3);
        EXPECT_EQ(std::filesystem::exists(directory.path() / "calibration.json"), !c.failed);
    }
}

TEST(AftSlamBackEnd, CalibrationResultOnlyWithACalibrationFlagAndUnwritableFilesOnlyWarn) {
    test::TemporaryDirectory directory;
    Fixture f;
    f.parameters.slam.calibrationOutputPath = (directory.path() / "calibration.json").string();
    f.parameters.slam.mapSavePath = (directory.path() / "missing" / "map.csv").string();
    f.build();
    f.send(3);
    testing::internal::CaptureStderr();
    f.backEnd.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Tervalo WARN: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "calibration.json"));
}

TEST(AftSlamBackEnd, PublishesEachAnsweredUpdateWithSharedKeyFramesAndTheClosure) {
    RecordingSink sink;
    Fixture f;
    f.publisher = &sink;
    f.build();
    f.send(3, false);
    EXPECT_EQ(sink.snapshots, 1);
    EXPECT_EQ(sink.flags.at(3) & 0x40u, 0x40u);
    EXPECT_EQ(sink.flags.at(2) & 0x40u, 0u);
    EXPECT_TRUE(sink.links.empty());

    // A search that matched key frame 1: the closure is drawn from the newest.
    f.nextSearch = {true, 1};
    f.send(4);
    EXPECT_EQ(sink.snapshots, 2);
    EXPECT_EQ(sink.links, (std::vector<std::vector<int>>{{4, 1}}));
    EXPECT_EQ(sink.flags.count(-2), 1u);
}

TEST(AftSlamBackEnd, BuiltInMapPointsFromTheFramesOfNewKeyFramesTakeTheBackEndsIds) {
    // A textured wall 3 m ahead; the rig walks sideways 0.3 m per key frame.
    const test::TexturedPlane plane = test::makePlaneScene(5, 3.0);
    const auto view = [](int k) {
        test::PinholeView v;
        v.worldToCamera = test::translationMatrix(-0.3 * k, 0.0, 0.0);
        return v;
    };
    odometry::Parameters parameters;
    test::FrameSetBuilder frames(parameters, {view(0)});
    RecordingSink sink;
    const auto backEnd = aft::createSyncSlam(parameters, &sink);
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    for (int k = 1; k <= 2; ++k) {
        message.map = slam::Map::create();
        for (int id = 1; id <= k; ++id) {
            slam::KeyFrame &keyFrame = message.map->addKeyFrame(id);
            keyFrame.time = 0.5 * id;
            keyFrame.pose = util::SE3::fromMatrix(view(id).worldToCamera.inverse());
            keyFrame.vioPose = keyFrame.pose;
            if (id > 1) message.map->setPreviousKeyFrame(id, id - 1);
        }
        message.sharedVariables = {test::keyFrameVariable(k)};
        message.frameSet = frames.make({test::renderPlaneScene(plane, view(k))}, 0.5 * k, k);
        backEnd->process(message, response);
        ASSERT_FALSE(response.reset);
    }
    // Triangulated between the two key frames, numbered apart from the VIO
    // side's map points.
    EXPECT_GT(sink.mapPoints.size(), 50u);
    for (const int id : sink.mapPoints) EXPECT_GE(id, 1000000000);
}

TEST(AftSlamBackEnd, HandleOverTheBuiltInBackEndGetsItsKeyFramesBack) {
    odometry::Parameters parameters;
    parameters.slam.asyncSlam = false;
    HandleRun run(parameters);
    for (int id = 1; id <= 4; ++id) run.step();
    // Two warm-up updates, then two sent; the responses share the newest key
    // frame. With the defaults nothing adjusts the map, so no state comes
    // back and the VIO side keeps its own, free to move: holding the states
    // it sent froze its window and the trajectory diverged.
    run.vio->keyFrame(4, false).pose = test::poseAtX(40.0);
    ASSERT_TRUE(run.handle->fetchResponses(*run.vio, false, run.reset));
    EXPECT_FALSE(run.reset);
    EXPECT_TRUE(run.handle->updatedKeyFrames().empty());
    EXPECT_DOUBLE_EQ(run.vio->keyFrame(4, false).pose.translation().x(), 40.0);
    EXPECT_TRUE(run.handle->sharedVariables().contains(test::keyFrameVariable(4)));
}

TEST(AftSlamBackEnd, OnItsOwnThreadItWritesTheMapWhenTheHandleGoes) {
    test::TemporaryDirectory directory;
    odometry::Parameters parameters;
    parameters.slam.asyncSlamResults = false;
    parameters.slam.poseTrailPath = (directory.path() / "trail.json").string();
    HandleRun run(parameters);
    for (int id = 1; id <= 4; ++id) {
        // Waits for the back end's answer once updates flow (from the third).
        EXPECT_EQ(run.step(), id >= 3);
        EXPECT_EQ(run.handle->fetchResponses(*run.vio, true, run.reset), id >= 3);
    }
    run.handle.reset();
    // The back end holds key frames 2 to 4 (the warm-up's last one is sent
    // with the first update).
    EXPECT_EQ(lineCount(directory.path() / "trail.json"), 3);
}

} // namespace
