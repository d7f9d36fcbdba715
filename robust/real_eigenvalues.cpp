/*
 * Instantiates the shared reduction and iteration templates for run-time sizes and for the fixed
 * size 10, where each call picks the AVX2 or the portable code. A general matrix has to be reduced
 * first, since the iteration expects Hessenberg form.
 */
#include "robust/real_eigenvalues.hpp"

#include "robust/real_eigenvalues_iteration.hpp"

namespace robust {

void reduceToHessenberg(double *a, int n) { reduce<PairColumns>(OneBased<0>{a, n}); }

bool hessenbergEigenvalues(double *h, int n, double *real, double *imaginary) {
    return eigenvalues<PairColumns>(OneBased<0>{h, n}, real, imaginary);
}

void reduceToHessenberg10(double *a) {
    // AVX2 instructions fault on a processor that lacks them, so the test has to come before the
    // call.
    if (hessenbergEigenvaluesAvx2Available()) {
        reduceToHessenberg10Avx2(a);
    } else {
        reduceToHessenberg10Portable(a);
    }
}

void reduceToHessenberg10Portable(double *a) { reduce<PairColumns>(OneBased<10>{a, 10}); }

bool hessenbergEigenvalues10(double *h, double *real, double *imaginary) {
    if (hessenbergEigenvaluesAvx2Available()) return hessenbergEigenvalues10Avx2(h, real, imaginary);
    return hessenbergEigenvalues10Portable(h, real, imaginary);
}

bool hessenbergEigenvalues10Portable(double *h, double *real, double *imaginary) {
    return eigenvalues<PairColumns>(OneBased<10>{h, 10}, real, imaginary);
}

} // namespace robust
