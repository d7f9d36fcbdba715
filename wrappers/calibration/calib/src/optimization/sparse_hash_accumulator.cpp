/*
 * Collects dense Hessian blocks under a key of position and size, together with the gradient, and
 * assembles them into one sparse matrix. The order is reset, add blocks, buildSparseMatrix, then
 * hessianDiagonal, which reads the assembled matrix.
 */
#include "calib/optimization/sparse_hash_accumulator.hpp"

#include <functional>
#include <limits>
#include <vector>

namespace calib {

std::size_t SparseHashAccumulator::BlockKeyHash::operator()(const BlockKey &key) const {
    std::uint64_t seed = 0;
    for (const int value : {key.start_row, key.start_col, key.rows, key.cols}) {
        const std::uint64_t h = std::hash<int>()(value);
        // Shifting the running seed makes the order of the fields count, so swapping row and
        // column normally gives another hash.
        seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4);
    }
    return std::size_t(seed);
}

void SparseHashAccumulator::reset(int opt_size) {
    blocks_.clear();
    b_.setZero(opt_size);
}

void SparseHashAccumulator::buildSparseMatrix() {
    const int n = int(b_.size());
    std::vector<Eigen::Triplet<double, int>> triplets;
    triplets.reserve(std::size_t(n) + 36 * blocks_.size());
    for (const auto &[key, block] : blocks_) {
        for (int r = 0; r < key.rows; ++r) {
            for (int c = 0; c < key.cols; ++c) {
                triplets.emplace_back(key.start_row + r, key.start_col + c, block(r, c));
            }
        }
    }
    // Gives every diagonal entry a stored place, even where no block landed; setFromTriplets sums
    // duplicates, and this tiny value vanishes beside ordinary entries.
    for (int i = 0; i < n; ++i) {
        triplets.emplace_back(i, i, std::numeric_limits<double>::min());
    }
    H_ = SparseMatrix(n, n);
    H_.setFromTriplets(triplets.begin(), triplets.end());
}

Eigen::VectorXd SparseHashAccumulator::hessianDiagonal() const {
    return H_.diagonal();
}

} // namespace calib
