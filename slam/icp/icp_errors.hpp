#ifndef TERVALO_SLAM_ICP_ICP_ERRORS_HPP
#define TERVALO_SLAM_ICP_ICP_ERRORS_HPP

// The two ways an ICP alignment can fail, as exceptions the callers tell
// apart: a convergence error (a bound of the transformation checkers was
// exceeded, or nothing was left to minimise) is an ordinary "no alignment";
// a transformation error (a step produced a matrix that is not a rigid
// transform) is worth a warning. Plain exception types, usable anywhere.

#include <stdexcept>
#include <string>

namespace slam {

class IcpConvergenceError : public std::runtime_error {
public:
    explicit IcpConvergenceError(const std::string &what) : std::runtime_error(what) {}
};

class IcpTransformationError : public std::runtime_error {
public:
    explicit IcpTransformationError(const std::string &what) : std::runtime_error(what) {}
};

} // namespace slam

#endif
