// Driving a replay: pacing to the recorded times, the playback speed, long
// gaps, the end of the data, dry runs, stopping, and failures of lines.

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "replay/input_line.hpp"
#include "tests/replay/replay_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/text.hpp"

namespace {

// What the line-done callback saw: the line's time, whether it had frames,
// and its pacing wait.
struct PacedLine {
    double time = 0.0;
    bool frames = false;
    double wait = 0.0;
};

// Collects what both callbacks report. They may run on different threads when the replay uses a
// worker, so each access inside this type takes the mutex. The callbacks hold a pointer to this
// object, which must stay alive while lines are replayed.
struct PacingLog {
    std::mutex mutex;
    std::vector<PacedLine> lines;
    // Lines that reached the line callback. Comparing it with lines.size() shows whether each
    // started line was also finished.
    int started = 0;

    void attach(api::InternalReplay &replay) {
        replay.setLineCallback([this](const odometry::InputLine &) {
            std::lock_guard<std::mutex> lock(mutex);
            ++started;
        });
        replay.setLineDoneCallback([this](const odometry::InputLine &line, double wait) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({line.time, line.frames.has_value(), wait});
        });
    }
    // Returns a copy made under the lock, so the caller can walk through it without holding the
    // mutex.
    std::vector<PacedLine> frameLines() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<PacedLine> result;
        for (const PacedLine &line : lines) {
            if (line.frames) result.push_back(line);
        }
        return result;
    }
};

// The steady clock is not moved by changes of the system time, which could otherwise falsify the
// measured duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(ReplayPacing, SpeedOneTakesAtLeastTheDataDuration) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.1, 0.2, 0.3, 0.4, 0.5});
    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    PacingLog paced;
    paced.attach(*replay);
    replay->setPlaybackSpeed(1.0);

    const auto start = std::chrono::steady_clock::now();
    replay->runReplay();
    // The frames span 0.5 - 0.1 = 0.4 seconds. Only a lower bound is checked, since a busy machine
    // may take any amount longer.
    EXPECT_GE(secondsSince(start), 0.4);

    EXPECT_EQ(log->count("monoFeatures"), 5u);
    EXPECT_EQ(paced.frameLines().size(), 5u);
    // Lines without frames are never delayed.
    for (const PacedLine &line : paced.lines) {
        if (!line.frames) {
            EXPECT_EQ(line.wait, 0.0);
        }
    }
}

TEST(ReplayPacing, NoWaitingAtSpeedZeroOrBelow) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    // One second between frames: at speed 1 this would take five seconds.
    test::writeFeatureRecording(folder, {0.0, 1.0, 2.0, 3.0, 4.0, 5.0});
    for (const double speed : {-1.0, 0.0}) {
        SCOPED_TRACE(speed);
        auto log = std::make_shared<test::SessionLog>();
        auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
        PacingLog paced;
        paced.attach(*replay);
        replay->setPlaybackSpeed(speed);
        // Starts after the replay is built, so only messages from the run itself are examined.
        testing::internal::CaptureStderr();
        replay->runReplay();
        // No gap warning; the fake session answers nothing, which the replay reports.
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warnings.find("Long gap"), std::string::npos) << warnings;
        // Only the start of the message is compared; what follows "and" is left open.
        EXPECT_NE(warnings.find("Tervalo WARN: Replay: the replay delivered no output: 6 frames "
                                "and"),
                  std::string::npos)
            << warnings;
        ASSERT_EQ(paced.frameLines().size(), 6u);
        for (const PacedLine &line : paced.lines) EXPECT_EQ(line.wait, 0.0);
        EXPECT_EQ(log->count("monoFeatures"), 6u);
    }
}

TEST(ReplayPacing, LongGapIsSkippedWithAWarning) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.0, 0.1, 0.2, 3.2, 3.3});
    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    PacingLog paced;
    paced.attach(*replay);

    testing::internal::CaptureStderr();
    // No speed is set, so this test relies on the default speed pacing the frames.
    replay->runReplay();
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Exactly one warning: the step from 0.2 to 3.2 is a long gap, the steps of 0.1 are not.
    EXPECT_EQ(test::countOccurrences(warnings, "Tervalo WARN: Long gap in the data: "), 1)
        << warnings;

    const std::vector<PacedLine> frames = paced.frameLines();
    ASSERT_EQ(frames.size(), 5u);
    // The gap is reported, not slept; the next frame is paced from the
    // shifted anchor, as if the data had continued without the gap.
    EXPECT_GT(frames[3].wait, 1.0);
    EXPECT_LT(frames[3].wait, 3.1);
    // The last frame is only 0.1 seconds after the one before. Without the shifted anchor, the 3
    // seconds that were not slept would be added to its wait and break this limit.
    EXPECT_LT(frames[4].wait, 1.0);
}

