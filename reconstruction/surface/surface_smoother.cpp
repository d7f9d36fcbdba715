/*
 * Moves mesh vertices toward the mean of their neighbours, in place and without touching the
 * triangles. smooth() rebuilds the adjacency first, since its ranges are indexed by vertex, then
 * computes each pass from the current positions into a second buffer and swaps the two, so no
 * vertex sees a neighbour already moved in the same pass.
 */
#include "reconstruction/surface/surface_smoother.hpp"

#include <algorithm>

#include <Eigen/Core>

#include "reconstruction/surface/signed_distance_field.hpp"
#include "reconstruction/eigen_vector.hpp"

namespace reconstruction {
namespace {

constexpr int PASSES = 5;

} // namespace

void SurfaceSmoother::buildAdjacency(const isoOctree::IsoMesh &mesh) {
    edges.clear();
    for (const auto &triangle : mesh.triangles) {
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t a = triangle[k];
            const std::uint64_t b = triangle[(k + 1) % 3];
            edges.emplace_back(a, b);
            // An edge shared by two triangles is entered twice each way, so such a neighbour
            // counts double in the mean against one across a border edge.
            edges.emplace_back(b, a);
        }
    }
    // By vertex, each vertex's neighbours in the order the triangles list them.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    adjacency_.resize(edges.size());
    ranges_.assign(mesh.vertices.size(), {0, 0});
    std::size_t i = 0;
    // One sweep suffices because the edges are sorted by vertex; a vertex in no triangle gets an
    // empty range and is left in place.
    for (std::uint64_t v = 0; v < mesh.vertices.size(); ++v) {
        const std::size_t first = i;
        while (i < edges.size() && edges[i].first == v) {
            adjacency_[i] = edges[i].second;
            ++i;
        }
        ranges_[v] = {first, i};
    }
}

void SurfaceSmoother::smooth(isoOctree::IsoMesh &mesh, SignedDistanceField &field) {
    buildAdjacency(mesh);
    const std::vector<std::array<float, 3>> start = mesh.vertices;
    std::vector<std::array<float, 3>> next = mesh.vertices;
    for (int pass = 0; pass < PASSES; ++pass) {
        // Gives 0.5, 0.25, 0.167, 0.125 and 0.1 over the five passes.
        const float lambda = 0.5f / static_cast<float>(pass + 1);
        for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
            const auto [first, last] = ranges_[v];
            if (first == last) {
                next[v] = mesh.vertices[v];
                continue;
            }
            const Eigen::Vector3f p = toEigen(mesh.vertices[v]);
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            for (std::uint64_t a = first; a < last; ++a) mean += toEigen(mesh.vertices[adjacency_[a]]);
            mean /= static_cast<float>(last - first);
            Eigen::Vector3f m = p + (mean - p) * lambda;
            if (pass < PASSES - 1) {
                m = 0.05f * toEigen(start[v]) + 0.95f * m;
                Eigen::Vector3f normal, surfacePoint;
                if (field.estimateSurface(p, normal, surfacePoint)) {
                    // Offset of the smoothed point from the plane found at the old position. Half
                    // of it, times 0.75, is taken back: 0.008 moves the vertex by 0.003.
                    const float e = (m - surfacePoint).dot(normal);
                    Eigen::Vector3f correction = e * normal * 0.5f;
                    // A pull back to the plane may move a vertex at most twice as far as the step.
                    const float limit = 2.0f * (m - p).norm();
                    if (correction.squaredNorm() > limit * limit) {
                        correction *= limit / correction.norm();
                    }
                    m -= 0.75f * correction;
                }
            }
            next[v] = {m.x(), m.y(), m.z()};
        }
        mesh.vertices.swap(next);
    }
}

} // namespace reconstruction
