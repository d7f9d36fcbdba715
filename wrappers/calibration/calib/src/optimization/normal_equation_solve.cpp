/*
 * Solves the damped normal equations by a sparse LDLT factorisation: damping is added to the
 * diagonal of a local matrix, and failure is reported as false with x set to zero.
 */
#include "calib/optimization/normal_equation_solve.hpp"

#include <Eigen/SparseCholesky>

namespace calib {

bool solveDamped(const SparseHashAccumulator &accumulator, Eigen::VectorXd &x,
                 const Eigen::VectorXd &damping) {
    using SparseMatrix = SparseHashAccumulator::SparseMatrix;
    SparseMatrix damped = accumulator.getH();
    const int n = int(damped.rows());
    for (int i = 0; i < n; ++i) {
        // Stored on every diagonal position by buildSparseMatrix.
        damped.coeffRef(i, i) += damping[i];
    }
    Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower> solver;
    solver.compute(damped);
    if (solver.info() != Eigen::Success) {
        x.setZero(n);
        return false;
    }
    x = solver.solve(accumulator.getB());
    // A factorisation can succeed on a nearly singular matrix and still yield infinities or NaN,
    // so the values are tested too.
    if (solver.info() != Eigen::Success || !x.allFinite()) {
        x.setZero(n);
        return false;
    }
    return true;
}

} // namespace calib
