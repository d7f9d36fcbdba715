#include "least_squares/factors/evaluate_block.hpp"

#include <algorithm>
#include <array>

#include "least_squares/factors/residual_blocks.hpp"
#include "least_squares/solver_interfaces/robust_loss.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

template <class T>
using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

// The cost of a reprojection without a usable residual, as the squared norm
// of its (unknown) residual: 1000 deviations, far beyond any inlier.
constexpr double OUTLIER_SQUARED_NORM = 1e6;

// Tangent sizes an entry may have.
constexpr int MAX_TANGENT_SIZE = 3;

template <class Kind>
constexpr bool isRobust = Kind::KIND == 0 || Kind::KIND == 1 || Kind::KIND == 18 || Kind::KIND == 19;

// The single-block priors that report nothing for a constant block.
template <class Kind>
constexpr bool silentWhenConstant = Kind::KIND == 6 || Kind::KIND == 7 || Kind::KIND == 13 || Kind::KIND == 20;

template <class Kind>
constexpr int largestBlock() {
    int largest = 0;
    for (int size : Kind::BLOCK_SIZES) largest = std::max(largest, size);
    return largest;
}

// The loss factors of the reprojection kinds, applied by the writers.
template <class T, int R>
struct Correction {
    const T *residual;
    T sqrtRho1;
    T alphaSqNorm;

    // J <- sqrtRho1 (J - alphaSqNorm r (r^T J)) for an R x cols row-major J.
    void apply(T *jacobian, int cols) const {
        if (alphaSqNorm > T(0)) {
            for (int c = 0; c < cols; ++c) {
                T rTj = T(0);
                for (int i = 0; i < R; ++i) rTj += residual[i] * jacobian[i * cols + c];
                for (int i = 0; i < R; ++i) {
                    jacobian[i * cols + c] =
                        sqrtRho1 * (jacobian[i * cols + c] - alphaSqNorm * residual[i] * rTj);
                }
            }
        } else {
            for (int i = 0; i < R * cols; ++i) jacobian[i] *= sqrtRho1;
        }
    }
};

// tangent (R x C) = jacobian (R x G) * plus (G x C), row-major, each
// element summed from zero over j in order.
template <int R, int G, int C, class T, class Plus>
void toTangent(const T *jacobian, const Plus &plus, T *tangent) {
    T p[G][C];
    for (int j = 0; j < G; ++j) {
        for (int c = 0; c < C; ++c) p[j][c] = T(plus(j, c));
    }
    for (int i = 0; i < R; ++i) {
        for (int c = 0; c < C; ++c) {
            T sum = T(0);
            for (int j = 0; j < G; ++j) sum += jacobian[i * G + j] * p[j][c];
            tangent[i * C + c] = sum;
        }
    }
}

// The R x G Jacobian of one parameter block (row-major, by stored values)
// in the block's tangent coordinates, appended to `views`; nothing for a
// constant block. An orientation's goes into `tangent`.
template <int R, int G, class T>
void tangentJacobianBlock(const ParameterBlockEntry &entry, T *jacobian, T *tangent,
                          const Correction<T, R> *correction, BlockView<T> *views, int &count) {
    if (entry.isConstant()) return;
    if (entry.isQuaternion) {
        const auto &plus = entry.plusJacobian;
        const int cols = static_cast<int>(plus.cols());
        TERVALO_CHECK(plus.rows() >= G && cols <= MAX_TANGENT_SIZE);
        if constexpr (G == 4) {
            // A unit quaternion's three tangent columns (every orientation
            // block) with the sizes fixed, so the products unroll.
            if (cols == 3) {
                toTangent<R, 4, 3, T>(jacobian, plus, tangent);
                if (correction) correction->apply(tangent, cols);
                views[count++] = BlockView<T>{tangent, R, cols, entry.tangentOffset};
                return;
            }
        }
        for (int i = 0; i < R; ++i) {
            for (int c = 0; c < cols; ++c) {
                T sum = T(0);
                for (int j = 0; j < G; ++j) sum += jacobian[i * G + j] * T(plus(j, c));
                tangent[i * cols + c] = sum;
            }
        }
        if (correction) correction->apply(tangent, cols);
        views[count++] = BlockView<T>{tangent, R, cols, entry.tangentOffset};
        return;
    }
    if (correction) correction->apply(jacobian, G);
    views[count++] = BlockView<T>{jacobian, R, G, entry.tangentOffset};
}

template <class Kind, class T>
bool runEvaluator(const Kind &record, const slam::NoiseParameters &noise, const double *const *values,
                  T *residuals, T **jacobians) {
    if constexpr (requires { Kind::evaluate(record, noise, values, residuals, jacobians); }) {
        return Kind::evaluate(record, noise, values, residuals, jacobians);
    } else {
        return Kind::evaluate(record, values, residuals, jacobians);
    }
}

