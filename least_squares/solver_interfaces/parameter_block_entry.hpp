#ifndef TERVALO_LEAST_SQUARES_SOLVER_INTERFACES_PARAMETER_BLOCK_ENTRY_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_INTERFACES_PARAMETER_BLOCK_ENTRY_HPP

// aft::ParameterBlockEntry: the own problem's record of one registered
// parameter block, through which the factor visitors read the block's values
// and learn where its Jacobian columns go. Owned by the problem adapter;
// visitors only read it, on the solver's thread.

#include <cstdint>

#include <Eigen/Core>

namespace aft {

struct ParameterBlockEntry {
    // First index of the block in the values vector and in the step vector
    // (its first Jacobian column). Constant blocks have neither.
    std::int32_t ambientOffset = 0;
    std::int32_t tangentOffset = 0;
    std::int32_t ambientSize = 0;
    // 3 for an orientation (quaternion) block, else ambientSize.
    std::int32_t tangentSize = 0;
    // d(x [+] delta)/d delta at delta = 0, ambientSize x tangentSize, for
    // orientation blocks: the first three columns of the left-product matrix
    // of the block's current value (refreshed at every evaluation).
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 4, 3> plusJacobian =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 4, 3>::Zero(1, 1);
    bool isQuaternion = false;
    // Lazy relinearisation: the block moved since its last linearisation
    // (set by the problem adapter before each linearising pass).
    bool moved = true;
    // The caller's values when the block is constant, else null.
    const double *constantData = nullptr;

    bool isConstant() const { return constantData != nullptr; }
    // The block's current values: its constant data, or x from its offset on.
    const double *values(const Eigen::VectorXd &x) const {
        return constantData ? constantData : x.data() + ambientOffset;
    }
};

} // namespace aft

#endif
