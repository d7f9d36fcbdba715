#ifndef TERVALO_TESTS_ODOMETRY_EKF_TEST_FILTERS_HPP
#define TERVALO_TESTS_ODOMETRY_EKF_TEST_FILTERS_HPP

// Filters in states away from every special case, for the tests of the
// filter's operations.

#include <algorithm>
#include <cmath>
#include <memory>

#include <Eigen/Dense>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"

namespace test {

// A symmetric positive definite covariance with correlations everywhere.
inline Eigen::MatrixXd correlatedCovariance(int n) {
    Eigen::MatrixXd a(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) a(i, j) = std::sin(1.0 + 0.7 * i + 1.3 * j);
    }
    return a * a.transpose() + Eigen::MatrixXd::Identity(n, n);
}

// Drives a filter from t = 0 through `samples` IMU samples of 5 ms of a
// turning, accelerating motion, appending the current pose to the trail every
// `trailPeriod` samples, so that every block is correlated with the others.
inline void driveFilter(odometry::EKF &ekf, double gravity, int samples = 100,
                        int trailPeriod = 4) {
    for (int i = 0; i <= samples; ++i) {
        const double t = 0.005 * i;
        const Eigen::Vector3d gyro(0.3 * std::sin(3.0 * t), -0.2, 0.4 * std::cos(2.0 * t));
        const Eigen::Vector3d acc(0.5 * std::cos(t), 0.3, gravity + 0.2 * std::sin(5.0 * t));
        ekf.predict(t, gyro, acc);
        ekf.normalizeQuaternions(true);
        if (i > 0 && i % trailPeriod == 0) ekf.augmentTrail(-1);
    }
}

inline std::unique_ptr<odometry::EKF> movingFilter(const odometry::Parameters &parameters,
                                                   int samples = 100, int trailPeriod = 4) {
    auto ekf = odometry::EKF::create(parameters);
    driveFilter(*ekf, parameters.odometry.gravity, samples, trailPeriod);
    return ekf;
}

// A filter with its own settings record, for helpers that make both: the
// filter keeps a pointer to its settings, so they must go with it.
struct OwnedFilter {
    std::unique_ptr<odometry::Parameters> parameters;
    std::unique_ptr<odometry::EKF> ekf;

    odometry::EKF *operator->() const { return ekf.get(); }
    odometry::EKF &operator*() const { return *ekf; }
};

inline OwnedFilter ownedFilter(const odometry::Parameters &parameters) {
    OwnedFilter owned;
    owned.parameters = std::make_unique<odometry::Parameters>(parameters);
    owned.ekf = odometry::EKF::create(*owned.parameters);
    return owned;
}

// A new filter with the given state, covariance and time, as a reference
// that has seen none of the original's history.
inline std::unique_ptr<odometry::EKF> cloneFilter(const odometry::Parameters &parameters,
                                                  const odometry::EKF &ekf) {
    auto clone = odometry::EKF::create(parameters);
    double t = 0.0;
    if (ekf.getTime(t)) clone->setTime(t);
    clone->setState(ekf.getState());
    clone->setCovariance(ekf.getCovariance());
    return clone;
}

// Largest absolute difference of two matrices relative to the largest entry
// of the first.
inline double relativeDifference(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    return (a - b).cwiseAbs().maxCoeff() / std::max(1e-300, a.cwiseAbs().maxCoeff());
}

} // namespace test

#endif
