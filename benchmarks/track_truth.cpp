// bench_track_truth: the tracker's tracks against the truth of a rendered
// hand-held sequence. The sequence (a hand-held recording of
// bench_accuracy, shortened, without the video coding) goes frame set by
// frame set through the optical-flow tracker at the default settings, with a
// flow predictor that knows the true poses and scene (what a perfect filter
// would predict). Each track's first pixel in the first camera gives its
// true scene point (cast from the camera's true pose); each later pixel, in
// either camera, is compared with where that point truly appears. Prints the
// mean, spread and RMS of the pixel error (observed minus true) by track
// age, by camera, by image region, by depth, by the rig's rotation rate and
// along the true image motion; errors above 3 px (track jumps, points on
// depth edges) are counted apart. Not a test: the numbers are for reading.
//
// Usage: bench_track_truth [--kind stereo|mono|fisheye|time-offset|low-texture]
//                          [--seconds S] [--still-predictor] [--clean] [--config FILE]
// --still-predictor predicts no motion instead of the true motion; --clean
// renders without motion blur, image noise and exposure changes; --config
// adds YAML settings to the defaults.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "examples/synthetic/recording_generator.hpp"
#include "examples/synthetic/track_truth.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/parameters_from_yaml.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;

// The program renders a sequence, builds the tracker's cameras from the same calibration and feeds
// the frame sets in time order. For each output feature it looks up the scene point fixed at the
// track's first sighting, projects it into the current frame and hands the difference to several
// tables, which are printed after the last frame. The frame counter is shared with the flow
// predictor, which the tracker calls back during processing, so the counter and the map from
// frames to cameras must be up to date before each call.
constexpr double OUTLIER_PIXELS = 3.0;

struct Options {
    test::Handheld kind = test::Handheld::STEREO;
    double seconds = 10.0;
    bool stillPredictor = false;
    // No motion blur, image noise or exposure changes.
    bool clean = false;
    // YAML settings on top of the defaults.
    std::string configuration;
};

// A flag without its value, or a kind that isn't in the map, fails its own branch and ends in the
// usage error, because the checks are part of the conditions. Values are consumed by advancing i
// inside the branch.
Options parseOptions(int argc, char **argv) {
    Options options;
    const std::map<std::string, test::Handheld> kinds = {
        {"stereo", test::Handheld::STEREO},           {"mono", test::Handheld::MONO},
        {"fisheye", test::Handheld::FAST_FISHEYE},    {"time-offset", test::Handheld::TIME_OFFSET},
        {"low-texture", test::Handheld::LOW_TEXTURE},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--still-predictor") {
            options.stillPredictor = true;
        } else if (argument == "--clean") {
            options.clean = true;
        } else if (argument == "--config" && i + 1 < argc) {
            std::ifstream file(argv[++i]);
            if (!file) throw std::runtime_error(std::string("cannot read ") + argv[i]);
            std::ostringstream text;
            text << file.rdbuf();
            // The text of the file is kept, not its path; it is parsed later, when the run builds
            // its parameters.
            options.configuration = text.str();
        } else if (argument == "--kind" && i + 1 < argc && kinds.count(argv[i + 1])) {
            options.kind = kinds.at(argv[++i]);
        } else if (argument == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else {
            throw std::runtime_error("usage: bench_track_truth [--kind stereo|mono|fisheye|"
                                     "time-offset|low-texture] [--seconds S] [--still-predictor] [--clean] [--config FILE]");
        }
    }
    return options;
}

// Error tables, each a list of named bins.
struct Table {
    std::string title;
    std::vector<std::string> names;
    std::vector<test::PixelErrorStats> bins;
    std::vector<long> outliers;

    // Members are initialised in declaration order, so the parameter called names has already been
    // moved from when the bins are sized. The size has to come from this->names.
    Table(std::string title, std::vector<std::string> names)
        : title(std::move(title)), names(std::move(names)), bins(this->names.size()),
          outliers(this->names.size(), 0) {}

    // Keeps large errors out of the statistics, where a few jumps would dominate the spread. The
    // limit is on the length of the vector: (2, 2) has norm 2.83 and is averaged, (2, 3) has 3.61
    // and is only counted. The caller must pass a bin below the number of names.
    void add(std::size_t bin, const Eigen::Vector2d &error) {
        if (error.norm() > OUTLIER_PIXELS) {
            ++outliers[bin];
        } else {
            bins[bin].add(error);
        }
    }

