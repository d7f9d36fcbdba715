// Iso-surface extraction at room scale: a 4 m cube around a wavy 1.5 m ball,
// cells refined near the surface down to the finest depth (as the dense
// reconstruction refines where samples are dense). Reports the mesh size.

#include <benchmark/benchmark.h>

#include <cmath>

#include "reconstruction/iso_octree/octree.hpp"

namespace {

class WavyBall : public isoOctree::Octree<float>::Traverser {
public:
    explicit WavyBall(int maxDepth) {
        cube_.center = {0.0f, 0.0f, 0.0f};
        cube_.size = 4.0f;
        cube_.maxDepth = maxDepth;
    }
    const isoOctree::RootCube &rootCube() override { return cube_; }
    bool shouldRefine(const isoOctree::CellInfo &cell, const float *) override {
        const float half = 0.5f * cell.width;
        const float value = field(cell.corner[0] + half, cell.corner[1] + half, cell.corner[2] + half);
        return std::fabs(value) < cell.width;
    }
    float valueAt(float x, float y, float z) override { return field(x, y, z); }

private:
    static float field(float x, float y, float z) {
        const float r = std::sqrt(x * x + y * y + z * z);
        return r - 1.5f - 0.1f * std::sin(5.0f * x) * std::sin(4.0f * y) * std::sin(3.0f * z);
    }
    isoOctree::RootCube cube_;
};

void BM_IsoOctreeExtract(benchmark::State &state) {
    WavyBall field(static_cast<int>(state.range(0)));
    isoOctree::IsoMesh mesh;
    for (auto _ : state) {
        isoOctree::Octree<float>::extract(field, mesh);
        benchmark::DoNotOptimize(mesh.triangles.data());
    }
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
    state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
}
BENCHMARK(BM_IsoOctreeExtract)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond);

} // namespace
