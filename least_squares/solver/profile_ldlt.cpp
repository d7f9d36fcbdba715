/*
 * Factors a symmetric matrix as L D L^T row by row and solves with the result, touching only the
 * columns each row spans. analyze records where the rows start, compute relies on those starts to
 * fill the factor and the pivots, and both solves share one forward substitution. The solves need
 * a compute that returned true.
 */
#include "least_squares/solver/profile_ldlt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace aft {

template <class T>
long ProfileLdlt<T>::analyze(const Matrix &lower) {
    const Eigen::Index n = lower.rows();
    first_.assign(std::size_t(n), 0);
    long entries = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Index j = 0;
        while (j < i && lower(i, j) == T(0)) ++j;
        // Row 3 with its first nonzero in column 1 adds 3 - 1 + 1 = 3 entries; a row with nothing
        // left of the diagonal adds one.
        first_[std::size_t(i)] = j;
        entries += long(i - j + 1);
    }
    return entries;
}

template <class T>
bool ProfileLdlt<T>::compute(const Matrix &lower) {
    const Eigen::Index n = lower.rows();
    if (factorRows_.rows() != n || factorRows_.cols() != n) factorRows_.resize(n, n);
    pivots_.resize(n);
    scaledRow_.resize(n);
    // A pivot that lost all but a few digits of its diagonal element to
    // cancellation is taken for zero: the matrix is (nearly) singular there.
    const T tolerance = T(std::max<Eigen::Index>(n, 1)) * std::numeric_limits<T>::epsilon();
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Index f = first_[std::size_t(i)];
        for (Eigen::Index j = f; j < i; ++j) {
            // Columns before either row's start are not written to factorRows_, which resize
            // leaves uninitialised, so the product must begin at the later start.
            const Eigen::Index s = std::max(f, first_[std::size_t(j)]);
            const T value = lower(i, j) - scaledRow_.segment(s, j - s).dot(factorRows_.col(j).segment(s, j - s));
            scaledRow_(j) = value;
            factorRows_(j, i) = value / pivots_(j);
        }
        const T diagonal = lower(i, i);
        const T pivot = diagonal - scaledRow_.segment(f, i - f).dot(factorRows_.col(i).segment(f, i - f));
        // The negated form also refuses a NaN diagonal or pivot, since comparisons with NaN are
        // false.
        if (!(diagonal > T(0) && std::isfinite(pivot) && pivot > tolerance * diagonal)) return false;
        pivots_(i) = pivot;
    }
    return true;
}

template <class T>
void ProfileLdlt<T>::forwardInPlace(Matrix &rhs) const {
    for (Eigen::Index i = 0; i < rows(); ++i) {
        const Eigen::Index f = first_[std::size_t(i)];
        if (i > f) rhs.row(i).noalias() -= factorRows_.col(i).segment(f, i - f).transpose() * rhs.middleRows(f, i - f);
    }
}

template <class T>
void ProfileLdlt<T>::halfSolveInPlace(Matrix &rhs) const {
    forwardInPlace(rhs);
    for (Eigen::Index i = 0; i < rows(); ++i) rhs.row(i) /= std::sqrt(pivots_(i));
}

template <class T>
void ProfileLdlt<T>::solveInPlace(Matrix &rhs) const {
    forwardInPlace(rhs);
    for (Eigen::Index i = 0; i < rows(); ++i) rhs.row(i) /= pivots_(i);
    // Backward pass: once row i is final, its share is taken out of the rows above it, which
    // applies L^T through the contiguous rows of L.
    for (Eigen::Index i = rows() - 1; i >= 0; --i) {
        const Eigen::Index f = first_[std::size_t(i)];
        if (i > f) rhs.middleRows(f, i - f).noalias() -= factorRows_.col(i).segment(f, i - f) * rhs.row(i);
    }
}

template class ProfileLdlt<float>;
template class ProfileLdlt<double>;

} // namespace aft
