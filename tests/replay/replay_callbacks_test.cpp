// Replay callbacks and drivers across threads: callbacks set from another
// thread while a replay runs and ends, calls from inside the replay's own
// callbacks, and second drivers. Meant to run under ThreadSanitizer too.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tervalo/replay.hpp"
#include "tests/replay/replay_fixtures.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using namespace std::chrono_literals;

class ReplayCallbacks : public testing::Test {
protected:
    void SetUp() override {
        test::RecordingSpec setup;
        // The tests below compare their output counts with this number, so change them together.
        setup.frameCount = 20;
        test::writeRecording(folder(), setup);
    }

    std::string folder() const { return (directory.path() / "recording").string(); }

    std::unique_ptr<api::InternalReplay> makeReplay() {
        auto replay = test::makeReplay(folder(), test::answeringSessionFactory(
                                                     std::make_shared<test::ControlLog>()));
        replay->setPlaybackSpeed(-1.0);
        return replay;
    }

    // Belongs to the fixture and so outlives the replays, which are local to the test bodies.
    test::TemporaryDirectory directory;
};

TEST_F(ReplayCallbacks, SetFromAnotherThreadWhileTheReplayRunsAndEnds) {
    int runsWithOutputs = 0;
    // One run shows only one interleaving of the two threads, so the race is repeated.
    for (int run = 0; run < 25; ++run) {
        auto replay = makeReplay();
        std::atomic<int> outputs{0};
        std::atomic<int> extended{0};
        std::atomic<bool> done{false};
        std::thread setter([&] {
            // The loop lasts until the replay is done and for at least 50 rounds, so even a very
            // short replay sees many changes.
            int i = 0;
            // Keeps going past the end of the data, while the session is destroyed.
            while (!done || i < 50) {
                if (i % 3 == 0) {
                    replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput> output) {
                        EXPECT_TRUE(output);
                        ++outputs;
                    });
                } else if (i % 3 == 1) {
                    replay->setExtendedOutputCallback(
                        [&](std::shared_ptr<const tervalo::VioOutput>,
                            const std::vector<std::shared_ptr<const tervalo::Frame>> &) {
                            ++extended;
                        });
                } else {
                    // Reached at i = 2, 5, 8 and so on, which alternates between on and off.
                    // Clearing the output callback here leaves the extended one set, so the replay
                    // also meets that combination.
                    replay->setVisualizationEnabled(i % 2 == 0);
                    replay->setOutputCallback(nullptr);
                }
                ++i;
                std::this_thread::yield();
            }
        });
        replay->runReplay();
        // Set only after runReplay has returned, so the setter overlaps the whole run and its end.
        // The join has to come before the replay is destroyed, as the setter calls into it.
        done = true;
        setter.join();
        const tervalo::ReplaySummary summary = replay->getSummary();
        EXPECT_TRUE(summary.ended);
        EXPECT_FALSE(summary.failed) << summary.problem;
        // Every frame set was answered, whichever callback was set at the time.
        EXPECT_EQ(summary.outputs, 20u) << summary.problem;
        // A single run may end without reaching a callback, because the setter started late or had
        // just cleared it. Only the total over the runs is checked.
        if (outputs + extended > 0) ++runsWithOutputs;
        // The callbacks refer to counters declared after the replay, which would be destroyed
        // before it. Destroying the replay here keeps those references valid for as long as it
        // exists.
        replay.reset();
    }
    EXPECT_GT(runsWithOutputs, 0);
}

TEST_F(ReplayCallbacks, CloseFromAnOutputCallbackStopsTheReplay) {
    // Covers both ways to drive: in the calling thread and on the replay's own thread.
    for (const bool background : {false, true}) {
        auto replay = makeReplay();
        std::atomic<int> outputs{0};
        api::InternalReplay *raw = replay.get();
        replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput>) {
            // Counts first and compares for equality, so only the third output closes the replay,
            // even if more arrive afterwards.
            if (++outputs == 3) raw->close();
        });
        if (background) {
            replay->startReplay();
            // Bounds the wait, so that a replay which never ends fails the check on `ended`
            // instead of hanging here.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!replay->getSummary().ended && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            // The callback has normally closed this replay already, so close() has to accept a
            // second call.
            replay->close();
        } else {
            replay->runReplay();
        }
        const tervalo::ReplaySummary summary = replay->getSummary();
        EXPECT_TRUE(summary.ended);
        // Stopped early: lines already queued may still deliver a few outputs.
        EXPECT_GE(outputs.load(), 3);
        // Fewer outputs than the recording's 20 frames shows that the close cut the replay short.
        EXPECT_LT(summary.outputs, 20u);
    }
}

