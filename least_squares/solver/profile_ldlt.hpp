#ifndef TERVALO_LEAST_SQUARES_SOLVER_PROFILE_LDLT_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_PROFILE_LDLT_HPP

// aft::ProfileLdlt<T>: the LDL^T factorisation, without pivoting, of a
// symmetric matrix given by its lower triangle, computed only inside the
// matrix's profile: row i from its first nonzero column on. Elimination
// without pivoting fills nothing outside that profile, so a block band (the
// velocity-and-biases chain of the key frames, whose IMU factors couple only
// neighbours) together with a dense corner (a prior over the oldest ones)
// factors in O(sum of squared row widths) instead of O(n^3).
//
// Meant for positive definite matrices: compute() refuses a matrix with a
// pivot that is not clearly positive (not above a few rounding errors of its
// diagonal element), so that the caller can take a pivoting factorisation
// instead. Owned by its caller and used on the caller's thread.

#include <vector>

#include <Eigen/Core>

namespace aft {

template <class T>
class ProfileLdlt {
public:
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    // The profile of the lower triangle of `lower`: where each row's first
    // nonzero lies. Returns the number of profile entries (diagonal included).
    long analyze(const Matrix &lower);
    // Factors `lower` (its lower triangle) inside the profile of the last
    // analyze(), which must have seen a matrix of the same size and nonzero
    // pattern. False when a pivot is not clearly positive, or not finite; the
    // factorisation is then unusable.
    bool compute(const Matrix &lower);

    // rhs := H^-1 rhs, for the rows of the factored matrix.
    void solveInPlace(Matrix &rhs) const;
    // rhs := D^-1/2 L^-1 rhs, so that rhs^T H^-1 rhs = Z^T Z.
    void halfSolveInPlace(Matrix &rhs) const;

    Eigen::Index rows() const { return pivots_.size(); }
    T pivot(Eigen::Index i) const { return pivots_(i); }

private:
    void forwardInPlace(Matrix &rhs) const;

    // first_[i]: the first column of row i inside the profile.
    std::vector<Eigen::Index> first_;
    // Column i holds row i of L (above the diagonal: L^T, column-major, so a
    // row of L is contiguous).
    Matrix factorRows_;
    Vector pivots_;
    // Row i of L times D, while row i is computed.
    Vector scaledRow_;
};

extern template class ProfileLdlt<float>;
extern template class ProfileLdlt<double>;

} // namespace aft

#endif
