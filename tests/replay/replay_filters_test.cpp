// The replay's input filters on prepared lines: playback windows, repetition
// and recording-based initialisation; sensor-kind pauses, time shifts and the
// run-time switches; pose, heading and velocity offsets.

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "replay/input_filters.hpp"
#include "tests/replay/filter_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "util/gnss_converter.hpp"

namespace {

using odometry::InputFilter;
using odometry::InputLine;
using test::describe;
using test::framesLine;
using test::sensorLine;
using Strings = std::vector<std::string>;
using FilterFactory = std::function<std::unique_ptr<InputFilter>(std::shared_ptr<InputFilter>)>;

// The descriptions of what the filter returns from the lines, up to its end.
Strings filtered(const FilterFactory &factory, std::vector<InputLine> lines) {
    // The lines come in by value, so the move empties this copy and the case table stays intact
    // for its other uses.
    std::unique_ptr<InputFilter> filter = factory(test::lineSource(std::move(lines)));
    return test::describeAll(test::readAll(*filter));
}

// The warnings that building the filter prints.
std::string warningsOf(const std::function<void()> &build) {
    // Captures can't be nested, and `build` has to return normally: an exception would skip the
    // closing call and leave the capture open. Builds that should throw therefore go through
    // EXPECT_THROW or exceptionText instead.
    testing::internal::CaptureStderr();
    build();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(ReplayFilters, PlaybackWindows) {
    // Expected lines are written as time, colon and one letter per input, with F for frames; "-"
    // is a line that the filter cleared but still returned.
    struct Case {
        const char *name;
        FilterFactory factory;
        std::vector<InputLine> lines;
        Strings expected;
    };
    // Time counts from the first frames line with a nonzero time, not from the first line. In the
    // first case that is 100, so 10 s ends at 110: the sensor line at 110 still passes, because a
    // frames line has to reach the limit, and the frames line at 110 does not come out. With a
    // first frames time of 0 the start is 5, so 14.9 passes (9.9 s) and 15 ends the input.
    const Case cases[] = {
        {"run until 10 s ends at the frames line that reaches it",
         [](auto s) { return odometry::createFilterRunUntil(s, 10.0); },
         {sensorLine(99, "a"), framesLine(100), sensorLine(105, "g"), framesLine(109.99),
          sensorLine(110, "a"), framesLine(110), framesLine(111)},
         {"99:a", "100:F", "105:g", "109.99:F", "110:a"}},
        {"run until: a first frames time of 0 is not a start",
         [](auto s) { return odometry::createFilterRunUntil(s, 10.0); },
         {framesLine(0), framesLine(5), framesLine(14.9), framesLine(15)},
         {"0:F", "5:F", "14.9:F"}},
        {"skip until 5 s clears every line before the frames line that reaches it",
         [](auto s) { return odometry::createFilterSkipUntil(s, 5.0); },
         {sensorLine(99, "a"), framesLine(100), sensorLine(102, "g"), framesLine(104.9),
          framesLine(105), sensorLine(105.5, "a"), framesLine(106)},
         {"-", "-", "-", "-", "105:F", "105.5:a", "106:F"}},
        {"max frames 3 passes three frames lines and ends at the fourth",
         [](auto s) { return odometry::createFilterMaxFrames(s, 3); },
         {framesLine(1), sensorLine(1.5, "a"), framesLine(2), framesLine(3),
          sensorLine(3.5, "g"), framesLine(4), sensorLine(4.5, "a")},
         {"1:F", "1.5:a", "2:F", "3:F", "3.5:g"}},
        {"max frames 0 ends at the first frames line",
         [](auto s) { return odometry::createFilterMaxFrames(s, 0); },
         {sensorLine(0.5, "a"), framesLine(1)},
         {"0.5:a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole lists are compared, so a line returned after the expected end fails the case just
        // as a wrong line does.
        EXPECT_EQ(filtered(c.factory, c.lines), c.expected);
    }
}

TEST(ReplayFilters, RepeatContinuesTimesAndRenumbersFeatures) {
    // The largest feature id of the recording, 9, sits on the second camera of the last line.
    // Renumbering that looked at the first camera or the first line alone would give different ids
    // below.
    InputLine first = framesLine(100.0, 0);
    (*first.frames)[0].features = {{3, 1.f, 2.f}, {7, 3.f, 4.f}};
    // The middle line holds several inputs with times of their own, so the second play shows
    // whether those move together with the line's time.
    InputLine middle = sensorLine(130.0, "GALIT");
    InputLine last = framesLine(160.0, 1, 2);
    (*last.frames)[1].features = {{9, 5.f, 6.f}};
    auto lines = test::lineSource({first, middle, last});
    auto repeat = odometry::createFilterRepeatInput(lines, 2);

    const std::vector<InputLine> played = test::readAll(*repeat);
    ASSERT_EQ(played.size(), 6u);
    // Two plays need one rewind. The test keeps its own pointer to the source so that it can read
    // this counter.
    EXPECT_EQ(lines->restarts, 1);
    // The second play is moved by the length of the recording plus a small gap of 0.0001 s.
    // Without the gap its first line would have the same time as the last line of the first play,
    // 160, and times would no longer strictly grow.
    const double offset = 160.0 - 100.0 + 0.0001;
    const double expectedTimes[] = {100, 130, 160, 100 + offset, 130 + offset, 160 + offset};
    for (std::size_t i = 0; i < played.size(); ++i) {
        SCOPED_TRACE(i);
        const InputLine &line = played[i];
        EXPECT_NEAR(line.time, expectedTimes[i], 1e-9);
        EXPECT_EQ(line.triggerTag, -1) << "triggers are never passed on";
        // Frame entries carry their own time, which has to stay equal to the line's after the
        // move.
        if (line.frames) {
            for (const odometry::InputFrame &frame : *line.frames)
                EXPECT_NEAR(frame.time, line.time, 1e-9);
        }
        // The middle line, played as entries 1 and 4, is the one with a pose. It also has the
        // other inputs, so they are dereferenced below without a check.
        if (line.pose) {
            // Every own time moves with the line.
            EXPECT_NEAR(line.pose->time, line.time, 1e-9);
            EXPECT_NEAR(line.absolutePose->pose.time, line.time, 1e-9);
            EXPECT_NEAR(line.lidar->time, line.time, 1e-9);
            EXPECT_NEAR(line.lidar->endTime, line.time + 0.1, 1e-9);
            EXPECT_NEAR(line.lidar->points[1].time, line.time + 0.1, 1e-9);
            EXPECT_NEAR(line.initialisationPose->time, line.time, 1e-9);
        }
    }
    EXPECT_NEAR(played[3].time, 160.0001, 1e-9);
    // Frame numbers start again; feature ids continue above the first play's.
    EXPECT_EQ(played[3].frameNumber, 0);
    // Ids of the second play grow by the largest id so far plus one, here 9 + 1: 3 becomes 13, 7
    // becomes 17 and 9 becomes 19. None of them can then be taken for a track of the first play.
    EXPECT_EQ((*played[3].frames)[0].features[0].id, 3 + 1 + 9);
    EXPECT_EQ((*played[3].frames)[0].features[1].id, 7 + 1 + 9);
    EXPECT_EQ((*played[5].frames)[1].features[0].id, 9 + 1 + 9);
    // The first play keeps the recorded ids.
    EXPECT_EQ((*played[0].frames)[0].features[1].id, 7);

    // Zero plays repeat endlessly, times growing.
    auto endless = odometry::createFilterRepeatInput(test::lineSource({first, last}), 0);
    // The limit of 40 is needed because this filter has no end; with two lines per play it covers
    // 20 plays and the 19 joins between them.
    const std::vector<InputLine> many = test::readAll(*endless, 40);
    ASSERT_EQ(many.size(), 40u);
    for (std::size_t i = 1; i < many.size(); ++i) EXPECT_GT(many[i].time, many[i - 1].time);
}

TEST(ReplayFilters, RecordingInitTiming) {
    // Four lines carry I, at 2, 4, 7.5 and 8 s, so the cases can show which of them is used and
    // that the others lose it.
    const std::vector<InputLine> lines = {
        sensorLine(1, "a"), sensorLine(2, "I"), sensorLine(3, "g"), sensorLine(4, "I"),
        sensorLine(7, "a"), sensorLine(7.5, "I"), sensorLine(8, "Ig")};
    struct Case {
        odometry::RecordingInitTiming timing;
        Strings expected;
    };
    const Case cases[] = {
        {{0.0, true, true}, {"-", "2:Ivo", "3:g", "4:", "7:a", "7.5:", "8:g"}},
        {{5.0, true, true}, {"-", "-", "-", "-", "7:a", "7.5:Ivo", "8:g"}},
        {{5.0, false, true}, {"-", "-", "-", "-", "7:a", "7.5:Io", "8:g"}},
        {{5.0, true, false}, {"-", "-", "-", "-", "7:a", "7.5:Iv", "8:g"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timing.seconds);
        EXPECT_EQ(filtered([&](auto s) {
                      return odometry::createFilterRecordingInitTiming(s, c.timing);
                  },
                           lines),
                  c.expected);
    }
}

TEST(ReplayFilters, PauseAndShiftTextErrors) {
    const odometry::Parameters parameters;
    // Building is put off in a lambda so that the exception arises inside the check. The text is
    // captured by copy because the argument is gone by then, while `parameters` is captured by
    // reference and has to outlive the cases. A null source is enough, as the text is parsed
    // during construction and no line is read.
    const auto pause = [&](const std::string &text) {
        return [&parameters, text] { odometry::createFilterPauseData(nullptr, text, parameters); };
    };
    const auto shift = [](const std::string &text) {
        return [text] { odometry::createFilterShiftTime(nullptr, text); };
    };
    struct Case {
        std::function<void()> build;
        std::string error;
    };
    // Groups are split at colons and the message quotes just the group that failed. A pause group
    // is a kind followed by start and end pairs, hence an odd token count: "acc,1,2,3" has four
    // and fails, "acc" alone has one and is accepted. Kind names are case-sensitive. A well-formed
    // `null` group stops the parsing, so the `bogus` after it goes unnoticed, but for -shiftTime
    // even `null` needs its second token.
    const Case cases[] = {
        {pause("acc,1,2,3"),
         "Tervalo error: Failed parsing -pauseData type `acc,1,2,3`. Expected odd number of "
         "tokens."},
        {pause("imu,1,2:acc,1"),
         "Tervalo error: Failed parsing -pauseData type `acc,1`. Expected odd number of tokens."},
        {pause("bogus,1,2"), "Tervalo error: Failed to parse -pauseData sensor kind `bogus`."},
        {pause("Gyro,1,2"), "Tervalo error: Failed to parse -pauseData sensor kind `Gyro`."},
        {pause("null:bogus,1,2"), "<no exception>"},
        {pause("acc"), "<no exception>"},
        {shift("frames"),
         "Tervalo error: Failed parsing -shiftTime type `frames`. Expected two tokens."},
        {shift("null"),
         "Tervalo error: Failed parsing -shiftTime type `null`. Expected two tokens."},
        {shift("null,0:bogus,1"), "<no exception>"},
        {shift("all,1:bogus,1"), "Tervalo error: Failed to parse -shiftTime sensor kind `bogus`."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // For a build that throws nothing the helper gives "<no exception>", which lets accepted
        // and rejected texts share one table.
        EXPECT_EQ(test::exceptionText<std::runtime_error>(c.build), c.error);
    }
    // Text that is not a number gives std::invalid_argument. That is a logic_error, not a
    // runtime_error, so these cases can't go through the table above.
    EXPECT_THROW(pause("gyro,x,1")(), std::invalid_argument);
    EXPECT_THROW(shift("frames,abc")(), std::invalid_argument);

    // An interval that ends before it starts is reported but does not stop the build, and the
    // valid pair 5 to 6 after it adds no warning.
    EXPECT_EQ(warningsOf(pause("gyro,3,1,5,6")),
              "Tervalo WARN: -pauseData end time 1.000000 before start time 3.000000 for "
              "`gyro`.\n");
}

TEST(ReplayFilters, PauseDataRemovesKindsDuringIntervals) {
    // Per second from 100 s: a frames line, an IMU line and a GNSS line.
    std::vector<InputLine> lines;
    // This gives 30 lines, at 0, 0.5 and 0.7 s within each second. The frames lines fall on whole
    // seconds, which doubles hold exactly, so the interval limits below are tested right on their
    // edge.
    for (int k = 0; k < 10; ++k) {
        lines.push_back(framesLine(100 + k, k));
        lines.push_back(sensorLine(100.5 + k, "ag"));
        lines.push_back(sensorLine(100.7 + k, "G"));
    }
    // The expected description of a line at relative time t.
    using Expect = std::function<std::string(double t, const std::string &original)>;
    const auto unchanged = [](double, const std::string &original) { return original; };
    // Removes the first occurrence of the letter. The letter must be there: for a missing one,
    // find gives npos and erase throws, which is why the cases test for it first.
    const auto without = [](const std::string &text, char input) {
        std::string result = text;
        result.erase(result.find(input), 1);
        return result;
    };
    struct Case {
        const char *text;
        Expect expect;
        // Lines returned before the data ends.
        std::size_t count;
    };
    // Intervals include their start and exclude their end: "all,2,4" clears the six lines from 2.0
    // to 3.7 and still returns them as "-". "all,3,end" differs, as nothing can follow any more:
    // the input simply ends after the 3 x 3 lines before second 3.
    const Case cases[] = {
        {"all,2,4",
         [](double t, const std::string &o) { return t >= 2 && t < 4 ? "-" : o; }, 30},
        {"all,3,end", unchanged, 9},
        {"frames,0,5",
         [&](double t, const std::string &o) {
             // The interval starting at 0 already covers the very first line. IMU and GNSS lines
             // in it stay whole.
             return t < 5 && o.find('F') != std::string::npos ? without(o, 'F') : o;
         },
         30},
        {"imu,1,2:imu,5,6",
         [&](double t, const std::string &o) {
             // A later group for the same kind replaces the earlier one, so the lines between 1
             // and 2 s are expected unchanged. The kind `imu` takes out both a and g.
             return t >= 5 && t < 6 && o.find('a') != std::string::npos
                        ? without(without(o, 'a'), 'g')
                        : o;
         },
         30},
        {"acc,1,3",
         [&](double t, const std::string &o) {
             // With `acc` the line keeps its g, so it is still passed on with part of its inputs.
             return t >= 1 && t < 3 && o.find('a') != std::string::npos ? without(o, 'a') : o;
         },
         30},
        {"gyro,3,1,5,6",
         [&](double t, const std::string &o) {
             // The reversed pair 3,1 removes nothing, and the pair after it in the same group
             // still applies.
             return t >= 5 && t < 6 && o.find('g') != std::string::npos ? without(o, 'g') : o;
         },
         30},
        {"gnss,4,end",
         [&](double t, const std::string &o) {
             // For a single kind, `end` removes that input up to the last line but lets the other
             // lines through, so the count stays 30.
             return t >= 4 && o.find('G') != std::string::npos ? without(o, 'G') : o;
         },
         30},
        {"null:frames,1,2", unchanged, 30},
        {"frames,1,2:null",
         [&](double t, const std::string &o) {
             // `null` drops what follows it; groups before it stay in force.
             return t >= 1 && t < 2 && o.find('F') != std::string::npos ? without(o, 'F') : o;
         },
         30},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The reversed interval in one of the texts prints a warning. It is captured and thrown
        // away here, since PauseAndShiftTextErrors checks its wording.
        testing::internal::CaptureStderr();
        const Strings result = filtered(
            [&](auto s) { return odometry::createFilterPauseData(s, c.text, parameters); }, lines);
        testing::internal::GetCapturedStderr();
        // This has to stop the test on a mismatch, because the loop indexes `lines` by positions
        // of the result.
        ASSERT_EQ(result.size(), c.count);
        for (std::size_t i = 0; i < result.size(); ++i) {
            // `filtered` worked on a copy, so `lines[i]` is still the unfiltered line from which
            // the expectation is derived.
            EXPECT_EQ(result[i], c.expect(lines[i].time - 100, describe(lines[i]))) << i;
        }
    }
}

TEST(ReplayFilters, PauseDataDarkensAndFreezesImages) {
    // Frames each second from 100 s; camera 0's image has the value 100 + k,
    // camera 1 has an empty image handle.
    const auto makeLines = [] {
        // Called once for each filter, so the freeze check does not start from the lines that the
        // occlusion filter was given.
        std::vector<InputLine> lines;
        for (int k = 0; k < 10; ++k) {
            InputLine line = framesLine(100 + k, k, 2);
            // The bitmaps are absent on a line from the fixture and have to be created before an
            // element can be assigned.
            line.bitmaps.emplace();
            (*line.bitmaps)[0] = test::flatImage(100 + k);
            (*line.bitmaps)[1] = nullptr;
            lines.push_back(line);
        }
        return lines;
    };
    const auto valuesOf = [](const std::vector<InputLine> &lines) {
        std::vector<int> values;
        for (const InputLine &line : lines) {
            // An empty image handle has to come through as empty, neither darkened nor replaced by
            // a frozen image.
            EXPECT_EQ(line.bitmaps->at(1), nullptr);
            // The images are uniform, so one pixel speaks for the whole image.
            values.push_back(line.bitmaps->at(0)->asMat().at<std::uint8_t>(0, 0));
        }
        return values;
    };
    odometry::Parameters parameters;
    // Chosen so that the rounding shows: 102 x 0.5 is 51, and 103 x 0.5 is 51.5, which is expected
    // as 52, where cutting off the fraction would give 51.
    parameters.tracker.occlusionBrightness = 0.5f;

    auto occlusion =
        odometry::createFilterPauseData(test::lineSource(makeLines()), "occlusion,2,4", parameters);
    EXPECT_EQ(valuesOf(test::readAll(*occlusion)),
              (std::vector<int>{100, 101, 51, 52, 104, 105, 106, 107, 108, 109}));

    // The images of the first frozen line stand in until the interval ends.
    auto freeze = odometry::createFilterPauseData(test::lineSource(makeLines()), "freeze,5,8", parameters);
    // The image from 5 s also stands in at 6 and 7 s. At 8 s, the excluded end, the line's own
    // image is back.
    EXPECT_EQ(valuesOf(test::readAll(*freeze)),
              (std::vector<int>{100, 101, 102, 103, 104, 105, 105, 105, 108, 109}));
}

TEST(ReplayFilters, ShiftTimeMovesTimesByKind) {
    // Every time a line carries: the line's, its frame entries', and the own
    // times of its poses and lidar scan.
    const auto times = [](const InputLine &line) {
        // Optional inputs add their part only when present, so an expected text also fixes which
        // inputs the line still carries.
        std::string text = "t=" + test::number(line.time);
        if (line.frames) text += " f=" + test::number((*line.frames)[0].time);
        if (line.pose) text += " pose=" + test::number(line.pose->time);
        if (line.absolutePose) text += " abs=" + test::number(line.absolutePose->pose.time);
        if (line.lidar) {
            text += " lidar=" + test::number(line.lidar->time) + "/" +
                    test::number(line.lidar->endTime) + "/" +
                    test::number(line.lidar->points[1].time);
        }
        if (line.initialisationPose) text += " init=" + test::number(line.initialisationPose->time);
        return text;
    };
    // The kinds are on separate lines to show which one a shift moves; the "ag" line holds two
    // kinds at once. G, X and R lines each carry a pose but belong to different kinds.
    const std::vector<InputLine> lines = {framesLine(10), sensorLine(10, "a"),
                                          sensorLine(10, "g"), sensorLine(10, "ag"),
                                          sensorLine(10, "G"), sensorLine(10, "X"),
                                          sensorLine(10, "R"), sensorLine(10, "A"),
                                          sensorLine(10, "L"), sensorLine(10, "I")};
    struct Case {
        const char *text;
        Strings expected;
    };
    const Case cases[] = {
        {"frames,0.5",
         {"t=10.5 f=10.5", "t=10", "t=10", "t=10", "t=10 pose=10", "t=10 pose=10",
          "t=10 pose=10", "t=10 abs=10", "t=10 lidar=10/10.1/10.1", "t=10 init=10"}},
        {"all,1:frames,0.5",
         {"t=11 f=11.5", "t=11", "t=11", "t=11", "t=11 pose=11", "t=11 pose=11", "t=11 pose=11",
          "t=11 abs=11", "t=11 lidar=11/11.1/11.1", "t=11 init=11"}},
        {"acc,0.1:imu,0.2",
         {"t=10 f=10", "t=10.3", "t=10.2", "t=10.5", "t=10 pose=10", "t=10 pose=10", "t=10 pose=10",
          "t=10 abs=10", "t=10 lidar=10/10.1/10.1", "t=10 init=10"}},
        {"gnss,2:external,3:lidar,-0.5",
         {"t=10 f=10", "t=10", "t=10", "t=10", "t=12 pose=12", "t=13 pose=13", "t=10 pose=10",
          "t=13 abs=13", "t=9.5 lidar=9.5/9.6/9.6", "t=10 init=10"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A new filter over a new source is built per text, so no case depends on what an earlier
        // one read.
        auto shift = odometry::createFilterShiftTime(test::lineSource(lines), c.text);
        Strings result;
        for (const InputLine &line : test::readAll(*shift)) result.push_back(times(line));
        EXPECT_EQ(result, c.expected);
    }
}

TEST(ReplayFilters, SwitchesPauseGnssAndDarkenImages) {
    const std::vector<InputLine> lines = {sensorLine(1, "GaV"), sensorLine(2, "X"),
                                          sensorLine(3, "R"), sensorLine(4, "A")};
    // The test keeps the source so that it can rewind it under the same filter. A new filter for
    // each pass would lose the switch state that is being tested.
    auto gnssSource = test::lineSource(lines);
    auto gnss = odometry::createInputFilterGnssPause(gnssSource);
    const auto pass = [&] {
        gnssSource->next = 0;
        return test::describeAll(test::readAll(*gnss));
    };
    EXPECT_EQ(pass(), (Strings{"1:aGV", "2:X", "3:R", "4:A"}));
    // toggle returns the state after the switch, so true means that the pause is now on.
    EXPECT_TRUE(gnss->toggle());
    // The pause takes G and V off the first line and leaves its a. X and A go as well, while R
    // stays. A line that loses its last input is still returned, as "2:", so its time is not lost.
    EXPECT_EQ(pass(), (Strings{"1:a", "2:", "3:R", "4:"}));
    EXPECT_FALSE(gnss->toggle());
    EXPECT_EQ(pass(), (Strings{"1:aGV", "2:X", "3:R", "4:A"}));

    InputLine frames = framesLine(1, 0, 2);
    frames.bitmaps.emplace();
    (*frames.bitmaps)[0] = test::flatImage(200);
    (*frames.bitmaps)[1] = nullptr;
    const odometry::Parameters parameters;
    auto occlusionSource = test::lineSource({frames});
    auto occlusion = odometry::createInputFilterSimulatedOcclusion(occlusionSource, parameters);
    // Rewinding hands the filter the same line again, so a change of the value can come from the
    // switch alone.
    const auto value = [&] {
        occlusionSource->next = 0;
        InputLine line;
        // EXPECT rather than ASSERT, because an ASSERT would return without a value from a lambda
        // that gives an int.
        EXPECT_TRUE(occlusion->read(line));
        return static_cast<int>(line.bitmaps->at(0)->asMat().at<std::uint8_t>(0, 0));
    };
    EXPECT_EQ(value(), 200);
    EXPECT_TRUE(occlusion->toggle());
    // 200 times the default brightness 0.05.
    EXPECT_EQ(value(), 10);
}

TEST(ReplayFilters, OffsetTextWarnings) {
    struct Case {
        std::function<void()> build;
        std::string warning;
    };
    // As in PauseAndShiftTextErrors, the build is put off and needs no source, but here a
    // malformed group is expected to warn and be skipped instead of throwing.
    const auto pose = [](const std::string &text) {
        return [text] { odometry::createFilterPoseOffset(nullptr, text); };
    };
    const auto velocity = [](const std::string &text) {
        return [text] { odometry::createFilterVelocityOffset(nullptr, text); };
    };
    const std::string position =
        "Tervalo WARN: Failed parsing position for sensor kind `gnss-pos` in -poseOffset "
        "(skipping).\n";
    // A position takes three numbers, an orientation four and a heading one; an empty token as in
    // "1,,3" counts as a failure too. A velocity takes one number or three, and a percent sign is
    // accepted. After `bogus` the valid group brings no second warning, so parsing goes on past an
    // unknown kind.
    const Case cases[] = {
        {pose("gnss-pos,1,2,3:gnss-ori,1,0,0,0:gnss-heading,5"), ""},
        {pose("gnss-pos,1,2"), position},
        {pose("gnss-pos,1,,3"), position},
        {pose("gnss-ori,1,0,0"),
         "Tervalo WARN: Failed parsing orientation for sensor kind `gnss-ori` in -poseOffset "
         "(skipping).\n"},
        {pose("gnss-heading,1,2"),
         "Tervalo WARN: Failed parsing heading for sensor kind `gnss-heading` in -poseOffset "
         "(skipping).\n"},
        {pose("bogus,1,2:gnss-pos,1,2,3"),
         "Tervalo WARN: Failed to parse -poseOffset sensor kind `bogus`.\n"},
        {velocity("10"), ""},
        {velocity("1,2,50%"), ""},
        {velocity("1,2"), "Tervalo WARN: Failed parsing -velocityOffset (skipping).\n"},
        {velocity("1,,3"), "Tervalo WARN: Failed parsing -velocityOffset (skipping).\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warning);
        EXPECT_EQ(warningsOf(c.build), c.warning);
    }
    // A token that is not a number is not covered by the warnings: the parser's exception reaches
    // the caller.
    EXPECT_THROW(pose("gnss-pos,a,1,2")(), std::invalid_argument);
    EXPECT_THROW(velocity("1,x,3")(), std::invalid_argument);
    // A group without a kind.
    EXPECT_THROW(pose("gnss-pos,1,2,3::gnss-ori,1,0,0,0")(), std::runtime_error);
}

TEST(ReplayFilters, PoseOffsetsMoveAndTurnPoses) {
    // These must be the coordinates that the fixture gives its poses, because the expected
    // positions below are measured from here and the first pose is expected at zero.
    const Eigen::Vector3d origin(60.0, 25.0, 10.0);
    const util::GnssConverter enu(origin);
    // The tilt is about x so that it does not commute with a turn about z; a filter multiplying in
    // the wrong order would then give another orientation.
    const Eigen::Quaterniond turned(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()));
    // A pose at the origin with an orientation and a covariance, one 10 m east
    // without orientation, and an external velocity.
    InputLine first = sensorLine(1, "G");
    // The order differs between the two types: x, y, z, w here, but w first in Eigen's
    // constructor.
    first.pose->enuOrientation = {turned.x(), turned.y(), turned.z(), turned.w()};
    // The three variances differ, so a quarter turn can be seen: the variance along east changes
    // from 1 to 4.
    first.pose->enuPositionCovariance = {{{1, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    InputLine second = sensorLine(2, "X");
    const Eigen::Vector3d east = enu.enuToWgs({10, 0, 0});
    second.pose->coordinates = {east.x(), east.y(), east.z()};
    InputLine moving = sensorLine(3, "V");
    moving.externalVelocity->velocity = {1, 0, 0};
    const std::vector<InputLine> lines = {first, second, moving};

    const Eigen::Quaterniond yaw90(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    // Eigen takes w first, so this is a half turn about z.
    const Eigen::Quaterniond yaw180(0, 0, 0, 1);
    struct Case {
        const char *text;
        Eigen::Vector3d firstEnu, secondEnu;
        Eigen::Quaterniond orientation;
        double eastVariance;
        Eigen::Vector3d velocity;
    };
    // A position offset moves the X pose as well as the G pose. An orientation offset is given w
    // first and multiplies from the left, leaving positions and velocity alone. A heading of 90
    // turns everything counterclockwise: 10 m east becomes 10 m north, velocity {1, 0, 0} becomes
    // {0, 1, 0}, and the covariance turns along. A malformed second `gnss-pos` also cancels the
    // valid one before it, whereas an unknown kind leaves the others in force.
    const Case cases[] = {
        {"gnss-pos,1,2,3", {1, 2, 3}, {11, 2, 3}, turned, 1, {1, 0, 0}},
        {"gnss-pos,10%,0,0", {1, 0, 0}, {11, 0, 0}, turned, 1, {1, 0, 0}},
        {"gnss-ori,1,0,0,0", {0, 0, 0}, {10, 0, 0}, turned, 1, {1, 0, 0}},
        {"gnss-ori,0,0,0,1", {0, 0, 0}, {10, 0, 0}, yaw180 * turned, 1, {1, 0, 0}},
        {"gnss-heading,90", {0, 0, 0}, {0, 10, 0}, yaw90 * turned, 4, {0, 1, 0}},
        {"gnss-pos,1,2,3:gnss-pos,1", {0, 0, 0}, {10, 0, 0}, turned, 1, {1, 0, 0}},
        {"bogus,1,2:gnss-pos,1,2,3", {1, 2, 3}, {11, 2, 3}, turned, 1, {1, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        auto filter = odometry::createFilterPoseOffset(test::lineSource(lines), c.text);
        testing::internal::GetCapturedStderr();
        const std::vector<InputLine> result = test::readAll(*filter);
        ASSERT_EQ(result.size(), 3u);
        const auto enuOf = [&](const InputLine &line) {
            const tervalo::WgsCoordinates &w = line.pose->coordinates;
            return enu.wgsToEnu({w.latitude, w.longitude, w.altitude});
        };
        EXPECT_LT((enuOf(result[0]) - c.firstEnu).norm(), 1e-6);
        EXPECT_LT((enuOf(result[1]) - c.secondEnu).norm(), 1e-6);
        const tervalo::Quaternion &q = result[0].pose->enuOrientation;
        // A quaternion and its negative describe the same turn, so the absolute value of the dot
        // product is compared with 1.
        EXPECT_NEAR(std::abs(Eigen::Quaterniond(q.w, q.x, q.y, q.z).dot(c.orientation)), 1.0,
                    1e-9);
        // An orientation that was not given stays not given.
        const tervalo::Quaternion &none = result[1].pose->enuOrientation;
        EXPECT_TRUE(none.x == 0 && none.y == 0 && none.z == 0 && none.w == 0);
        EXPECT_NEAR(result[0].pose->enuPositionCovariance[0][0], c.eastVariance, 1e-12);
        const tervalo::Vector3d &v = result[2].externalVelocity->velocity;
        EXPECT_LT((Eigen::Vector3d(v.x, v.y, v.z) - c.velocity).norm(), 1e-12);
    }
}

TEST(ReplayFilters, HeadingAndVelocityOffsets) {
    // The sum goes past a full turn, which shows that the filter adds the offset and leaves the
    // result above 360.
    auto heading = odometry::createFilterHeadingOffset(test::lineSource({sensorLine(1, "h")}), 5.0f);
    InputLine line;
    ASSERT_TRUE(heading->read(line));
    EXPECT_EQ(*line.heading, 363.0f) << "no wrapping";

    const auto velocityLine = [](double t, tervalo::Vector3d v) {
        InputLine l = sensorLine(t, "V");
        l.externalVelocity->velocity = v;
        return l;
    };
    // The IMU line in between has no velocity and must pass without trouble. It also puts the
    // second velocity at index 2 of the result.
    const std::vector<InputLine> lines = {velocityLine(1, {2, 4, -6}), sensorLine(1.5, "a"),
                                          velocityLine(2, {0, 0, 0})};
    struct Case {
        const char *text;
        tervalo::Vector3d first, second;
    };
    // One number applies to the three axes, so 10 turns {2, 4, -6} into {12, 14, 4}. A percentage
    // is expected to act as a fixed offset taken from the first velocity: 50% of {2, 4, -6} is {1,
    // 2, -3}, and that is added to the later zero velocity too. Malformed texts leave the
    // velocities as they were.
    const Case cases[] = {
        {"10", {12, 14, 4}, {10, 10, 10}},
        {"1,2,3", {3, 6, -3}, {1, 2, 3}},
        {"50%", {3, 6, -9}, {1, 2, -3}},
        {"1,2", {2, 4, -6}, {0, 0, 0}},
        {"1,,3", {2, 4, -6}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        auto filter = odometry::createFilterVelocityOffset(test::lineSource(lines), c.text);
        testing::internal::GetCapturedStderr();
        const std::vector<InputLine> result = test::readAll(*filter);
        ASSERT_EQ(result.size(), 3u);
        const tervalo::Vector3d &a = result[0].externalVelocity->velocity;
        const tervalo::Vector3d &b = result[2].externalVelocity->velocity;
        // Exact comparison works because the inputs and results are small whole numbers, which
        // doubles hold without rounding.
        EXPECT_EQ(std::vector<double>({a.x, a.y, a.z, b.x, b.y, b.z}),
                  std::vector<double>(
                      {c.first.x, c.first.y, c.first.z, c.second.x, c.second.y, c.second.z}));
    }
}