// Three kinds of refusal are told apart by their messages: driving from the replay's own
// callbacks, from another thread, and beside the thread that startReplay made.
TEST_F(ReplayCallbacks, DrivingFromACallbackOrASecondThreadThrows) {
    auto replay = makeReplay();
    api::InternalReplay *raw = replay.get();
    std::atomic<int> refused{0};
    replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput>) {
        // Each output tries all three drivers. The exceptions are caught inside the callback, and
        // a driver that returned normally would leave `refused` short of the count checked below.
        for (const auto &drive : std::vector<std::function<void()>>{
                 [&] { raw->runReplay(); }, [&] { raw->replayOneLine(); },
                 [&] { raw->startReplay(); }}) {
            try {
                drive();
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find("own callbacks"), std::string::npos) << e.what();
                ++refused;
            }
        }
    });
    // A second thread drives while the first is inside a step: refused.
    std::atomic<bool> inLine{false};
    std::atomic<bool> release{false};
    replay->setLineCallback([&](const odometry::InputLine &) {
        // exchange() returns false just once, so only the first line is held until `release`;
        // later lines pass straight through.
        if (inLine.exchange(true)) return;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    // The wait that follows makes sure the first driver is inside a line before the second one
    // tries.
    std::thread first([&] { replay->runReplay(); });
    while (!inLine) std::this_thread::sleep_for(1ms);
    // With a processing queue the reading thread runs ahead of the held
    // line; a second driver meets it inside a step or in its queue wait.
    std::string secondError;
    // An attempt that is not refused simply returns, so up to 100 are made and the first refusal
    // ends the loop.
    for (int attempt = 0; attempt < 100 && secondError.empty(); ++attempt) {
        try {
            replay->replayOneLine();
        } catch (const std::runtime_error &e) {
            secondError = e.what();
        }
    }
    // Has to come before the join: the held line waits for this flag, and the first thread could
    // not finish without it.
    release = true;
    first.join();
    EXPECT_NE(secondError.find("another thread"), std::string::npos) << secondError;
    // Read after the join, when both counts are final: 20 outputs, for example, must give 60
    // refusals.
    EXPECT_EQ(refused.load(), 3 * static_cast<int>(replay->getSummary().outputs));

    // After startReplay only the replay thread drives.
    auto background = makeReplay();
    // Slows each line down so that the replay is still running when runReplay is called beside it.
    background->setLineCallback([&](const odometry::InputLine &) { std::this_thread::sleep_for(1ms); });
    background->startReplay();
    try {
        background->runReplay();
        ADD_FAILURE() << "runReplay beside startReplay";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("own thread"), std::string::npos) << e.what();
    }
    background->close();
}

} // namespace

namespace {

// What the replay says when its session stops answering: the summary's
// problem names where the outputs ceased and why, and is warned about.
TEST(ReplaySummary, OutputsThatCeaseAreExplained) {
    test::TemporaryDirectory directory;
    const std::string folder = (directory.path() / "recording").string();
    test::RecordingSpec setup;
    setup.frameCount = 40;
    test::writeRecording(folder, setup);
    struct Case {
        int answered;
        const char *problem;
    };
    // A negative count sets no limit, so all 40 frames are answered. With 10, frames #0 to #9 are
    // answered and the message names #9. With 0 there is no last output to name, so the wording
    // differs.
    for (const Case &c : {Case{-1, ""}, Case{10, "outputs ceased at 1.000 s (frame #9)"},
                          Case{0, "the replay delivered no output: 40 frames and"}}) {
        auto replay = test::makeReplay(
            folder, test::answeringSessionFactory(std::make_shared<test::ControlLog>(), c.answered));
        replay->setPlaybackSpeed(-1.0);
        testing::internal::CaptureStderr();
        replay->runReplay();
        const std::string warnings = testing::internal::GetCapturedStderr();
        const tervalo::ReplaySummary summary = replay->getSummary();
        EXPECT_TRUE(summary.ended);
        EXPECT_FALSE(summary.failed);
        // All 40 frames are fed in each case: the replay goes on to the end of the data although
        // the outputs have ceased.
        EXPECT_EQ(summary.framesFed, 40u);
        EXPECT_GT(summary.imuSamplesFed, 0u);
        EXPECT_EQ(summary.outputs, static_cast<std::size_t>(c.answered < 0 ? 40 : c.answered));
        // The run without a fault must also be quiet, with neither a problem in the summary nor a
        // warning.
        if (*c.problem == '\0') {
            EXPECT_EQ(summary.problem, "");
            EXPECT_EQ(warnings.find("Replay:"), std::string::npos) << warnings;
            continue;
        }
        EXPECT_NE(summary.problem.find(c.problem), std::string::npos) << summary.problem;
        // The warning must repeat the summary's problem word for word, so the log and the summary
        // cannot drift apart.
        EXPECT_NE(warnings.find("Tervalo WARN: Replay: " + summary.problem), std::string::npos)
            << warnings;
        // Only a session that had answered before can be said to have lost tracking.
        if (c.answered > 0) {
            EXPECT_NE(summary.problem.find("lost tracking"), std::string::npos) << summary.problem;
        }
    }

    // One IMU kind alone forms no sample: the summary names the kind that is missing.
    const std::string data = folder + "/data.jsonl";
    std::string kept;
    std::istringstream lines(test::readFileText(data));
    for (std::string line; std::getline(lines, line);) {
        // getline strips the line break, so it is put back on each line that is kept.
        if (line.find("\"gyroscope\"") == std::string::npos) kept += line + "\n";
    }
    // Overwrites the recording for the rest of the test, so both replays below run without
    // gyroscope data.
    test::writeFileText(data, kept);
    auto replay = test::makeReplay(
        folder, test::answeringSessionFactory(std::make_shared<test::ControlLog>(), 0));
    replay->setPlaybackSpeed(-1.0);
    testing::internal::CaptureStderr();
    replay->runReplay();
    // The text is not needed, but the capture has to end before the next one can start.
    testing::internal::GetCapturedStderr();
    const std::string problem = replay->getSummary().problem;
    EXPECT_NE(problem.find("data.jsonl has no usable gyroscope lines"), std::string::npos)
        << problem;

    // A replay its caller closed before the first frame blames nothing in the data.
    auto closed = test::makeReplay(
        folder, test::answeringSessionFactory(std::make_shared<test::ControlLog>(), 0));
    // Closed before it is run, so runReplay has to return without feeding a frame.
    closed->close();
    testing::internal::CaptureStderr();
    closed->runReplay();
    testing::internal::GetCapturedStderr();
    // Compared in full: the gyroscope lines are still missing from this recording, yet the message
    // must name only the close.
    EXPECT_EQ(closed->getSummary().problem,
              "the replay delivered no output: the replay was closed before any frame reached "
              "the session");
}

} // namespace
