#ifndef TERVALO_ROBUST_REAL_EIGENVALUES_HPP
#define TERVALO_ROBUST_REAL_EIGENVALUES_HPP

// Eigenvalues (no eigenvectors) of small real matrices, for the minimal
// solvers: similarity reduction to upper Hessenberg form by Gaussian
// elimination with partial pivoting, then the Francis double-shift QR
// iteration on the shrinking unreduced block only. For a ten by ten matrix
// this costs a fraction of a real Schur form. Free functions on matrices the
// caller owns (column-major, `n` rows and columns, leading dimension `n`);
// any thread.

namespace robust {

// Overwrites `a` with an upper Hessenberg matrix of the same eigenvalues
// (zeros below the first subdiagonal).
void reduceToHessenberg(double *a, int n);

// The n eigenvalues of the upper Hessenberg matrix `h` (destroyed) as real
// and imaginary parts; a complex pair comes as two neighbours, positive
// imaginary part first; a real eigenvalue has an imaginary part of exactly 0.
// False when the iteration does not converge (the outputs are then
// incomplete).
bool hessenbergEigenvalues(double *h, int n, double *real, double *imaginary);

// The two calls above for n = 10 (the five-point solver's action matrix),
// compiled for that size: the same operations, so the same bits. Both take
// the AVX2 code when the processor has it.
void reduceToHessenberg10(double *a);
bool hessenbergEigenvalues10(double *h, double *real, double *imaginary);

// Both codes of the two calls above, for the tests that hold them to the
// same bits; the AVX2 ones may be called only when available (without AVX2
// in the build they are the portable ones).
bool hessenbergEigenvaluesAvx2Available();
void reduceToHessenberg10Portable(double *a);
void reduceToHessenberg10Avx2(double *a);
bool hessenbergEigenvalues10Portable(double *h, double *real, double *imaginary);
bool hessenbergEigenvalues10Avx2(double *h, double *real, double *imaginary);

} // namespace robust

#endif
