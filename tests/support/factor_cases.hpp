#ifndef TERVALO_TESTS_AFT_FACTORS_FACTOR_CASES_HPP
#define TERVALO_TESTS_AFT_FACTORS_FACTOR_CASES_HPP

// One test case per residual kind: a record with random measurements and
// weights, block values where the kind is well defined (points in front of
// cameras, relative rotations away from half turns), and type-erased calls
// of the kind's evaluators and own-solver visitors in both precisions.

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "least_squares/factors/evaluate_block.hpp"
#include "least_squares/problem/noise_parameters.hpp"

namespace test {

struct FactorCase {
    template <class T>
    using Evaluate = std::function<bool(const double *const *parameters, T *residuals, T **jacobians)>;
    template <class T>
    using Visit = std::function<T(int firstRow, const Eigen::VectorXd &state,
                                  const aft::ParameterBlockEntry *const *blocks, int blockCount,
                                  typename aft::OptimizationProblem<T>::ResidualBlockCallback *callback,
                                  aft::BlockCost cost)>;

    std::string name;
    int kind = 0;
    int residuals = 0;
    // Current values of the parameter blocks, in the record's order.
    std::vector<Eigen::VectorXd> blocks;
    // Blocks that hold unit quaternions.
    std::vector<bool> orientation;
    // Blocks whose Jacobian is the exact derivative of the residual (the
    // camera blocks of a rolling-shutter reprojection are not).
    std::vector<bool> exact;
    slam::NoiseParameters noise;
    Evaluate<double> evaluateDouble;
    Evaluate<float> evaluateFloat; // empty for the double-only chain
    Visit<double> visitDouble;     // empty where the own solver has no visitor
    Visit<float> visitFloat;
    // The record behind the calls (its type is the kind's record type), null
    // for the projected chain.
    std::shared_ptr<const void> record;

    std::vector<const double *> parameters() const;
    int blockCount() const { return static_cast<int>(blocks.size()); }
};

// Every kind with an evaluator, plus the kind-0 chain with a pinhole
// projection. `offset` moves every world position (and the matching record
// fields) by the same vector, for precision checks far from the origin.
std::vector<FactorCase> allFactorCases(std::mt19937 &rng,
                                       const Eigen::Vector3d &offset = Eigen::Vector3d::Zero());

// Noise parameters of a realistic order of magnitude, small enough for
// central differences.
slam::NoiseParameters factorNoise();

// The case of one kind (the first one in the table).
FactorCase factorCase(int kind, std::mt19937 &rng);

Eigen::Vector4d randomUnitQuaternion(std::mt19937 &rng);
// q (x) (rotation by `angle` about a random axis).
Eigen::Vector4d turned(const Eigen::Vector4d &q, double angle, std::mt19937 &rng);
// The Hamilton product a (x) b of (x, y, z, w) quaternions.
Eigen::Vector4d multiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b);
Eigen::Vector4d conjugate(const Eigen::Vector4d &q);
Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q);

} // namespace test

#endif