// Every variable block's Jacobian in tangent coordinates, then the whole
// residual block to the callback in one call.
template <class Kind, class T, std::size_t... K>
void report(Callback<T> &callback, const T *residual, int firstRow, const ParameterBlockEntry *const *blocks,
            T *const *jacobians, const Correction<T, Kind::RESIDUALS> *correction,
            std::index_sequence<K...>) {
    constexpr int R = Kind::RESIDUALS;
    constexpr std::size_t N = sizeof...(K);
    BlockView<T> views[N];
    T tangent[N][R * MAX_TANGENT_SIZE];
    int count = 0;
    (tangentJacobianBlock<R, Kind::BLOCK_SIZES[K], T>(*blocks[K], jacobians[K], tangent[K], correction, views,
                                                      count),
     ...);
    callback.addResidualBlock(BlockView<T>{residual, R, 1, firstRow}, views, count);
}

template <class Kind, class T>
T evaluateFixedSize(const Kind &record, int firstRow, const Eigen::VectorXd &state,
                    const ParameterBlockEntry *const *blocks, int blockCount,
                    const slam::NoiseParameters &noise, Callback<T> *callback, BlockCost costKind,
                    T *halfSquaredNorm) {
    constexpr int R = Kind::RESIDUALS;
    constexpr int N = static_cast<int>(Kind::BLOCK_SIZES.size());
    constexpr auto sequence = std::make_index_sequence<N>();
    TERVALO_CHECK(blockCount == N);
    if constexpr (silentWhenConstant<Kind>) {
        if (blocks[0]->isConstant()) callback = nullptr;
    }

    const double *values[N];
    T *jacobians[N];
    std::array<T, R * largestBlock<Kind>()> buffers[N];
    for (int k = 0; k < N; ++k) {
        values[k] = blocks[k]->values(state);
        jacobians[k] = callback && !blocks[k]->isConstant() ? buffers[k].data() : nullptr;
    }
    T residual[R];
    const bool valid = runEvaluator<Kind, T>(record, noise, values, residual, callback ? jacobians : nullptr);

    T squaredNorm = T(0);
    for (int i = 0; i < R; ++i) squaredNorm += residual[i] * residual[i];
    if constexpr (!isRobust<Kind>) {
        if (halfSquaredNorm) *halfSquaredNorm = squaredNorm / T(2);
        if (callback) report<Kind, T>(*callback, residual, firstRow, blocks, jacobians, nullptr, sequence);
        return squaredNorm / T(2);
    } else {
        const T threshold = T(noise.huberThreshold);
        const bool huber = costKind == BlockCost::Solver && threshold > T(0);
        const auto lossOf = [&](T s) {
            return huber ? huberLoss<T>(s, callback != nullptr, threshold)
                         : trivialLoss<T>(s, callback != nullptr);
        };
        if (halfSquaredNorm) *halfSquaredNorm = trivialLoss<T>(valid ? squaredNorm : T(OUTLIER_SQUARED_NORM), false).cost;
        if (!valid) {
            if (callback) {
                const T zero[R] = {};
                callback->addResidualBlock(BlockView<T>{zero, R, 1, firstRow}, nullptr, 0);
            }
            return lossOf(T(OUTLIER_SQUARED_NORM)).cost;
        }
        const RobustLossResult<T> loss = lossOf(squaredNorm);
        if (!callback) return loss.cost;
        // An inlier's factors are exactly 1 (and no alpha term), and x * 1
        // is x: its residual and Jacobians go out as evaluated.
        if (loss.residualScaling == T(1) && loss.sqrtRho1 == T(1) && !(loss.alphaSqNorm > T(0))) {
            report<Kind, T>(*callback, residual, firstRow, blocks, jacobians, nullptr, sequence);
            return loss.cost;
        }
        T scaled[R];
        for (int i = 0; i < R; ++i) scaled[i] = loss.residualScaling * residual[i];
        const Correction<T, R> correction{residual, loss.sqrtRho1, loss.alphaSqNorm};
        report<Kind, T>(*callback, scaled, firstRow, blocks, jacobians, &correction, sequence);
        return loss.cost;
    }
}

} // namespace

template <class Kind, class T>
T evaluateBlock(const Kind &record, int firstRow, const Eigen::VectorXd &state,
                const ParameterBlockEntry *const *blocks, int blockCount, const slam::NoiseParameters &noise,
                typename OptimizationProblem<T>::ResidualBlockCallback *callback, BlockCost cost,
                T *halfSquaredNorm) {
    if constexpr (Kind::KIND == Kind17::KIND) {
        // The prior has no loss: both costs are its quadratic.
        const T value = evaluateMarginalizationPrior<T>(record, firstRow, state, blocks, blockCount, callback);
        if (halfSquaredNorm) *halfSquaredNorm = value;
        return value;
    } else {
        return evaluateFixedSize<Kind, T>(record, firstRow, state, blocks, blockCount, noise, callback, cost,
                                          halfSquaredNorm);
    }
}

#define TERVALO_DEFINE_EVALUATE_BLOCK(Kind)                                                                  \
    TERVALO_EVALUATE_BLOCK_INSTANCE(, Kind, float) TERVALO_EVALUATE_BLOCK_INSTANCE(, Kind, double)
TERVALO_VISITED_KINDS(TERVALO_DEFINE_EVALUATE_BLOCK)

} // namespace aft
