#ifndef TERVALO_UTIL_POINT_CLOUD_HPP
#define TERVALO_UTIL_POINT_CLOUD_HPP

// util::PointCloud: 3-D points of one view with optional per-point normals
// and colours and the mean of the points. A plain value type, usually shared
// through std::shared_ptr; used by one thread at a time.

#include <vector>

#include <Eigen/Core>

#include "util/color_array.hpp"

namespace util {

struct PointCloud {
    std::vector<Eigen::Vector3f> points;
    // Empty, or one per point.
    std::vector<Eigen::Vector3f> normals;
    // Empty, or one per point.
    ColorArray colors;
    // Mean of the points of a depth-frame cloud; zero for lidar clouds and
    // empty clouds.
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();

    // Empties the cloud; the vectors keep their capacity for reuse.
    void clear() {
        points.clear();
        normals.clear();
        colors.clear();
        centroid.setZero();
    }
    bool empty() const { return points.empty(); }
};

} // namespace util

#endif
