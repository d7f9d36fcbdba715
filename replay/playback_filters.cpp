// The filters that choose which stretch of a recording is played and how
// often: the skip and run windows, the frame limit, repetition, and the
// timing of recording-based initialisation.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "replay/input_filters.hpp"
#include "replay/input_line.hpp"

namespace odometry {

namespace {

// Ends the input at the first frame that lies `seconds` or more after the first frame. With a
// limit of 10 and a first frame at 5.0, the frame at 14.9 passes and the one at 15.0 ends the
// input.
class FilterRunUntil : public InputFilter {
public:
    FilterRunUntil(std::shared_ptr<InputFilter> source, double seconds)
        : source(std::move(source)), limit(seconds) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        // Lines without frames neither start the clock nor end the run, whatever their time.
        if (!line.frames) return true;
        // A first time of exactly 0 counts as not yet seen.
        if (startTime == 0.0) startTime = line.time;
        return line.time - startTime < limit;
    }

private:
    std::shared_ptr<InputFilter> source;
    const double limit;
    double startTime = 0.0;
};

// Blanks the lines before the start of the wanted stretch. They still count as read, because
// returning false would end the input instead of skipping ahead.
class FilterSkipUntil : public InputFilter {
public:
    FilterSkipUntil(std::shared_ptr<InputFilter> source, double seconds)
        : source(std::move(source)), limit(seconds) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (line.frames) {
            if (startTime == 0.0) startTime = line.time;
            // Decided before the clearing below, so the frame that reaches the limit is itself
            // kept. Once off, skipping stays off. With a limit of 0 the first frame passes, but
            // lines ahead of it are still blanked.
            if (line.time - startTime >= limit) skipping = false;
        }
        if (skipping) line.clear();
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const double limit;
    double startTime = 0.0;
    bool skipping = true;
};

// Counts lines that carry frames, not single images, so a line with two frames counts once. After
// the last allowed frame, other lines still pass until the next frame line ends the input.
class FilterMaxFrames : public InputFilter {
public:
    FilterMaxFrames(std::shared_ptr<InputFilter> source, std::uint64_t count)
        : source(std::move(source)), maximum(count) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (line.frames) ++count;
        return count <= maximum;
    }

private:
    std::shared_ptr<InputFilter> source;
    const std::uint64_t maximum;
    std::uint64_t count = 0;
};

// Plays the source several times as one continuous input, shifting times and feature ids so that
// they do not clash between plays. With 3 plays, the end of the source is hidden twice and passed
// on the third time.
class FilterRepeatInput : public InputFilter {
public:
    FilterRepeatInput(std::shared_ptr<InputFilter> source, int plays)
        : source(std::move(source)), plays(plays) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) {
            ++finishedPlays;
            if (finishedPlays == plays) return false;
            source->restart();
            line.clear();
            if (!source->read(line)) return false;
            // The next play continues right after the last line played, and
            // its features are new ones.
            timeOffset = lastTime - line.time + 0.0001;
            featureIdOffset = maxFeatureId + 1;
        }
        // Every time the line carries moves alike, so that poses, lidar scans
        // and initialisation poses stay in step with the other inputs.
        line.shiftAllTimes(timeOffset);
        if (line.frames) {
            for (InputFrame &frame : *line.frames) {
                for (tervalo::MonocularFeature &feature : frame.features) {
                    feature.id += featureIdOffset;
                    // Tracks the shifted ids, so each play starts above all earlier ones: with ids
                    // 0 to 99, the second play uses 100 to 199 and the third starts at 200.
                    maxFeatureId = std::max(maxFeatureId, feature.id);
                }
            }
        }
        lastTime = line.time;
        // A trigger answered once must not be answered again by a later play.
        line.triggerTag = -1;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const int plays;
    int finishedPlays = 0;
    double lastTime = 0.0;
    double timeOffset = 0.0;
    int maxFeatureId = 0;
    int featureIdOffset = 0;
};

// Holds back all data until `timing.seconds` after the first initialisation pose, then lets a
// single such pose through. With a first pose at 2.0 and a delay of 3, lines before 5.0 are
// blanked and the first pose at or after 5.0 is released. With no delay, the first pose is
// released at once.
class FilterRecordingInitTiming : public InputFilter {
public:
    FilterRecordingInitTiming(std::shared_ptr<InputFilter> source,
                              const RecordingInitTiming &timing)
        : source(std::move(source)), timing(timing) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!started && line.initialisationPose) {
            started = true;
            startTime = line.time;
        }
        if (!started || timing.seconds > line.time - startTime) {
            line.clear();
            return true;
        }
        if (!released && line.initialisationPose) {
            if (!timing.useVelocity) line.initialisationPose->velocity.reset();
            if (!timing.useOrientation) line.initialisationPose->orientation.reset();
            released = true;
        } else {
            // Removes later poses, so that initialisation is not given twice. Lines without a pose
            // come here too and are unaffected.
            line.initialisationPose.reset();
        }
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const RecordingInitTiming timing;
    bool released = false;
    bool started = false;
    double startTime = 0.0;
};

} // namespace

std::unique_ptr<InputFilter> createFilterRunUntil(std::shared_ptr<InputFilter> source,
                                                  double seconds) {
    return std::make_unique<FilterRunUntil>(std::move(source), seconds);
}

std::unique_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> source,
                                                   double seconds) {
    return std::make_unique<FilterSkipUntil>(std::move(source), seconds);
}

std::unique_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> source,
                                                   int count) {
    // The clamp comes before the cast: -1 cast directly would become a huge unsigned number and
    // lift the limit, whereas here it means 0 frames.
    return std::make_unique<FilterMaxFrames>(std::move(source),
                                             static_cast<std::uint64_t>(std::max(0, count)));
}

std::unique_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> source,
                                                     int plays) {
    return std::make_unique<FilterRepeatInput>(std::move(source), plays);
}

std::unique_ptr<InputFilter> createFilterRecordingInitTiming(std::shared_ptr<InputFilter> source,
                                                             const RecordingInitTiming &timing) {
    return std::make_unique<FilterRecordingInitTiming>(std::move(source), timing);
}

} // namespace odometry
