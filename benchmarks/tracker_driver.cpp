// Per-frame time of the tracker driver (Tracker::process) on a rendered
// stereo sequence of a textured plane, 200 tracks at the default settings:
// flow over time and into the second camera, the RANSAC pipeline, thinning
// and detection of new features. The sequence is played forwards and
// backwards so that the motion stays smooth for any number of iterations;
// each frame set's pyramids are dropped before it is processed again, as for
// a new frame set.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;

constexpr int FRAMES = 24;

struct Sequence {
    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    std::vector<tracker::OverlapRect> overlaps;
    tracker::FlowPredictor predictor = [](const std::vector<Feature::Point> &points,
                                          const std::vector<int> &, const tracker::Frame *,
                                          const tracker::Frame *, int, int,
                                          std::vector<Feature::Point> &out) { out = points; };

    Sequence(int width, int height) {
        test::TexturedPlane plane = test::makePlaneScene(5, 2.0);
        const double tilt = 0.4;
        plane.axisU = Eigen::Vector3d(std::cos(tilt), 0.0, std::sin(tilt));
        const double scale = width / 320.0;
        std::vector<test::PinholeView> views(2);
        for (int k = 0; k < 2; ++k) {
            views[k].width = width;
            views[k].height = height;
            views[k].fx = views[k].fy = 200.0 * scale;
            views[k].cx = (width - 1) * 0.5;
            views[k].cy = (height - 1) * 0.5;
            views[k].worldToCamera = test::translationMatrix(-0.1 * k, 0.0, 0.0);
        }
        builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
        for (int frame = 0; frame < FRAMES; ++frame) {
            Eigen::Matrix4d rigToWorld = Eigen::Matrix4d::Identity();
            rigToWorld.topLeftCorner<3, 3>() =
                Eigen::AngleAxisd(0.004 * frame, Eigen::Vector3d(0.3, 1.0, 0.2).normalized())
                    .toRotationMatrix();
            rigToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0.03, 0.012, 0.01) * frame;
            std::vector<cv::Mat> images;
            for (const test::PinholeView &view : views) {
                test::PinholeView moved = view;
                moved.worldToCamera = view.worldToCamera * rigToWorld.inverse();
                images.push_back(test::renderPlaneScene(plane, moved));
            }
            frameSets.push_back(builder->make(images, 0.1 * frame, frame));
        }
        std::vector<const tracker::Frame *> frames;
        frameSets[0]->getVioFrames(frames);
        std::vector<tracker::FrameOverlap> found;
        tracker::findFrameOverlaps(*frameSets[0], frames, found);
        for (const auto &o : found) overlaps.push_back({o.i, o.j, o.x0, o.y0, o.x1, o.y1});
    }

    // Forwards, then backwards, without repeating the turning frames.
    const std::shared_ptr<tracker::FrameSet> &at(long index) {
        const long period = 2 * (FRAMES - 1);
        const long p = index % period;
        auto &set = frameSets[static_cast<std::size_t>(p < FRAMES ? p : period - p)];
        for (auto &frame : set->frames) frame->pyramid.reset();
        return set;
    }
};

void runTracker(benchmark::State &state, int width, int height) {
    Sequence sequence(width, height);
    auto tracker = tracker::Tracker::create(sequence.parameters);
    std::vector<Feature> output;
    long index = 0;
    // The first call chooses the back end, the second accepts the first tracks.
    for (; index < 3; ++index) {
        tracker->process({sequence.at(index), &sequence.overlaps, &sequence.predictor, nullptr},
                         output);
    }
    double reported = 0.0;
    for (auto _ : state) {
        tracker->process({sequence.at(index++), &sequence.overlaps, &sequence.predictor, nullptr},
                         output);
        reported += static_cast<double>(output.size());
    }
    state.counters["tracks"] =
        benchmark::Counter(reported, benchmark::Counter::kAvgIterations);
}

void BM_TrackerProcessStereo320x240(benchmark::State &state) { runTracker(state, 320, 240); }
BENCHMARK(BM_TrackerProcessStereo320x240)->Unit(benchmark::kMillisecond);

void BM_TrackerProcessStereo640x480(benchmark::State &state) { runTracker(state, 640, 480); }
BENCHMARK(BM_TrackerProcessStereo640x480)->Unit(benchmark::kMillisecond);

} // namespace
