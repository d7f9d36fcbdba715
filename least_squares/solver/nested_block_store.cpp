/*
 * Chooses how a diagonal block is factored and tracks when the dense group changes.
 * Solver::compute sends blocks of up to 3 rows to SmallLdlt and damps a copy of larger ones, which
 * goes to the profile factorisation if that pays and to Eigen's pivoting LDLT if not. path_
 * records the choice for the later solves. forEachBlock lends denseVersion_ to the dense group's
 * Solver, which lets compute recognise an unchanged group.
 */
#include "least_squares/solver/nested_block_store.hpp"

#include "util/error.hpp"

namespace aft {
namespace {

// Blocks of at least this many rows are checked for a narrow profile.
constexpr Eigen::Index PROFILE_MIN_ROWS = 24;
// The profile factorisation is taken when its entries are at most this share
// of the lower triangle; beyond that the dense factorisation's blocked,
// vectorised kernels win back what the profile saves.
constexpr double PROFILE_MAX_SHARE = 0.35;

} // namespace

template <class T>
bool NestedBlockStore<T>::Solver::compute(const Matrix &block, T lambda) {
    // Address and damping alone would not do: every small block is visited through the same
    // smallCopy_. Keyed blocks keep version 0 and are always factored anew.
    const bool kept = lentVersion_ != 0 && lentVersion_ == factoredVersion_ &&
                      &block == factoredBlock_ && lambda == factoredLambda_;
    if (kept) return true;
    factoredVersion_ = lentVersion_;
    factoredBlock_ = &block;
    factoredLambda_ = lambda;
    const T scale = T(1) + lambda;
    if (block.rows() > NestedBlockStore<T>::SMALL_BLOCK_ROWS) {
        // Damping a copy leaves the stored block as it was, so a retry with another lambda does
        // not compound the factors.
        largeDamped_ = block;
        for (Eigen::Index i = 0; i < block.rows(); ++i) largeDamped_(i, i) *= scale;
        if (computeInProfile()) {
            path_ = Path::Profile;
            return true;
        }
        path_ = Path::Large;
        largeFactor_.compute(largeDamped_);
    } else {
        path_ = Path::Small;
        TERVALO_CHECK(block.cols() == block.rows());
        smallFactor_.compute(block.data(), int(block.rows()), block.rows(), scale);
    }
    return true;
}

template <class T>
bool NestedBlockStore<T>::Solver::computeInProfile() {
    const Eigen::Index n = largeDamped_.rows();
    if (n < PROFILE_MIN_ROWS) return false;
    const double lowerTriangle = 0.5 * double(n) * double(n + 1);
    // For n = 24 the triangle has 300 entries and the limit is about 105: a profile of 100 is
    // tried, one of 110 is not.
    if (double(profileFactor_.analyze(largeDamped_)) > PROFILE_MAX_SHARE * lowerTriangle) return false;
    return profileFactor_.compute(largeDamped_);
}

template <class T>
void NestedBlockStore<T>::setDenseGroup(int start, int size) {
    TERVALO_CHECK(start >= 0 && size >= 0);
    ++denseVersion_;
    // Resized storage is uninitialised, so the next clear() must not be skipped.
    cleared_ = false;
    if (size != 0) {
        denseStart_ = start;
        if (denseMatrix_.rows() != size || denseMatrix_.cols() != size) denseMatrix_.resize(size, size);
    } else {
        denseStart_ = 0;
        denseMatrix_ = Matrix();
    }
}

template <class T>
void NestedBlockStore<T>::clear() {
    // A matrix resized and then zeroed clears twice per linearisation.
    if (cleared_) return;
    smallBlocks_.clear();
    largeBlocks_.clear();
    denseMatrix_.setZero();
    ++denseVersion_;
    cleared_ = true;
}

template <class T>
template <class Block>
void NestedBlockStore<T>::BlockMap<Block>::clear() {
    // Resets just the slots in use, so the cost follows the block count and not the highest key.
    for (const std::int64_t key : keys) slotOf[std::size_t(key)] = -1;
    count = 0;
    keys.clear();
}

template <class T>
template <class U>
void NestedBlockStore<T>::addBlock(int row, int col, const MatrixBlockView<U> &block) {
    TERVALO_CHECK(block.rows >= 0 && block.cols >= 0 && (block.data != nullptr || block.rows * block.cols == 0));
    accumulator(row, col, block.rows, block.cols).add(block);
}

template class NestedBlockStore<float>;
template class NestedBlockStore<double>;
// Instantiating the class does not instantiate its member template, so each scalar pair is listed.
template void NestedBlockStore<float>::addBlock(int, int, const MatrixBlockView<float> &);
template void NestedBlockStore<float>::addBlock(int, int, const MatrixBlockView<double> &);
template void NestedBlockStore<double>::addBlock(int, int, const MatrixBlockView<float> &);
template void NestedBlockStore<double>::addBlock(int, int, const MatrixBlockView<double> &);

} // namespace aft
