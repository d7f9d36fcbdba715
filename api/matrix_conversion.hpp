#ifndef TERVALO_API_MATRIX_CONVERSION_HPP
#define TERVALO_API_MATRIX_CONVERSION_HPP

// Conversions between the public row-major matrices (std::array of rows) and
// Eigen's fixed-size matrices. Plain functions, callable from any thread.

#include <array>
#include <cstddef>

#include <Eigen/Core>

namespace api {

template <std::size_t N>
Eigen::Matrix<double, int(N), int(N)> fromRowMajor(const std::array<std::array<double, N>, N> &m) {
    Eigen::Matrix<double, int(N), int(N)> out;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) out(int(i), int(j)) = m[i][j];
    }
    return out;
}

template <int N>
std::array<std::array<double, std::size_t(N)>, std::size_t(N)> toRowMajor(const Eigen::Matrix<double, N, N> &m) {
    std::array<std::array<double, std::size_t(N)>, std::size_t(N)> out{};
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) out[std::size_t(i)][std::size_t(j)] = m(i, j);
    }
    return out;
}

} // namespace api

#endif
