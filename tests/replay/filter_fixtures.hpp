#ifndef TERVALO_TESTS_REPLAY_FILTER_FIXTURES_HPP
#define TERVALO_TESTS_REPLAY_FILTER_FIXTURES_HPP

// Input-filter tests without a recording: a source that hands out prepared
// lines (and starts them again on restart), line builders, and a short text
// form of a line that tables compare. Test thread only.

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/input_filter.hpp"
#include "replay/input_line.hpp"
#include "util/bitmap.hpp"

namespace test {

class LineSource : public odometry::InputFilter {
public:
    explicit LineSource(std::vector<odometry::InputLine> lines) : lines(std::move(lines)) {}

    bool read(odometry::InputLine &line) override {
        if (next >= lines.size()) return false;
        line = lines[next++];
        return true;
    }
    void restart() override {
        next = 0;
        ++restarts;
    }

    std::vector<odometry::InputLine> lines;
    std::size_t next = 0;
    int restarts = 0;
};

// Equal size, type and pixels.
inline bool sameImage(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// A shared source over the given lines, as filters take their input.
inline std::shared_ptr<LineSource> lineSource(std::vector<odometry::InputLine> lines) {
    return std::make_shared<LineSource>(std::move(lines));
}

// The lines the chain returns until it reports the end (at most `limit`).
inline std::vector<odometry::InputLine> readAll(odometry::InputFilter &chain,
                                                std::size_t limit = 500) {
    std::vector<odometry::InputLine> result;
    while (result.size() < limit) {
        odometry::InputLine line;
        if (!chain.read(line)) break;
        result.push_back(std::move(line));
    }
    return result;
}

inline std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.10g", value);
    return text;
}

// A frames line with `cameras` entries at the line's time.
inline odometry::InputLine framesLine(double time, int frameNumber = 0, std::size_t cameras = 1) {
    odometry::InputLine line;
    line.time = time;
    line.frameNumber = frameNumber;
    line.frames.emplace(cameras);
    for (odometry::InputFrame &frame : *line.frames) frame.time = time;
    return line;
}

// A line with the inputs named by letters (as `describe` writes them); every
// input that carries its own time gets the line's time.
inline odometry::InputLine sensorLine(double time, const std::string &inputs) {
    odometry::InputLine line;
    line.time = time;
    for (char c : inputs) {
        switch (c) {
        case 'a': line.accelerometer = tervalo::Vector3d{0, 0, 9.81}; break;
        case 'g': line.gyroscope = tervalo::Vector3d{0.1, 0, 0}; break;
        case 'b': line.barometer.emplace(); break;
        case 'm': line.magnetometer = tervalo::Vector3d{}; break;
        case 'w': line.worldMagneticField = tervalo::Vector3d{}; break;
        case 't': line.altitude = 10.0f; break;
        case 'h': line.heading = 358.0f; break;
        case 's': line.speed.emplace(); break;
        case 'p': line.vpsPoints.emplace(); break;
        case 'c': line.vpsCoordinates.emplace(); break;
        case 'G':
        case 'X':
        case 'R': {
            tervalo::InputGlobalPose pose;
            pose.time = time;
            pose.coordinates = {60.0, 25.0, 10.0};
            pose.type = c == 'G' ? 0 : c == 'X' ? 1 : 2;
            line.pose = pose;
            break;
        }
        case 'L': {
            util::LidarSample lidar;
            lidar.time = time;
            lidar.points.resize(2);
            lidar.points[0].time = time;
            lidar.points[1].time = time + 0.1;
            lidar.endTime = time + 0.1;
            line.lidar = lidar;
            break;
        }
        case 'V': line.externalVelocity.emplace(); break;
        case 'A': {
            odometry::InputLine::AbsolutePose pose;
            pose.pose.time = time;
            line.absolutePose = pose;
            break;
        }
        case 'j': line.rawJson = "{}"; break;
        case 'e': line.lineFeatures.emplace(); break;
        case 'I': {
            odometry::InputLine::InitialisationPose pose;
            pose.time = time;
            pose.velocity = tervalo::Vector3d{1, 0, 0};
            pose.orientation = tervalo::Quaternion{};
            line.initialisationPose = pose;
            break;
        }
        case 'T': line.triggerTag = 5; break;
        default: break;
        }
    }
    return line;
}

// "-" for a cleared line, else "<time>:" and the letters of its inputs
// (frames F, bitmaps B; pose entries G, X, R by type; an initialisation
// pose I with v and o for its velocity and orientation).
inline std::string describe(const odometry::InputLine &line) {
    std::string letters;
    if (line.accelerometer) letters += 'a';
    if (line.gyroscope) letters += 'g';
    if (line.barometer) letters += 'b';
    if (line.magnetometer) letters += 'm';
    if (line.worldMagneticField) letters += 'w';
    if (line.altitude) letters += 't';
    if (line.heading) letters += 'h';
    if (line.speed) letters += 's';
    if (line.vpsPoints) letters += 'p';
    if (line.vpsCoordinates) letters += 'c';
    if (line.frames) letters += 'F';
    if (line.bitmaps) letters += 'B';
    if (line.pose) letters += line.pose->type == 0 ? 'G' : line.pose->type == 1 ? 'X' : 'R';
    if (line.lidar) letters += 'L';
    if (line.externalVelocity) letters += 'V';
    if (line.absolutePose) letters += 'A';
    if (line.rawJson) letters += 'j';
    if (line.lineFeatures) letters += 'e';
    if (line.initialisationPose) {
        letters += 'I';
        if (line.initialisationPose->velocity) letters += 'v';
        if (line.initialisationPose->orientation) letters += 'o';
    }
    if (line.triggerTag != -1) letters += 'T';
    if (letters.empty() && line.time == 0.0 && line.frameNumber == -1) return "-";
    return number(line.time) + ":" + letters;
}

inline std::vector<std::string> describeAll(const std::vector<odometry::InputLine> &lines) {
    std::vector<std::string> result;
    for (const odometry::InputLine &line : lines) result.push_back(describe(line));
    return result;
}

// A grey image of one value.
inline std::shared_ptr<util::Bitmap> flatImage(int value, int width = 8, int height = 6) {
    const cv::Mat image(height, width, CV_8UC1, cv::Scalar(value));
    return util::Bitmap::createReference(image.clone());
}

} // namespace test

#endif
