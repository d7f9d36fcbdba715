#ifndef TERVALO_SLAM_MAP_MARGINALIZATION_PRIOR_HPP
#define TERVALO_SLAM_MAP_MARGINALIZATION_PRIOR_HPP

// slam::MarginalizationPrior: the dense prior that marginalisation leaves on
// the kept variables (Hessian form H, g or residual form J, b, around a
// linearisation point). The map keeps the latest one for the next problem. A
// plain value that owns its arrays; copying reallocates only when a size
// differs.

#include <cstdint>

#include <Eigen/Core>

namespace slam {

struct MarginalizationPrior {
    static constexpr std::int32_t HESSIAN_FORM = 0;
    static constexpr std::int32_t RESIDUAL_FORM = 1;

    std::int32_t form = HESSIAN_FORM;
    // H (N x N) or J (m x N).
    Eigen::MatrixXd matrix;
    // g (N) or b (m).
    Eigen::VectorXd vector;
    // The variables' values at linearisation, stacked in variable order.
    Eigen::VectorXd linearizationPoint;
};

} // namespace slam

#endif
