#ifndef TERVALO_LEAST_SQUARES_SOLVER_INTERFACES_OPTIMIZATION_PROBLEM_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_INTERFACES_OPTIMIZATION_PROBLEM_HPP

// aft::OptimizationProblem<T>: the problem as the own least-squares solver sees
// it (flat parameter vector, tangent steps), and ResidualBlockCallback, the
// receiver to which the factor visitors report each evaluated residual block.
// T (float or double) is the precision of residuals, Jacobians and steps;
// parameter values are double in both. The problem owns its blocks; the
// solver that drives it and the callbacks it feeds run on the problem owner's
// thread, one call at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace aft {

// A row-major matrix (or a vector, cols 1) handed to a callback. It points
// into the caller's local storage and is valid only during that call.
// offset: the first residual row of a residual view, the first tangent column
// of a Jacobian or gradient view; unused for a Hessian view.
template <class T>
struct BlockView {
    const T *data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int32_t offset = 0;
};

template <class T>
using ResidualView = BlockView<T>;
template <class T>
using JacobianBlockView = BlockView<T>;

// One range of the solver's variable ordering.
struct OrderingRange {
    std::int32_t start = 0; // first tangent index
    std::int32_t size = 0;
    std::int32_t reserved0 = -1;
    std::int32_t reserved1 = 0;
    std::int32_t kind = 0; // 1: the dense group
};

struct ParameterOrdering {
    // -1 until the parameter layout is fixed, 0 afterwards.
    std::int32_t state = -1;
    // Tangent size of the variables the reduced camera system keeps.
    std::int32_t reducedSize = 0;
    std::vector<OrderingRange> ranges;
};

template <class T>
class OptimizationProblem {
public:
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    // Receives the residual blocks of one evaluation. Per block: begin, one
    // Jacobian block per variable parameter block (none for constant ones),
    // end; or all of that in one addResidualBlock. A dense prior in Hessian form sends Hessian and gradient blocks
    // instead. Normal-equation blocks are meant for the lower block triangle;
    // a receiver may ignore the other order.
    class ResidualBlockCallback {
    public:
        virtual ~ResidualBlockCallback() = default;
        virtual void beginResidualBlock(const ResidualView<T> &residual) = 0;
        virtual void addJacobianBlock(const JacobianBlockView<T> &jacobian) = 0;
        virtual void endResidualBlock() = 0;
        // A whole residual block in one call: the residual and its `count`
        // Jacobian blocks in block order. The same as begin, one
        // addJacobianBlock per block, end (also when one throws); a receiver
        // on the hot path overrides it to save the call per block.
        virtual void addResidualBlock(const ResidualView<T> &residual, const JacobianBlockView<T> *jacobians,
                                      int count) {
            beginResidualBlock(residual);
            try {
                for (int i = 0; i < count; ++i) addJacobianBlock(jacobians[i]);
            } catch (...) {
                endResidualBlock();
                throw;
            }
            endResidualBlock();
        }
        // A block of J^T J given directly, between the parameter blocks whose
        // first tangent columns are rowOffset and colOffset.
        virtual void addHessianBlock(int rowOffset, int colOffset, const BlockView<T> &block) = 0;
        // A gradient segment given directly, from the tangent column offset on.
        virtual void addGradientBlock(int offset, const BlockView<T> &gradient) = 0;
        // A receiver that only builds the normal equations also takes a dense
        // prior in residual form as Hessian and gradient blocks: one product
        // of the whole prior instead of every block pair of every row.
        virtual bool takesNormalEquations() const { return false; }

        // Lazy relinearisation. A receiver that can keep every residual
        // block's Jacobian between the linearisations of one problem answers
        // keepsJacobians. The problem may then open a linearising pass with
        // beginLazyPass: a full one (the receiver starts afresh and keeps
        // every block's Jacobian) or an incremental one, which updates the
        // normal equations of the previous pass and announces each block
        // first. Every block still reports its Jacobian, so the gradient is
        // exact; a reused block's J^T J stays that of its kept Jacobian. A
        // pass not opened this way is an ordinary one.
        virtual bool keepsJacobians() const { return false; }
        virtual void beginLazyPass(bool incremental) {}
        // Residual block `index` (the problem's order) comes next.
        virtual void announceBlock(std::size_t index, bool reused) {}
    };

    // Total residual rows.
    virtual int numResiduals() const = 0;
    // Ambient size of the variable blocks (an orientation counts 4).
    virtual int numParameters() const = 0;
    // Tangent size of the variable blocks (an orientation counts 3).
    virtual int numTangentParameters() const = 0;
    // Refreshes x from the parameter values and evaluates every residual
    // block at x, reporting each to the callback when one is given; returns
    // the total cost.
    virtual T evaluate(Eigen::VectorXd &x, ResidualBlockCallback *callback) = 0;
    // Writes x [+] step into the parameter values.
    virtual bool plus(const Eigen::VectorXd &x, const Vector &step) = 0;
    virtual const ParameterOrdering *ordering() const = 0;

    virtual ~OptimizationProblem() = default;
};

} // namespace aft

#endif
