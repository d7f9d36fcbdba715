// The filters that act by the kind of sensor data a line carries: pauses of
// chosen kinds during chosen intervals, constant time shifts per kind, and
// the two switches a running replay flips (GNSS pause, simulated occlusion).

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_line.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace odometry {

namespace {

using Bitmaps = std::map<int, std::shared_ptr<util::Bitmap>>;

// Ties one spelling accepted in a filter text to the code of its kind. Several spellings may share
// a code: "acc" and "accelerometer" address the same settings.
struct KindName {
    const char *name;
    int code;
};

// The codes are keys of FilterPauseData's interval map. They must stay non-negative, because
// kindCode() gives -1 for an unknown name. PAUSE_OCCLUSION and PAUSE_FREEZE drop no data; they
// change the images of a line during their intervals.
enum PauseKind {
    PAUSE_ALL = 0,
    PAUSE_IMU,
    PAUSE_ACC,
    PAUSE_GYRO,
    PAUSE_BAROMETER,
    PAUSE_MAG,
    PAUSE_FRAMES,
    PAUSE_GNSS,
    PAUSE_LIDAR,
    PAUSE_EXTERNAL,
    PAUSE_JSONL,
    PAUSE_FEATURES,
    PAUSE_OCCLUSION,
    PAUSE_VELOCITY,
    PAUSE_ALTITUDE,
    PAUSE_VPS,
    PAUSE_FREEZE,
    PAUSE_HEADING,
};

// Names match exactly, including case. A new kind needs a code, a row here and a question in
// FilterPauseData::read(); with the row alone the name would be accepted and have no effect.
constexpr KindName PAUSE_KINDS[] = {
    {"all", PAUSE_ALL},
    {"imu", PAUSE_IMU},
    {"acc", PAUSE_ACC},
    {"accelerometer", PAUSE_ACC},
    {"gyro", PAUSE_GYRO},
    {"gyroscope", PAUSE_GYRO},
    {"barometer", PAUSE_BAROMETER},
    {"mag", PAUSE_MAG},
    {"magnetometer", PAUSE_MAG},
    {"frames", PAUSE_FRAMES},
    {"gnss", PAUSE_GNSS},
    {"gps", PAUSE_GNSS},
    {"lidar", PAUSE_LIDAR},
    {"external", PAUSE_EXTERNAL},
    {"externalPose", PAUSE_EXTERNAL},
    {"jsonl", PAUSE_JSONL},
    {"features", PAUSE_FEATURES},
    {"occlusion", PAUSE_OCCLUSION},
    {"velocity", PAUSE_VELOCITY},
    {"speed", PAUSE_VELOCITY},
    {"altitude", PAUSE_ALTITUDE},
    {"vps", PAUSE_VPS},
    {"freeze", PAUSE_FREEZE},
    {"heading", PAUSE_HEADING},
};

// The codes index FilterShiftTime's offset array, so they must run from 0 without gaps. There is
// no code for jsonl, occlusion or freeze, and asking to shift one of those is an error.
enum ShiftKind {
    SHIFT_ALL = 0,
    SHIFT_IMU,
    SHIFT_ACC,
    SHIFT_GYRO,
    SHIFT_BAROMETER,
    SHIFT_MAG,
    SHIFT_FRAMES,
    SHIFT_GNSS,
    SHIFT_LIDAR,
    SHIFT_EXTERNAL,
    SHIFT_FEATURES,
    SHIFT_VELOCITY,
    SHIFT_ALTITUDE,
    SHIFT_VPS,
    SHIFT_HEADING,
    // Sizes the offset array and must stay last; a kind added after it would index past the end.
    SHIFT_KIND_COUNT,
};

constexpr KindName SHIFT_KINDS[] = {
    {"all", SHIFT_ALL},
    {"imu", SHIFT_IMU},
    {"acc", SHIFT_ACC},
    {"accelerometer", SHIFT_ACC},
    {"gyro", SHIFT_GYRO},
    {"gyroscope", SHIFT_GYRO},
    {"barometer", SHIFT_BAROMETER},
    {"mag", SHIFT_MAG},
    {"magnetometer", SHIFT_MAG},
    {"frames", SHIFT_FRAMES},
    {"gnss", SHIFT_GNSS},
    {"gps", SHIFT_GNSS},
    {"lidar", SHIFT_LIDAR},
    {"external", SHIFT_EXTERNAL},
    {"externalPose", SHIFT_EXTERNAL},
    {"features", SHIFT_FEATURES},
    {"velocity", SHIFT_VELOCITY},
    {"speed", SHIFT_VELOCITY},
    {"altitude", SHIFT_ALTITUDE},
    {"vps", SHIFT_VPS},
    {"heading", SHIFT_HEADING},
};

// The code of an exactly matching name; -1 for none.
template <std::size_t N> int kindCode(const KindName (&kinds)[N], const std::string &name) {
    for (const KindName &kind : kinds) {
        if (name == kind.name) return kind.code;
    }
    return -1;
}

std::vector<std::string> splitText(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    util::split(text, delimiter, pieces);
    return pieces;
}

// Scales every image in place (saturating); images of empty handles have no
// pixels to scale.
void darken(Bitmaps &bitmaps, float factor) {
    for (auto &[camera, bitmap] : bitmaps) {
        if (!bitmap || bitmap->isEmpty()) continue;
        cv::Mat &image = bitmap->asMat();
        // Passing the image's own type keeps the depth and channels, so the result fits the
        // existing pixels and they are overwritten. Other holders of the same image see it
        // darkened too.
        image.convertTo(image, image.type(), factor, 0.0);
    }
}

// Drops or alters data while its time lies in an interval of its kind. Times count from the first
// line with frames, not from the start of the recording. The constructor fills the interval lists;
// read() questions them through isPaused().
class FilterPauseData : public InputFilter {
public:
    // The text holds groups parted by ':', each a kind followed by start,end pairs.
    // "gyro,1,2,5,end" has five tokens and gives two intervals: 1 up to 2, and 5 onwards. The
    // parameter hides the member of the same name and is empty once moved from, so the body must
    // not use `source`.
    FilterPauseData(std::shared_ptr<InputFilter> source, const std::string &text,
                    const Parameters &parameters)
        : source(std::move(source)), occlusionFactor(parameters.tracker.occlusionBrightness) {
        for (const std::string &group : splitText(text, ':')) {
            const std::vector<std::string> tokens = splitText(group, ',');
            // A name plus whole pairs makes an odd count; an even one means that an end is
            // missing. A name alone passes and leaves the kind without intervals.
            if (tokens.size() % 2 == 0) {
                util::throwError("Failed parsing -pauseData type `%s`. Expected odd number of "
                                 "tokens.",
                                 group.c_str());
            }
            const std::string &name = tokens[0];
            // Ends the parsing, so groups after a "null" group are ignored while those before it
            // stay in force.
            if (name == "null") break;
            const int code = kindCode(PAUSE_KINDS, name);
            if (code < 0) {
                util::throwError("Failed to parse -pauseData sensor kind `%s`.", name.c_str());
            }
            std::vector<PauseInterval> &list = intervals[code];
            // A later group replaces an earlier one of the same code instead of adding to it:
            // after "acc,1,2:accelerometer,5,6" only 5 to 6 remains.
            list.clear();
            for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
                // std::stod throws on text that does not begin with a number.
                const double start = std::stod(tokens[i]);
                const double end = tokens[i + 1] == "end" ? -1.0 : std::stod(tokens[i + 1]);
                // The open end is stored as -1, which is below any usual start, so it has to be
                // exempted here. Only the reversed pair is dropped; the group's other pairs still
                // count.
                if (start > end && end != -1.0) {
                    util::warn("-pauseData end time %f before start time %f for `%s`.\n", end,
                               start, name.c_str());
                    continue;
                }
                list.push_back(PauseInterval{name, false, start, end});
            }
        }
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        // The clock starts at the first line with frames, before any pause is looked at, so a
        // paused first frame still sets the origin.
        if (!started && line.frames) {
            started = true;
            firstFrameTime = line.time;
        }
        // Until the first frames arrive t is 0, so an interval that starts at 0 also covers the
        // lines before them. With the first frame at 100.0, a line at 102.5 has t = 2.5.
        const double t = started ? line.time - firstFrameTime : 0.0;

        if (isPaused(PAUSE_ALL, t)) {
            // An open-ended pause of everything can never end, so it finishes the replay as the
            // end of the input would. The active flag tells which interval answered: with
            // "all,2,3,10,end", t = 2.5 marks only the first and the line is blanked, while t = 10
            // marks the second and returns false.
            for (const PauseInterval &interval : intervals[PAUSE_ALL]) {
                if (interval.active && interval.end == -1.0) return false;
            }
            // The blanked line is still handed on, so the caller keeps reading and reaches the
            // lines after the pause.
            line.clear();
            return true;
        }

        // The order of the questions matters: a question marks the interval
        // that answers it active.
        if (line.accelerometer && (isPaused(PAUSE_ACC, t) || isPaused(PAUSE_IMU, t)))
            line.accelerometer.reset();
        if (line.gyroscope && (isPaused(PAUSE_GYRO, t) || isPaused(PAUSE_IMU, t)))
            line.gyroscope.reset();
        if (line.barometer && isPaused(PAUSE_BAROMETER, t)) line.barometer.reset();
        if (line.magnetometer && isPaused(PAUSE_MAG, t)) line.magnetometer.reset();
        if (line.worldMagneticField && isPaused(PAUSE_MAG, t)) line.worldMagneticField.reset();
        if (line.lidar && isPaused(PAUSE_LIDAR, t)) line.lidar.reset();
        if (line.absolutePose && isPaused(PAUSE_EXTERNAL, t)) line.absolutePose.reset();
        if (line.rawJson && isPaused(PAUSE_JSONL, t)) line.rawJson.reset();
        if (line.lineFeatures && isPaused(PAUSE_FEATURES, t)) line.lineFeatures.reset();
        if (line.externalVelocity && isPaused(PAUSE_VELOCITY, t)) line.externalVelocity.reset();
        if (line.speed && isPaused(PAUSE_VELOCITY, t)) line.speed.reset();
        if (line.altitude && isPaused(PAUSE_ALTITUDE, t)) line.altitude.reset();
        if (line.vpsPoints && isPaused(PAUSE_VPS, t)) line.vpsPoints.reset();
        if (line.vpsCoordinates && isPaused(PAUSE_VPS, t)) line.vpsCoordinates.reset();
        if (line.heading && isPaused(PAUSE_HEADING, t)) line.heading.reset();
        // Type 0 poses follow the gnss kind and type 1 poses the external kind; poses of other
        // types pass.
        if (line.pose && ((line.pose->type == 0 && isPaused(PAUSE_GNSS, t)) ||
                          (line.pose->type == 1 && isPaused(PAUSE_EXTERNAL, t)))) {
            line.pose.reset();
        }
        // The images go with their frame entries, which also leaves the two image steps below
        // nothing to work on.
        if (line.frames && isPaused(PAUSE_FRAMES, t)) {
            line.frames.reset();
            line.bitmaps.reset();
        }

        // Darkening has to come before freezing. freeze() puts shared stored images on the line,
        // and darkening those in place would dim them further with each line.
        if (line.bitmaps && isPaused(PAUSE_OCCLUSION, t)) darken(*line.bitmaps, occlusionFactor);
        if (line.bitmaps && isPaused(PAUSE_FREEZE, t)) freeze(*line.bitmaps);

        // Looks for finished intervals at most once per second of replay time: after a check at
        // 1.2 the next comes beyond 2.2. Pausing does not depend on it, because isPaused()
        // compares the times itself.
        if (t > lastExpiryCheck + 1.0) {
            lastExpiryCheck = t;
            expire(t);
        }
        return true;
    }

private:
    struct PauseInterval {
        std::string kind;
        bool active = false;
        double start = 0.0;
        // -1: open-ended.
        double end = -1.0;
    };

    // Marks the first interval of the kind that contains t active.
    bool isPaused(int kind, double t) {
        const auto found = intervals.find(kind);
        if (found == intervals.end()) return false;
        for (PauseInterval &interval : found->second) {
            if (t >= interval.start && (t < interval.end || interval.end == -1.0)) {
                interval.active = true;
                return true;
            }
        }
        return false;
    }

    // The first frozen line's images stand in for every later line's.
    void freeze(Bitmaps &bitmaps) {
        // Captures only while nothing is stored. If every image of the line is empty, nothing gets
        // stored and the next line tries again.
        if (frozen.empty()) {
            for (const auto &[camera, bitmap] : bitmaps) {
                if (bitmap && !bitmap->isEmpty()) frozen[camera] = bitmap->clone();
            }
        }
        for (auto &[camera, bitmap] : bitmaps) {
            const auto image = frozen.find(camera);
            // A camera that had no image at the capture gets a null handle for as long as the
            // stored images are in use.
            bitmap = image == frozen.end() ? nullptr : image->second;
        }
    }

    // Ends the intervals that are over; the next freeze captures new images.
    void expire(double t) {
        for (auto &[kind, list] : intervals) {
            for (PauseInterval &interval : list) {
                // Open-ended intervals fail the test for a non-negative end and stay active.
                if (interval.active && interval.end >= 0.0 && interval.end <= t) {
                    interval.active = false;
                    frozen.clear();
                }
            }
        }
    }

    std::shared_ptr<InputFilter> source;
    std::map<int, std::vector<PauseInterval>> intervals;
    bool started = false;
    double firstFrameTime = 0.0;
    double lastExpiryCheck = 0.0;
    const float occlusionFactor;
    Bitmaps frozen;
};

// Moves the times of lines by a constant per kind. It changes times only and keeps the order of
// the source, so shifted lines can come out with times that no longer rise.
class FilterShiftTime : public InputFilter {
public:
    FilterShiftTime(std::shared_ptr<InputFilter> source, const std::string &text)
        : source(std::move(source)) {
        // std::array leaves its doubles uninitialised, and read() adds the offsets of kinds that
        // were never named.
        offsets.fill(0.0);
        for (const std::string &group : splitText(text, ':')) {
            const std::vector<std::string> tokens = splitText(group, ',');
            if (tokens.size() != 2) {
                util::throwError("Failed parsing -shiftTime type `%s`. Expected two tokens.",
                                 group.c_str());
            }
            const std::string &name = tokens[0];
            if (name == "null") break;
            const int code = kindCode(SHIFT_KINDS, name);
            if (code < 0) {
                util::throwError("Failed to parse -shiftTime sensor kind `%s`.", name.c_str());
            }
            // A repeated kind overwrites its offset; the values do not add up.
            offsets[static_cast<std::size_t>(code)] = std::stod(tokens[1]);
        }
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        // Frame times are moved before the test for "all", so this offset reaches them in both
        // cases.
        const double frames = offset(SHIFT_FRAMES);
        if (line.frames && frames != 0.0) {
            for (InputFrame &frame : *line.frames) frame.time += frames;
        }
        // A non-zero "all" offset takes the place of the sums below; the offsets of single kinds
        // then do not enter the line time.
        if (offset(SHIFT_ALL) != 0.0) {
            line.shiftAllTimes(offset(SHIFT_ALL));
            return true;
        }

        // The own times of poses and lidar scans move with the line time, so
        // that the session sees them shifted too.
        double shift = 0.0;
        // Offsets add up: with "acc,0.02:imu,0.1" an accelerometer line moves by 0.12 and a
        // gyroscope line by 0.1.
        if (line.accelerometer) shift += offset(SHIFT_ACC) + offset(SHIFT_IMU);
        if (line.gyroscope) shift += offset(SHIFT_GYRO) + offset(SHIFT_IMU);
        if (line.barometer) shift += offset(SHIFT_BAROMETER);
        if (line.magnetometer) shift += offset(SHIFT_MAG);
        if (line.worldMagneticField) shift += offset(SHIFT_MAG);
        if (line.lidar) {
            shift += offset(SHIFT_LIDAR);
            shiftLidarTimes(*line.lidar, offset(SHIFT_LIDAR));
        }
        if (line.absolutePose) {
            shift += offset(SHIFT_EXTERNAL);
            line.absolutePose->pose.time += offset(SHIFT_EXTERNAL);
        }
        if (line.lineFeatures) shift += offset(SHIFT_FEATURES);
        if (line.externalVelocity) shift += offset(SHIFT_VELOCITY);
        if (line.speed) shift += offset(SHIFT_VELOCITY);
        if (line.altitude) shift += offset(SHIFT_ALTITUDE);
        if (line.vpsPoints) shift += offset(SHIFT_VPS);
        if (line.vpsCoordinates) shift += offset(SHIFT_VPS);
        if (line.heading) shift += offset(SHIFT_HEADING);
        if (line.frames) shift += frames;
        if (line.pose && (line.pose->type == 0 || line.pose->type == 1)) {
            const double poseShift = offset(line.pose->type == 0 ? SHIFT_GNSS : SHIFT_EXTERNAL);
            shift += poseShift;
            line.pose->time += poseShift;
        }
        // Applied once, after everything the line carries has added its share.
        line.time += shift;
        return true;
    }

private:
    double offset(ShiftKind kind) const { return offsets[static_cast<std::size_t>(kind)]; }

    std::shared_ptr<InputFilter> source;
    std::array<double, SHIFT_KIND_COUNT> offsets;
};

// Removes position input while switched on. The source is still read, so the replay moves on and
// what was removed is not delivered later.
class InputFilterGnssPauseImpl : public InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> source)
        : source(std::move(source)) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!on) return true;
        line.absolutePose.reset();
        line.externalVelocity.reset();
        // Ground truth is no input of the odometry; it stays.
        if (line.pose && (line.pose->type == 0 || line.pose->type == 1)) line.pose.reset();
        return true;
    }

    // Returns the new state. The flag is shared with read() without a lock, so the two must not
    // run at the same time.
    bool toggle() override {
        on = !on;
        return on;
    }

