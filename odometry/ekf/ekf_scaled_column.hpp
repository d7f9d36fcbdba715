#ifndef TERVALO_ODOMETRY_EKF_SCALED_COLUMN_HPP
#define TERVALO_ODOMETRY_EKF_SCALED_COLUMN_HPP

// One term of a sum of scaled columns, dst.col(target) += value *
// src.col(source): how the filter keeps the few non-zero entries of a
// Jacobian's direct part. A plain value; no Eigen here, so that the code
// compiled for AVX2 can take it too.

namespace odometry {

struct ScaledColumn {
    long target;
    long source;
    double value;
};

} // namespace odometry

#endif
