#ifndef TERVALO_TESTS_SLAM_ICP_ICP_TEST_CLOUDS_HPP
#define TERVALO_TESTS_SLAM_ICP_ICP_TEST_CLOUDS_HPP

// Small synthetic clouds for the ICP tests: planes sampled on a grid, with
// their normals, and rigid motions to move them.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/point_cloud.hpp"

namespace test_icp {

// Squares of `size` metres with corner `origin` on the planes x = 0, y = 0
// and z = 0 (or only z = 0), sampled every `step` metres, normals toward +x,
// +y, +z.
inline util::PointCloud planes(int planeCount, float size = 1.0f, float step = 0.04f,
                               const Eigen::Vector3f &origin = Eigen::Vector3f::Zero()) {
    util::PointCloud cloud;
    const int n = int(size / step);
    for (int plane = 0; plane < planeCount; ++plane) {
        const int axis = 2 - plane;
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
        normal[axis] = 1.0f;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                Eigen::Vector3f p = Eigen::Vector3f::Zero();
                p[(axis + 1) % 3] = step * (float(i) + 0.5f);
                p[(axis + 2) % 3] = step * (float(j) + 0.5f);
                cloud.points.push_back(origin + p);
                cloud.normals.push_back(normal);
            }
        }
    }
    return cloud;
}

inline Eigen::Matrix4f motion(const Eigen::Vector3f &axis, float degrees, const Eigen::Vector3f &translation) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisf(degrees * float(M_PI) / 180.0f, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

inline util::PointCloud moved(const util::PointCloud &cloud, const Eigen::Matrix4f &m) {
    util::PointCloud out = cloud;
    for (auto &p : out.points) p = m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
    for (auto &n : out.normals) n = m.topLeftCorner<3, 3>() * n;
    return out;
}

} // namespace test_icp

#endif
