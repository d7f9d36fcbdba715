#ifndef TERVALO_SLAM_ICP_NEAREST_NEIGHBOURS_HPP
#define TERVALO_SLAM_ICP_NEAREST_NEIGHBOURS_HPP

// slam::NearestNeighbours: a k-d tree over the points of one cloud, for the
// ICP matcher and normal estimation. The tree refers to the point vector
// given to build(), which must stay alive and unchanged until the next
// build. Owned by its user; one thread at a time (queries are const but the
// user's result buffers are not shared).

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace slam {

class NearestNeighbours {
public:
    NearestNeighbours();
    ~NearestNeighbours();
    NearestNeighbours(const NearestNeighbours &) = delete;
    NearestNeighbours &operator=(const NearestNeighbours &) = delete;

    void build(const std::vector<Eigen::Vector3f> &points);
    std::size_t size() const;
    // The nearest point; false when the tree is empty or the nearest point is
    // farther than maxDistance.
    bool nearest(const Eigen::Vector3f &query, float maxDistance, std::size_t &index,
                 float &squaredDistance) const;
    // Up to k nearest points within maxDistance, nearest first.
    void nearestK(const Eigen::Vector3f &query, std::size_t k, float maxDistance,
                  std::vector<std::size_t> &indices) const;

private:
    struct Tree;
    std::unique_ptr<Tree> tree;
    // Reused by nearestK.
    mutable std::vector<float> squaredDistances;
};

} // namespace slam

#endif
