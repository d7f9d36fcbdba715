#ifndef TERVALO_SLAM_ICP_ERROR_MINIMIZERS_HPP
#define TERVALO_SLAM_ICP_ERROR_MINIMIZERS_HPP

// One ICP step: the rigid increment that best aligns matched reading points
// onto their reference points, with the 6x6 covariance of that estimate
// (parameter order: rotation about x, y, z, then translation x, y, z).
// Point-to-plane in 4 DoF (yaw and translation) or 6 DoF, or point-to-point
// in 6 DoF. Stateless free function, callable from any thread.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "util/point_cloud.hpp"

namespace slam {

enum class IcpMinimizer { POINT_TO_PLANE_4DOF, POINT_TO_PLANE, POINT_TO_POINT };

struct IcpMatch {
    std::size_t reading = 0;
    std::size_t reference = 0;
    float weight = 0.0f;
};

struct IcpStep {
    // Maps the (already moved) reading onto the reference.
    Eigen::Matrix4f increment = Eigen::Matrix4f::Identity();
    Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Zero();
};

// Point-to-plane needs the reference normals. `sensorStdDev` scales the
// covariance (metres of range noise). A direction the matches do not
// constrain gets a finite but very large variance.
IcpStep minimizeIcpError(IcpMinimizer minimizer, const util::PointCloud &reading,
                         const util::PointCloud &reference, const std::vector<IcpMatch> &matches,
                         double sensorStdDev);

} // namespace slam

#endif
