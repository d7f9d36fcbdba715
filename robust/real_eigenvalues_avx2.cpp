/*
 * Runs the 10 x 10 reduction and iteration with four matrix rows per register where the build
 * targets AVX2 on x86-64; other builds forward the same functions to the portable code.
 * QuadColumns replaces just the column operations, while the shared templates keep the control
 * flow. Callers check hessenbergEigenvaluesAvx2Available() first, because a build with AVX2 says
 * nothing about the processor it runs on.
 */
#include "robust/real_eigenvalues.hpp"

#include "util/cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && defined(__AVX2__)
#define TERVALO_EIGENVALUES_AVX2 1
#include <immintrin.h>

#include "robust/real_eigenvalues_iteration.hpp"
#else
#define TERVALO_EIGENVALUES_AVX2 0
#endif

namespace robust {

#if TERVALO_EIGENVALUES_AVX2
namespace {

// Set once during static initialization; later checks just read it.
const bool EIGENVALUES_AVX2_AVAILABLE = util::processorHasAvx2();

// The column reflector four rows to a register, then the pairs' code for
// the rest: each element goes through the same products and sums in the
// same order whatever its group, so the bits are the portable code's.
struct QuadColumns {
    // doubleStep passes THREE_ROWS as false for k = nn - 1, where column k + 2 would lie outside
    // the active block.
    template <bool THREE_ROWS, int N>
    static void reflect(const OneBased<N> &h, int l, int last, int k, double q, double r,
                        double x, double y, double z) {
        const __m256d xs = _mm256_set1_pd(x), ys = _mm256_set1_pd(y), zs = _mm256_set1_pd(z);
        const __m256d qs = _mm256_set1_pd(q), rs = _mm256_set1_pd(r);
        int i = l;
        // For rows 1 to 7, one register takes 1 to 4; i is then 5 and the pairs' code does 5 to 7.
        for (; i + 3 <= last; i += 4) {
            double *c0 = &h(i, k);
            double *c1 = &h(i, k + 1);
            const __m256d a = _mm256_loadu_pd(c0);
            const __m256d b = _mm256_loadu_pd(c1);
            // Separate products and sums: a fused multiply-add rounds once and could change the
            // last bits.
            __m256d t = _mm256_add_pd(_mm256_mul_pd(xs, a), _mm256_mul_pd(ys, b));
            if (THREE_ROWS) {
                double *c2 = &h(i, k + 2);
                const __m256d c = _mm256_loadu_pd(c2);
                t = _mm256_add_pd(t, _mm256_mul_pd(zs, c));
                _mm256_storeu_pd(c2, _mm256_sub_pd(c, _mm256_mul_pd(t, rs)));
            }
            _mm256_storeu_pd(c1, _mm256_sub_pd(b, _mm256_mul_pd(t, qs)));
            _mm256_storeu_pd(c0, _mm256_sub_pd(a, t));
        }
        reflectColumnPairs<THREE_ROWS>(h, i, last, k, q, r, x, y, z);
    }

    static void addScaledColumn(double *target, const double *source, double y, int count) {
        const __m256d ys = _mm256_set1_pd(y);
        int j = 0;
        // For a count of 10 the registers cover elements 0 to 7 and the scalar loop 8 and 9.
        for (; j + 4 <= count; j += 4) {
            const __m256d sum = _mm256_add_pd(_mm256_loadu_pd(target + j),
                                              _mm256_mul_pd(ys, _mm256_loadu_pd(source + j)));
            _mm256_storeu_pd(target + j, sum);
        }
        for (; j < count; ++j) target[j] += y * source[j];
    }
};

} // namespace

bool hessenbergEigenvaluesAvx2Available() { return EIGENVALUES_AVX2_AVAILABLE; }

void reduceToHessenberg10Avx2(double *a) { reduce<QuadColumns>(OneBased<10>{a, 10}); }

bool hessenbergEigenvalues10Avx2(double *h, double *real, double *imaginary) {
    return eigenvalues<QuadColumns>(OneBased<10>{h, 10}, real, imaginary);
}

#else

// Defined in this branch too so that the dispatch links; false sends it to the portable code.
bool hessenbergEigenvaluesAvx2Available() { return false; }

void reduceToHessenberg10Avx2(double *a) { reduceToHessenberg10Portable(a); }

bool hessenbergEigenvalues10Avx2(double *h, double *real, double *imaginary) {
    return hessenbergEigenvalues10Portable(h, real, imaginary);
}

#endif

} // namespace robust