TEST(ReplayPacing, EndOfDataEndsTheReplay) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.1, 0.2});
    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    PacingLog paced;
    paced.attach(*replay);
    replay->setPlaybackSpeed(-1.0);

    // Counts the calls that returned true. The final call, which finds the end of the data,
    // returns false and is not counted.
    int steps = 0;
    while (replay->replayOneLine()) ++steps;
    // More than the two frames, because the recording also holds other lines, and each of them is
    // a step of its own.
    EXPECT_GT(steps, 2);
    EXPECT_EQ(replay->getVio(), nullptr);
    EXPECT_TRUE(log->destroyed);
    // The call that met the end passed no line to the callback, or started would be one higher
    // than steps.
    EXPECT_EQ(paced.started, steps);
    // After the end nothing is read.
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_EQ(paced.started, steps);
}

TEST(ReplayPacing, CloseBeforeAnyStep) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.1, 0.2});
    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    PacingLog paced;
    paced.attach(*replay);

    // Without a replay thread, close() only asks for the stop and the session stays in place. The
    // next replayOneLine() sees the request, destroys the session and returns false before any
    // line is delivered.
    replay->close();
    EXPECT_NE(replay->getVio(), nullptr);
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_EQ(paced.started, 0);
    EXPECT_TRUE(log->destroyed);
}

TEST(ReplayPacing, ReplayThreadStartsOnce) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.1, 0.2, 0.3});
    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    replay->setPlaybackSpeed(-1.0);

    testing::internal::CaptureStderr();
    replay->startReplay();
    // The second start must neither throw nor create another thread; it only warns.
    replay->startReplay();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Tervalo WARN: Replay thread already exists!\n");
    // Unlike in CloseBeforeAnyStep, a thread is there to end the replay, so the session is already
    // gone when close() returns.
    replay->close();
    // The thread ended the replay when it saw the stop or the end of the data.
    EXPECT_EQ(replay->getVio(), nullptr);
    EXPECT_TRUE(log->destroyed);
}

TEST(ReplayPacing, DryRunFeedsNothing) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.1, 0.2, 0.3});
    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    PacingLog paced;
    paced.attach(*replay);
    // In a dry run lines are still read and both callbacks still run, but no call reaches the
    // session. The session itself is nevertheless created and destroyed.
    replay->setDryRun(true);
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    EXPECT_GT(paced.started, 3);
    // Each line that was started was also reported as done, although nothing was fed.
    EXPECT_EQ(static_cast<std::size_t>(paced.started), paced.lines.size());
    EXPECT_EQ(paced.frameLines().size(), 3u);
    EXPECT_TRUE(log->calls.empty());
    EXPECT_TRUE(log->destroyed);
}

TEST(ReplayPacing, LineErrorEndsTheReplayOnTheReadingThread) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
    // With a worker thread and inline.
    for (const char *queue : {"replayQueueSize: 4\n", "replayQueueSize: 0\n"}) {
        SCOPED_TRACE(queue);
        auto log = std::make_shared<test::SessionLog>();
        int frames = 0;
        // Throws at the second frame, the one at 0.2. The counter rises only for "monoFeatures",
        // because && skips the increment for other kinds. The log holds one frame afterwards, so
        // the hook runs before a call is recorded.
        log->onCall = [&frames](const std::string &kind) {
            if (kind == "monoFeatures" && ++frames == 2) throw std::runtime_error("bad frame");
        };
        auto replay = test::makeReplay(folder, test::fakeSessionFactory(log), queue);
        replay->setPlaybackSpeed(-1.0);
        // The exception has to come out of runReplay() in both modes, even if the line failed on
        // the worker thread.
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { replay->runReplay(); }),
                  "bad frame");
        EXPECT_TRUE(log->destroyed);
        EXPECT_EQ(replay->getVio(), nullptr);
        // Nothing after the failed line reached the session.
        EXPECT_EQ(log->count("monoFeatures"), 1u);
        // Sensor calls up to the failed frame at 0.2 may be in the log, later ones may not. The
        // small margin absorbs rounding of the times.
        for (const test::SessionCall &call : log->calls) EXPECT_LE(call.time, 0.2 + 1e-9);
        // The error is not thrown again: the replay has ended, so a further step just returns
        // false.
        EXPECT_FALSE(replay->replayOneLine());
    }
}

TEST(ReplayPacing, ReplayThreadErrorIsRethrownByClose) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, {0.1, 0.2});
    auto log = std::make_shared<test::SessionLog>();
    log->onCall = [](const std::string &kind) {
        if (kind == "monoFeatures") throw std::runtime_error("bad frame");
    };
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    replay->setPlaybackSpeed(-1.0);
    testing::internal::CaptureStderr();
    replay->startReplay();
    // Wait until the thread has ended the replay by itself.
    const auto destroyed = [&log] {
        std::lock_guard<std::mutex> lock(log->mutex);
        return log->destroyed;
    };
    const auto start = std::chrono::steady_clock::now();
    // Closing at once could stop the thread before it reaches the failing frame, and there would
    // be no error to rethrow. The limit of 10 seconds keeps a replay that never ends from blocking
    // the loop forever.
    while (!destroyed() && secondsSince(start) < 10.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { replay->close(); }), "bad frame");
    // The capture has run since before startReplay(), so it covers the thread's own warning as
    // well as anything close() prints, and the message may appear only once in total.
    EXPECT_EQ(test::countOccurrences(testing::internal::GetCapturedStderr(),
                                     "Tervalo WARN: Replay stopped by an error: bad frame"),
              1);
    // Reported once.
    replay->close();
}
