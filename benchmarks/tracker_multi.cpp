// One step of the multi-camera optical-flow tracker on a 640x480 stereo pair
// with 200 tracks: temporal flow of both cameras, stereo flow with the
// epipolar check (track), and then new-feature detection with stereo matching
// of the candidates (detect). The current frames' pyramids are rebuilt every
// iteration, as for a new frame set; the previous frames keep theirs.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "config/parameters.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/tracker_multi.hpp"

namespace {

using tracker::Feature;

// Everything the two benchmarks need, built once per benchmark before its timed loop. The tracker
// and each input are given the addresses of members here, so a scene stays where it was built and
// must outlive every call that uses it.
struct Scene {
    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::shared_ptr<tracker::FrameSet> previous;
    std::shared_ptr<tracker::FrameSet> current;
    std::vector<tracker::OverlapRect> overlaps;
    // Predicts no motion: each point's guess is its own position, so the flow has to find the
    // whole shift by itself.
    tracker::FlowPredictor predictor = [](const std::vector<Feature::Point> &points,
                                          const std::vector<int> &, const tracker::Frame *,
                                          const tracker::Frame *, int, int,
                                          std::vector<Feature::Point> &out) { out = points; };
    // Two empty lists, indexed by a feature's `cameraIndex`.
    std::vector<std::vector<Feature>> previousTracks{2};
    std::unique_ptr<tracker::TrackerMulti> multi;

    Scene() {
        const test::TexturedPlane plane = test::makePlaneScene(7, 2.0, 500, 400, 0.01);
        test::PinholeView left;
        left.width = 640;
        left.height = 480;
        left.fx = left.fy = 400.0;
        left.cx = 319.5;
        left.cy = 239.5;
        const Eigen::Matrix4d baseline = test::translationMatrix(-0.1, 0.0, 0.0);
        const test::PlaneStereoPair before = test::renderPlaneStereoPair(plane, left, baseline);
        test::PinholeView moved = left;
        // The same baseline is used for both renderings, so only the rig's pose changes between
        // the frame sets. At focal length 400, an offset of 0.01 across a point at depth Z moves
        // it by 4/Z pixels.
        moved.worldToCamera = test::translationMatrix(-0.01, 0.005, 0.0);
        const test::PlaneStereoPair after = test::renderPlaneStereoPair(plane, moved, baseline);

        builder = std::make_unique<test::FrameSetBuilder>(
            parameters, std::vector<test::PinholeView>{before.views[0], before.views[1]});
        previous = builder->make({before.images[0], before.images[1]});
        current = builder->make({after.images[0], after.images[1]});
        // Both directions of the pair, each with a rectangle as large as the image. They are
        // filled in before the tracker is created, which receives their address.
        overlaps = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f}, {0, 1, 0.0f, 0.0f, 640.0f, 480.0f}};

        // 200 stereo tracks in camera 0 from the previous frame set.
        multi = tracker::TrackerMulti::create(*previous, &overlaps, parameters);
        std::vector<Feature> candidates;
        // `previousTracks` is still empty at this call; it is filled from the candidates just
        // below.
        multi->detect(input(previous), previousTracks, candidates, 10, nullptr);
        int id = 1;
        // Each candidate is copied so that it can take an id (1, 2, 3 and so on) before it joins
        // its camera's list.
        for (Feature c : candidates) {
            c.id = id++;
            previousTracks[c.cameraIndex].push_back(c);
        }
    }

    tracker::TrackerInput input(const std::shared_ptr<tracker::FrameSet> &frameSet) const {
        return {frameSet, &overlaps, &predictor, nullptr};
    }

    // Without this reset only the first iteration would pay for building the pyramids, and the
    // mean time would depend on the iteration count.
    void newFrameSet() {
        for (auto &frame : current->frames) frame->pyramid.reset();
    }
};

void BM_TrackerMultiTrack(benchmark::State &state) {
    Scene scene;
    const std::vector<std::shared_ptr<tracker::FrameSet>> previousSets{scene.previous,
                                                                       scene.previous};
    std::vector<Feature> tracks;
    std::vector<std::vector<std::size_t>> indices(2);
    for (auto _ : state) {
        scene.newFrameSet();
        // Empties the inner lists but keeps their capacity, so nothing carries over between
        // iterations.
        for (auto &list : indices) list.clear();
        scene.multi->track(scene.input(scene.current), previousSets, scene.previousTracks, tracks,
                           indices, nullptr);
        benchmark::DoNotOptimize(tracks.data());
    }
    // Set after the loop, so it is the count of the last iteration, not a mean.
    state.counters["tracks"] = static_cast<double>(tracks.size());
}
BENCHMARK(BM_TrackerMultiTrack)->Unit(benchmark::kMillisecond);

void BM_TrackerMultiTrackAndDetect(benchmark::State &state) {
    Scene scene;
    const std::vector<std::shared_ptr<tracker::FrameSet>> previousSets{scene.previous,
                                                                       scene.previous};
    std::vector<Feature> tracks;
    std::vector<Feature> candidates;
    std::vector<std::vector<std::size_t>> indices(2);
    for (auto _ : state) {
        scene.newFrameSet();
        for (auto &list : indices) list.clear();
        scene.multi->track(scene.input(scene.current), previousSets, scene.previousTracks, tracks,
                           indices, nullptr);
        // Detection gets the scene's stored tracks, not those `track` has just written, so the two
        // calls are timed together but not chained.
        scene.multi->detect(scene.input(scene.current), scene.previousTracks, candidates, 20,
                            nullptr);
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["tracks"] = static_cast<double>(tracks.size());
    state.counters["candidates"] = static_cast<double>(candidates.size());
}
BENCHMARK(BM_TrackerMultiTrackAndDetect)->Unit(benchmark::kMillisecond);

} // namespace
