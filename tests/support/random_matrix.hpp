#ifndef TERVALO_TESTS_SUPPORT_RANDOM_MATRIX_HPP
#define TERVALO_TESTS_SUPPORT_RANDOM_MATRIX_HPP

// Dense test matrices with entries drawn uniformly from [-1, 1], in storage
// order, from the caller's generator (so a seed fixes the whole fixture).
// Header-only; any test thread may call it with its own generator.

#include <random>

#include <Eigen/Core>

namespace test {

inline Eigen::MatrixXd randomMatrix(std::mt19937 &rng, int rows, int cols) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = uniform(rng);
    return m;
}

} // namespace test

#endif
