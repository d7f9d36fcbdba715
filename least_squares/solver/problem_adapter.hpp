#ifndef TERVALO_LEAST_SQUARES_SOLVER_PROBLEM_ADAPTER_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_PROBLEM_ADAPTER_HPP

// The own least-squares solver behind slam::ProblemAdapter: parameter blocks
// and residual blocks of the factor kinds, minimised by Levenberg-Marquardt
// over a Schur-complement reduced camera system, in single or double
// precision (parameter values and marginal priors are double in both), and
// marginalised into dense priors.
//
// Tangent layout, whatever the order of the calls: poses (and the
// velocity-and-biases blocks added with withPoses), cameras and the time
// shift - the reduced system -, then the other velocity-and-biases blocks (eliminated together),
// then map points and the weights of robust pose-graph links (eliminated one
// by one). The layout is fixed by the first residual block (or
// finishProblem); parameter blocks come before it. Every data pointer a
// residual block names must be registered, except the one-value weight of a
// robust pose-graph link, which the solver registers itself and keeps in
// [0, 1]. One dense prior per problem. Violations fail the internal check
// before anything changes; kinds 2, 3 and 15 (variable intrinsics) are not
// supported and fail it too.
//
// The caller owns the parameter values: the adapter reads them at every
// evaluation and writes them while solving. residualBlockCost evaluates at
// the values of the last synchronizeState (or marginalize), or at the
// current values when there was none since the problem was filled.
//
// Owned by its map optimiser; used from one thread at a time; starts no
// thread. Numerical trouble is a result (solve answers SOLVE_FAILED,
// marginalize false), never an exception.

#include <memory>

#include "least_squares/problem/noise_parameters.hpp"
#include "least_squares/problem/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class ProblemAdapterWithGetType : public slam::ProblemAdapter {
public:
    // The optimiser's kind: 1, the reduced camera system.
    virtual int getType() const = 0;
};

// Single precision when parameters.slam.aftSolverSinglePrecision is set;
// lazy relinearisation within each solve when
// parameters.slam.aftRelinearizationThreshold is above 0 (the first
// linearisation of a solve and every marginalisation are full ones).
// solverKind: 0 or 1 (the reduced camera system); 2 fails the internal
// check, anything else throws "not supported". The noise parameters are
// built from the parameters; the second form takes them as given.
std::unique_ptr<ProblemAdapterWithGetType> createProblemAdapter(const odometry::Parameters &parameters,
                                                                int solverKind);
std::unique_ptr<ProblemAdapterWithGetType> createProblemAdapter(const odometry::Parameters &parameters,
                                                                int solverKind,
                                                                const slam::NoiseParameters &noise);

} // namespace aft

#endif