    void print() const {
        std::printf("\n%s\n%-22s %9s %8s %8s %8s %8s %7s %8s\n", title.c_str(), "bin", "count", "mean x",
                    "mean y", "sd x", "sd y", "rms", "over 3px");
        for (std::size_t k = 0; k < bins.size(); ++k) {
            const test::PixelErrorStats &s = bins[k];
            // A bin that holds nothing but outliers is still printed, so jumps show up even where
            // no error was small enough to average.
            if (s.count == 0 && outliers[k] == 0) continue;
            const Eigen::Vector2d m = s.mean();
            const Eigen::Vector2d d = s.spread();
            std::printf("%-22s %9ld %8.4f %8.4f %8.4f %8.4f %7.4f %8ld\n", names[k].c_str(), s.count, m.x(),
                        m.y(), d.x(), d.y(), s.rms(), outliers[k]);
        }
    }
};

// Each edge is the lowest age of its bin and the last bin is open. Age 4 passes the edges 1, 2 and
// 3 but not 6, which gives bin 3, "age 3-5". The edges must match AGE_NAMES in number and order,
// since the tables are sized by the names.
std::size_t ageBin(long age) {
    const long edges[] = {0, 1, 2, 3, 6, 11, 21, 41};
    std::size_t bin = 0;
    while (bin + 1 < std::size(edges) && age >= edges[bin + 1]) ++bin;
    return bin;
}
const std::vector<std::string> AGE_NAMES = {"age 0", "age 1", "age 2", "age 3-5",
                                            "age 6-10", "age 11-20", "age 21-40", "age 41+"};

// Lower edges are inclusive: 0.25 rad/s falls into bin 2, "0.25-0.5 rad/s". A new edge needs a new
// entry in RATE_NAMES at the same place.
std::size_t rateBin(double rate) {
    const double edges[] = {0.0, 0.1, 0.25, 0.5, 1.0, 2.0};
    std::size_t bin = 0;
    while (bin + 1 < std::size(edges) && rate >= edges[bin + 1]) ++bin;
    return bin;
}
const std::vector<std::string> RATE_NAMES = {"< 0.1 rad/s", "0.1-0.25 rad/s", "0.25-0.5 rad/s",
                                             "0.5-1 rad/s", "1-2 rad/s", ">= 2 rad/s"};

// Same scheme as the other bin functions: 2.5 m gives bin 1, and 8 m or more ends in the open bin
// 4. DEPTH_NAMES must stay in step.
std::size_t depthBin(double z) {
    const double edges[] = {0.0, 2.0, 3.0, 5.0, 8.0};
    std::size_t bin = 0;
    while (bin + 1 < std::size(edges) && z >= edges[bin + 1]) ++bin;
    return bin;
}
const std::vector<std::string> DEPTH_NAMES = {"< 2 m", "2-3 m", "3-5 m", "5-8 m", ">= 8 m"};

// Row by row, as the index 3 * row + column used when the regions are filled.
const std::vector<std::string> REGION_NAMES = {"top left", "top", "top right", "left", "centre",
                                               "right", "bottom left", "bottom", "bottom right"};

// The camera model's round trip pixel -> ray -> pixel over a grid of the
// image: the renderer casts the model's rays, the audit projects with it.
void printRoundTrip(const tracker::Camera &camera, int index) {
    int width = 0, height = 0;
    camera.getDimensions(width, height);
    double worst = 0.0;
    double sum = 0.0;
    long count = 0;
    long failed = 0;
    for (int y = 0; y < height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            const Eigen::Vector2d pixel(x, y);
            Eigen::Vector3d ray;
            Eigen::Vector2d back;
            // A pixel counts as failed if either direction has no answer, and it then stays out of
            // the mean and the worst error. The second call relies on the ray set by the first, so
            // the order matters.
            if (!camera.pixelToRay(pixel, ray) || !camera.rayToPixel(ray, back)) {
                ++failed;
                continue;
            }
            const double error = (back - pixel).norm();
            worst = std::max(worst, error);
            sum += error;
            ++count;
        }
    }
    std::printf("camera %d round trip pixel -> ray -> pixel: mean %.2g px, worst %.2g px, %ld of %ld without\n",
                index, count ? sum / count : 0.0, worst, failed, count + failed);
}

