/*
 * Indexes a caller's point vector with a nanoflann k-d tree, which the private Tree struct keeps
 * out of the header. build() sets the source and then the index, and both queries read the two
 * together, comparing squared distances against a squared limit. Before the first build, and over
 * an empty vector, size() is 0 and the queries find nothing.
 */
#include "slam/icp/nearest_neighbours.hpp"

#include <nanoflann.hpp>

namespace slam {

namespace {

// The nanoflann dataset adaptor over a point vector.
struct PointSource {
    const std::vector<Eigen::Vector3f> *points = nullptr;
    std::size_t kdtree_get_point_count() const { return points->size(); }
    float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
        return (*points)[index][dimension];
    }
    template <class Box>
    bool kdtree_get_bbox(Box &) const {
        // False leaves nanoflann to compute the bounding box from the points.
        return false;
    }
};

using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointSource>,
                                                   PointSource, 3, std::size_t>;

} // namespace

struct NearestNeighbours::Tree {
    // The index holds a reference to this adaptor; declared first, it is destroyed last.
    PointSource source;
    std::unique_ptr<KdTree> index;
};

NearestNeighbours::NearestNeighbours() : tree(std::make_unique<Tree>()) {}
NearestNeighbours::~NearestNeighbours() = default;

void NearestNeighbours::build(const std::vector<Eigen::Vector3f> &points) {
    tree->source.points = &points;
    tree->index = std::make_unique<KdTree>(3, tree->source, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree->index->buildIndex();
}

std::size_t NearestNeighbours::size() const {
    return tree->source.points ? tree->source.points->size() : 0;
}

bool NearestNeighbours::nearest(const Eigen::Vector3f &query, float maxDistance, std::size_t &index,
                                float &squaredDistance) const {
    if (size() == 0) return false;
    std::size_t found = 0;
    float distance = 0.0f;
    if (tree->index->knnSearch(query.data(), 1, &found, &distance) == 0) return false;
    // The distance is already squared: a limit of 0.15 compares as 0.0225. On failure both outputs
    // keep their old values.
    if (distance > maxDistance * maxDistance) return false;
    index = found;
    squaredDistance = distance;
    return true;
}

void NearestNeighbours::nearestK(const Eigen::Vector3f &query, std::size_t k, float maxDistance,
                                 std::vector<std::size_t> &indices) const {
    indices.resize(k);
    squaredDistances.resize(k);
    const std::size_t count =
        size() == 0 ? 0 : tree->index->knnSearch(query.data(), k, indices.data(), squaredDistances.data());
    // Results come nearest first, so the first one over the limit ends the scan.
    std::size_t kept = 0;
    while (kept < count && squaredDistances[kept] <= maxDistance * maxDistance) ++kept;
    indices.resize(kept);
}

} // namespace slam
