#ifndef TERVALO_LEAST_SQUARES_SOLVER_RESIDUAL_BLOCK_STORE_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_RESIDUAL_BLOCK_STORE_HPP

// aft::ResidualBlockStore<T>: the residual blocks of one own-solver problem,
// held by value in one contiguous list per factor kind, with an entry list
// that keeps the insertion order across kinds (entry i is residual block i
// of the problem). Each stored block carries references to the parameter
// block entries of its blocks, resolved once by the problem adapter; an
// evaluation follows them without any lookup and dispatches by a switch on
// the kind, not a virtual call. Holds at most one dense prior (kind 17).
// clear() keeps every list's capacity. T (float or double) picks the
// visitors' precision. Owned by the problem adapter, which must keep the
// referenced entries alive and in place; used on its owner's thread.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "least_squares/factors/evaluate_block.hpp"
#include "least_squares/problem/noise_parameters.hpp"

namespace aft {

// The kinds kept in per-kind lists (every visited kind but the dense prior).
#define TERVALO_STORED_KINDS(X)                                                                              \
    X(ReprojectionError)                                                                                     \
    X(ReprojectionErrorWithDepth) X(PoseGraphConstraint) X(RobustPoseGraphConstraint) X(Kind6) X(Kind7)      \
        X(PosePrior) X(AbsolutePositionPrior) X(GravityPrior) X(GaugeFixConstraint) X(ImuFactor)             \
            X(RecoveredImuFactor) X(VioFactor) X(Kind13) X(ReprojectionErrorWithTimeShift)                   \
                X(ReprojectionErrorWithDepthAndTimeShift) X(TimeShiftPrior)

template <class T>
class ResidualBlockStore {
public:
    using EntryReference = const ParameterBlockEntry *;
    using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

    explicit ResidualBlockStore(const slam::NoiseParameters &noise);
    ~ResidualBlockStore();
    ResidualBlockStore(const ResidualBlockStore &) = delete;
    ResidualBlockStore &operator=(const ResidualBlockStore &) = delete;

    // Appends the record and one reference per parameter block of its kind
    // (in the kind's block order, none null), and its entry.
    template <class Kind>
    void add(const Kind &record, const EntryReference *references);
    // Blocks of the kind since the last clear.
    template <class Kind>
    std::uint64_t count() const;

#define TERVALO_NAMED_STORE_OPERATIONS(Kind)                                                                 \
    void add##Kind(const Kind &record, const EntryReference *references) { add<Kind>(record, references); }  \
    std::uint64_t count##Kind() const { return count<Kind>(); }
    TERVALO_STORED_KINDS(TERVALO_NAMED_STORE_OPERATIONS)
#undef TERVALO_NAMED_STORE_OPERATIONS

    // The problem's dense prior: a copy of it and of its references (one per
    // listed block, in list order). A second one fails the internal check.
    void addKind17(const Kind17 &prior, const std::vector<EntryReference> &references);
    bool hasDensePrior() const { return densePriorPresent_; }

    // The cost of residual block `entry` at x (reported to callback unless
    // null), firstRow its first residual row; halfSquaredNorm as in
    // evaluateBlock. An entry out of range throws std::out_of_range.
    T evaluate(std::uint64_t entry, int firstRow, const Eigen::VectorXd &x, Callback *callback,
               BlockCost cost = BlockCost::Solver, T *halfSquaredNorm = nullptr) const;

    // Whether residual block `entry` reads a variable block marked moved;
    // the dense prior always counts as moved.
    bool touchesMovedEntry(std::uint64_t entry) const;

    // Residual blocks since the last clear.
    std::size_t size() const { return entries_.size(); }
    // (kind, index in the kind's list) of every residual block in order.
    const std::vector<std::pair<std::int32_t, std::uint64_t>> &entries() const { return entries_; }
    const slam::NoiseParameters &noise() const { return noise_; }

    void clear();

private:
    struct Lists;

    slam::NoiseParameters noise_;
    std::unique_ptr<Lists> lists_;
    bool densePriorPresent_ = false;
    std::unique_ptr<Kind17> densePrior_;
    // J^T J of a residual-form dense prior, formed once per prior.
    Eigen::MatrixXd densePriorNormalMatrix_;
    std::vector<EntryReference> densePriorReferences_;
    std::vector<std::pair<std::int32_t, std::uint64_t>> entries_;
};

extern template class ResidualBlockStore<float>;
extern template class ResidualBlockStore<double>;

} // namespace aft

#endif