// What is remembered for one track id. The point is fixed at the first sighting and holds a value
// only if known is true.
struct Track {
    int firstFrame = 0;
    Eigen::Vector3d point;
    bool known = false;
    // The first camera's error at the last frame it was seen, if that was the previous frame.
    int lastFrame = -1;
    Eigen::Vector2d lastError = Eigen::Vector2d::Zero();
};

int run(const Options &options) {
    test::RecordingSpec setup = test::handheldSpec(options.kind, options.seconds);
    if (options.clean) {
        setup.blurSamples = 1;
        setup.imageNoise = 0.0;
        setup.exposureSteps.clear();
    }
    std::printf("rendering %d frames...\n", setup.frameCount);
    std::fflush(stdout);
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    // The scene is rebuilt from the same setup that was rendered. With any other setup the cast
    // rays would meet different surfaces and the errors would mean nothing.
    const test::TrackTruth truth(sequence, test::sequenceScene(setup));
    const int cameraCount = setup.stereo ? 2 : 1;

    const odometry::Parameters parameters = test::parametersFromYaml(options.configuration);
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (int k = 0; k < cameraCount; ++k) {
        const test::SequenceCamera &c = sequence.cameras[static_cast<std::size_t>(k)];
        cameras.push_back(tracker::Camera::create(c.parameters, c.width, c.height));
        imuToCameras.push_back(c.imuToCamera);
    }
    for (int k = 0; k < cameraCount; ++k) printRoundTrip(*cameras[static_cast<std::size_t>(k)], k);
    test::FrameSetBuilder builder(parameters, cameras, imuToCameras);
    auto tracks = tracker::Tracker::create(parameters);

    int current = 0;
    std::unordered_map<const tracker::Frame *, int> cameraOf;
    // Moves each point by casting it into the scene from its source frame and projecting the hit
    // into the target frame. It captures current by reference, so it follows the main loop without
    // being rebuilt.
    const tracker::FlowPredictor predictor =
        [&](const std::vector<Feature::Point> &points, const std::vector<int> &,
            const tracker::Frame *from, const tracker::Frame *to, int fromPrevious, int toPrevious,
            std::vector<Feature::Point> &out) {
            // The unchanged input is the fallback for every point: it stays in place when no true
            // prediction can be made, and out has one entry per input point in any case.
            out = points;
            if (options.stillPredictor) return;
            // The two flags shift a side to the previous frame set: with current = 7, fromPrevious
            // set and toPrevious clear, points go from frame 6 to frame 7. In the first frame a
            // previous side gives -1, and the points are left unmoved.
            const int fromFrame = fromPrevious ? current - 1 : current;
            const int toFrame = toPrevious ? current - 1 : current;
            if (fromFrame < 0 || toFrame < 0 || !cameraOf.count(from) || !cameraOf.count(to)) return;
            for (Feature::Point &p : out) {
                Eigen::Vector3d point;
                Eigen::Vector2d pixel;
                if (truth.pointAt(fromFrame, cameraOf.at(from), Eigen::Vector2d(p.x, p.y), point) &&
                    truth.projection(toFrame, cameraOf.at(to), point, pixel)) {
                    p = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                }
            }
        };

    Table byAge("first camera, by track age (frames since the first pixel)", AGE_NAMES);
    Table byAgeSecond("second camera, by track age", AGE_NAMES);
    Table byRegion("first camera, age >= 1, by image region (thirds)", REGION_NAMES);
    Table byRegionSecond("second camera, by image region", REGION_NAMES);
    Table byRate("first camera, age >= 1, by the rig's rotation rate", RATE_NAMES);
    Table byDepth("first camera, age >= 1, by true depth", DEPTH_NAMES);
    Table byDepthSecond("second camera, by true depth", DEPTH_NAMES);
    // x: along the true image motion since the previous frame, y: across it.
    Table alongMotion("first camera, age >= 1, along (x) and across (y) the true image motion",
                      {"motion 0.5-2 px", "motion 2-5 px", "motion 5-10 px", "motion >= 10 px"});
    Table stepByRate("first camera, change of the error since the previous frame, by rotation rate",
                     RATE_NAMES);
    Table stepByAge("first camera, change of the error since the previous frame, by track age", AGE_NAMES);
    Table stepAlongMotion("first camera, change of the error since the previous frame, along (x) and "
                          "across (y) the true image motion of that frame",
                          {"motion 0.5-2 px", "motion 2-5 px", "motion 5-10 px", "motion >= 10 px"});
    // Per frame: the sums of the step along the motion and of the motion's length.
    double stepAlongSum = 0.0;
    // Together with stepAlongSum this gives the lag printed at the end.
    double motionSum = 0.0;
    std::unordered_map<int, Track> known;
    std::vector<std::shared_ptr<tracker::FrameSet>> sets;
    std::vector<tracker::OverlapRect> overlaps;
    long trackViews = 0;
    long unknownTracks = 0;
    // Uses the variable declared above instead of a loop-local one, because the predictor reads
    // it.
    for (current = 0; current < truth.frameCount(); ++current) {
        std::vector<cv::Mat> images;
        for (int k = 0; k < cameraCount; ++k) {
            images.push_back(sequence.frames[k][static_cast<std::size_t>(current)]);
        }
        auto set = builder.make(images, sequence.frameTimes[static_cast<std::size_t>(current)], current);
        for (std::size_t k = 0; k < set->frames.size(); ++k) {
            // The position in the set serves as the camera index for the truth. The entries must
            // exist before the tracker runs, or the predictor would not recognise the new frames
            // and would predict no motion.
            cameraOf[set->frames[k].get()] = static_cast<int>(k);
        }
        // The overlap is computed from the first set only and reused for all later ones, since the
        // cameras and their mounting stay the same for the whole sequence.
        if (current == 0) {
            std::vector<const tracker::Frame *> frames;
            set->getVioFrames(frames);
            overlaps = tracker::findOverlapRects(*set, frames);
        }
        std::vector<Feature> output;
        tracks->process({set, &overlaps, &predictor, nullptr}, output);
        // The previous set's frames stay alive for the predictor's map.
        sets.push_back(set);
        if (sets.size() > 2) {
            // The keys are raw pointers, so the entries go before the set is released; otherwise a
            // later frame at the same address could meet a stale entry. Two sets remain, the
            // current and the previous one, which is as far back as the predictor looks.
            for (const auto &frame : sets.front()->frames) cameraOf.erase(frame.get());
            sets.erase(sets.begin());
        }
        const double rate = truth.rotationRate(current);
        for (const Feature &f : output) {
            if (!f.isAlive() || f.cameraIndex != 0) continue;
            // Inserts only if the id is new, so the reference point of a track is never moved by
            // later sightings.
            auto [it, added] = known.try_emplace(f.id);
            Track &track = it->second;
            if (added) {
                track.firstFrame = current;
                // The reference comes from the tracked pixel itself, so at age 0 the error is just
                // what casting and projecting back leave over. A ray without a scene point leaves
                // the track unknown, and all its later views are skipped.
                track.known = truth.pointAt(current, 0, Eigen::Vector2d(f.pixel.x, f.pixel.y), track.point);
                if (!track.known) ++unknownTracks;
            }
            if (!track.known) continue;
            ++trackViews;
            const long age = current - track.firstFrame;
            Eigen::Vector2d expected;
            if (truth.projection(current, 0, track.point, expected)) {
                const Eigen::Vector2d error = Eigen::Vector2d(f.pixel.x, f.pixel.y) - expected;
                byAge.add(ageBin(age), error);
                if (track.lastFrame == current - 1) {
                    // Taking the difference removes the error carried over from before and leaves
                    // what one frame added: 0.30 px followed by 0.42 px is a step of 0.12 px, even
                    // if the track was already off.
                    const Eigen::Vector2d step = error - track.lastError;
                    stepByRate.add(rateBin(rate), step);
                    stepByAge.add(ageBin(age), step);
                    Eigen::Vector2d before;
                    // The table would set jumps apart by itself, but the two lag sums have no such
                    // bin, and a single jump could outweigh many small steps. The test therefore
                    // guards all three.
                    if (step.norm() <= OUTLIER_PIXELS && truth.projection(current - 1, 0, track.point, before)) {
                        const Eigen::Vector2d motion = expected - before;
                        const double length = motion.norm();
                        // Below half a pixel the direction of the motion is too poorly defined to
                        // split an error along it.
                        if (length >= 0.5) {
                            // Along is the dot product with the unit motion, across the 2D cross
                            // product. Motion (3, 4) has length 5, so bin 2 and u = (0.6, 0.8); a
                            // step of (0.1, 0.2) becomes 0.22 along and 0.04 across.
                            const Eigen::Vector2d u = motion / length;
                            stepAlongMotion.add(length < 2 ? 0 : length < 5 ? 1 : length < 10 ? 2 : 3,
                                                {u.dot(step), u.x() * step.y() - u.y() * step.x()});
                            // Negative when the track falls behind the moving point, positive when
                            // it runs ahead.
                            stepAlongSum += u.dot(step);
                            motionSum += length;
                        }
                    }
                }
                track.lastFrame = current;
                // Stored for outliers too, so the frame after a jump is compared with the jumped
                // position and not with the last good one.
                track.lastError = error;
                // First sightings are left out because their error is near zero by construction
                // and would flatter the averages. The condition also guarantees that a previous
                // frame exists for the motion below.
                if (age >= 1) {
                    // Thirds of the true position, not of the tracked one. In a 640 x 480 image
                    // (500, 100) gives column 2 and row 0, so region 2, "top right". The clamp
                    // keeps a position on or past the border inside the nine bins.
                    const int column = std::clamp(static_cast<int>(3 * expected.x() / setup.width), 0, 2);
                    const int row = std::clamp(static_cast<int>(3 * expected.y() / setup.height), 0, 2);
                    byRegion.add(static_cast<std::size_t>(3 * row + column), error);
                    byRate.add(rateBin(rate), error);
                    byDepth.add(depthBin(truth.depth(current, 0, track.point)), error);
                    Eigen::Vector2d before;
                    if (truth.projection(current - 1, 0, track.point, before)) {
                        const Eigen::Vector2d motion = expected - before;
                        const double length = motion.norm();
                        if (length >= 0.5) {
                            const Eigen::Vector2d u = motion / length;
                            // The turn keeps the length of the error, so the 3 px limit separates
                            // the same errors here as in the tables by rate and depth.
                            const Eigen::Vector2d turned(u.dot(error), u.x() * error.y() - u.y() * error.x());
                            alongMotion.add(length < 2 ? 0 : length < 5 ? 1 : length < 10 ? 2 : 3, turned);
                        }
                    }
                }
            }
            // Compares the second camera with the same scene point, so its error also contains any
            // mismatch between the two views. That makes it meaningful at age 0 already, and no
            // minimum age is asked for. The projection overwrites expected, so this block has to
            // follow the one for the first camera.
            if (cameraCount > 1 && Feature::isUsable(f.stereoStatus) && f.stereoCameraIndex == 1 &&
                truth.projection(current, 1, track.point, expected)) {
                const Eigen::Vector2d error = Eigen::Vector2d(f.stereoPixel.x, f.stereoPixel.y) - expected;
                byAgeSecond.add(ageBin(age), error);
                const int column = std::clamp(static_cast<int>(3 * expected.x() / setup.width), 0, 2);
                const int row = std::clamp(static_cast<int>(3 * expected.y() / setup.height), 0, 2);
                byRegionSecond.add(static_cast<std::size_t>(3 * row + column), error);
                byDepthSecond.add(depthBin(truth.depth(current, 1, track.point)), error);
            }
        }
    }
    std::printf("%d frames, %zu tracks (%ld without a scene point), %ld first-camera views\n",
                truth.frameCount(), known.size(), unknownTracks, trackViews);
    // Tables are passed by address to avoid copying them. With a single camera those of the second
    // one stay empty and print only their headings.
    for (const Table *table : {&byAge, &byAgeSecond, &byRegion, &byRegionSecond, &byRate, &byDepth,
                               &byDepthSecond, &alongMotion, &stepByRate, &stepByAge, &stepAlongMotion}) {
        table->print();
    }
    // A ratio of sums, so long motions weigh more than short ones: steps adding up to -2 px over
    // 400 px of motion print as -0.00500. Without any counted motion it prints 0.
    std::printf("\nlag of the tracks: the steps along the true motion sum to %.5f of the motion (%.1f px)\n",
                motionSum > 0.0 ? stepAlongSum / motionSum : 0.0, motionSum);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        // Parsing is inside the try block as well, so a usage error and a failure during the run
        // both end as a message on stderr and exit code 1.
        return run(parseOptions(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