private:
    std::shared_ptr<InputFilter> source;
    bool on = false;
};

// Darkens the images while switched on, by the same factor as the "occlusion" kind of the pause
// filter but without a time interval.
class InputFilterSimulatedOcclusionImpl : public InputFilterSimulatedOcclusion {
public:
    InputFilterSimulatedOcclusionImpl(std::shared_ptr<InputFilter> source,
                                      const Parameters &parameters)
        : source(std::move(source)), occlusionFactor(parameters.tracker.occlusionBrightness) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (on && line.bitmaps) darken(*line.bitmaps, occlusionFactor);
        return true;
    }

    bool toggle() override {
        on = !on;
        return on;
    }

private:
    std::shared_ptr<InputFilter> source;
    bool on = false;
    const float occlusionFactor;
};

} // namespace

// The text is parsed during construction, so a malformed one fails here and not at the first
// read().
std::unique_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> source,
                                                   const std::string &text,
                                                   const Parameters &parameters) {
    return std::make_unique<FilterPauseData>(std::move(source), text, parameters);
}

std::unique_ptr<InputFilter> createFilterShiftTime(std::shared_ptr<InputFilter> source,
                                                   const std::string &text) {
    return std::make_unique<FilterShiftTime>(std::move(source), text);
}

// Starts switched off: lines pass unchanged until the first toggle().
std::unique_ptr<InputFilterGnssPause> createInputFilterGnssPause(
    std::shared_ptr<InputFilter> source) {
    return std::make_unique<InputFilterGnssPauseImpl>(std::move(source));
}

std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter> source, const Parameters &parameters) {
    return std::make_unique<InputFilterSimulatedOcclusionImpl>(std::move(source), parameters);
}

} // namespace odometry
