// The SLAM map under a sliding window of key frames: adding a key frame with
// its observations, removing the oldest one (with the cascade that drops map
// points nobody observes), and the local-map query of the newest key frame.

#include <memory>

#include <benchmark/benchmark.h>

#include "slam/map/map.hpp"
#include "slam/map_search.hpp"

namespace {

constexpr int POINTS_PER_KEY_FRAME = 300;
// Each key frame sees the newer half of the previous key frame's points.
constexpr int NEW_POINTS_PER_KEY_FRAME = POINTS_PER_KEY_FRAME / 2;

void addKeyFrame(slam::Map &map, int id) {
    slam::KeyFrame *latest = map.createLatestKeyFrame(id);
    latest->previous = map.findKeyFrame(id - 1, false);
    const int firstPoint = id * NEW_POINTS_PER_KEY_FRAME;
    for (int p = firstPoint - NEW_POINTS_PER_KEY_FRAME; p < firstPoint + NEW_POINTS_PER_KEY_FRAME;
         ++p) {
        if (p < 0) continue;
        if (!map.hasMapPoint(p)) map.addMapPoint(p);
        map.addObservation(id, p).measurements.push_back({0, 1.0f, 2.0f});
    }
    map.commitLatestKeyFrame();
}

void BM_SlidingWindow(benchmark::State &state) {
    const int window = static_cast<int>(state.range(0));
    auto map = slam::Map::create();
    int next = 1;
    for (; next <= window; ++next) addKeyFrame(*map, next);
    for (auto _ : state) {
        map->removeKeyFrame(next - window, false);
        addKeyFrame(*map, next++);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
}
BENCHMARK(BM_SlidingWindow)->Arg(20)->Arg(200);

void BM_LocalMap(benchmark::State &state) {
    const int window = static_cast<int>(state.range(0));
    auto map = slam::Map::create();
    for (int id = 1; id <= window; ++id) addKeyFrame(*map, id);
    auto search = slam::MapSearch::create();
    const slam::KeyFrame &newest = map->keyFrame(window, false);
    std::size_t reported = 0;
    for (auto _ : state) {
        reported = 0;
        search->findSecondNeighborMapPoints(*map, newest, [&](int) { ++reported; }, false, 1);
    }
    state.counters["reported"] = static_cast<double>(reported);
}
BENCHMARK(BM_LocalMap)->Arg(200);

} // namespace
