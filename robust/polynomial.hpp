#ifndef TERVALO_ROBUST_POLYNOMIAL_HPP
#define TERVALO_ROBUST_POLYNOMIAL_HPP

// Roots of real polynomials (coefficients highest degree first) by the
// eigenvalues of a balanced companion matrix, closed forms for degrees 1
// and 2. Misuse is reported on standard output, not by exceptions. Any thread
// may call: each thread has its own workspace.

#include <Eigen/Core>

namespace robust {

// Both outputs are optional; each is cleared first and then resized to the
// number of roots. Returns false for an empty polynomial or when the
// eigenvalue computation fails (the outputs then stay empty). A constant
// polynomial has no roots: true with empty outputs.
bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                         Eigen::VectorXd *imaginary);

bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary);

} // namespace robust

#endif
