/*
 * Scores correspondences against one pose or essential matrix four at a time, leaving the last one
 * to three to the scalar functions. Each group of four is turned into one register per coordinate
 * and run through the Sampson formula; the full error also builds a cheirality mask that replaces
 * the error of rejected lanes. The steps keep the scalar order of operations, so a change to
 * either code needs the same change in the other. Where the compiler or architecture does not fit,
 * the same functions are plain loops.
 */
#include "robust/relative_pose_errors.hpp"

#include <limits>

#include "util/cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TERVALO_POSE_ERRORS_AVX2 1
#include <immintrin.h>
#else
#define TERVALO_POSE_ERRORS_AVX2 0
#endif

namespace robust {

#if TERVALO_POSE_ERRORS_AVX2
namespace {

// Four correspondences are sixteen doubles in a row: x1, y1, x2, y2 each.
static_assert(sizeof(FeatureCorrespondence) == 4 * sizeof(double),
              "a correspondence is two packed pairs of doubles");

// Asked once during static initialization, so that each later dispatch only reads a bool.
const bool POSE_ERRORS_AVX2_AVAILABLE = util::processorHasAvx2();

struct Lanes {
    __m256d x1, y1, x2, y2;
};

// The four coordinates of data[0..3], one register each.
__attribute__((target("avx2"))) inline Lanes loadLanes(const FeatureCorrespondence *data) {
    const double *p = data->point1.data();
    // Unaligned loads, because a Vector2d does not guarantee the 32-byte alignment that the
    // aligned form requires.
    const __m256d r0 = _mm256_loadu_pd(p);
    const __m256d r1 = _mm256_loadu_pd(p + 4);
    const __m256d r2 = _mm256_loadu_pd(p + 8);
    const __m256d r3 = _mm256_loadu_pd(p + 12);
    const __m256d x01 = _mm256_unpacklo_pd(r0, r1); // x1 of 0 and 1, x2 of 0 and 1
    const __m256d y01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d x23 = _mm256_unpacklo_pd(r2, r3);
    const __m256d y23 = _mm256_unpackhi_pd(r2, r3);
    // 0x20 joins the low halves and 0x31 the high halves. The low half of x01 holds x1 of 0 and 1,
    // that of x23 holds x1 of 2 and 3, so lane k belongs to data[k] and results can be stored
    // without reordering.
    return {_mm256_permute2f128_pd(x01, x23, 0x20), _mm256_permute2f128_pd(y01, y23, 0x20),
            _mm256_permute2f128_pd(x01, x23, 0x31), _mm256_permute2f128_pd(y01, y23, 0x31)};
}

// a * x + b * y + c, summed left to right.
__attribute__((target("avx2"))) inline __m256d linear(__m256d a, __m256d x, __m256d b, __m256d y,
                                                      __m256d c) {
    // Multiply and add stay separate: a fused form would round once instead of twice and could
    // change the last bit against the scalar code.
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, x), _mm256_mul_pd(b, y)), c);
}

__attribute__((target("avx2"))) inline __m256d square(__m256d a) { return _mm256_mul_pd(a, a); }

struct Broadcast3x3 {
    __m256d m[3][3];
};

__attribute__((target("avx2"))) inline Broadcast3x3 broadcast(const Eigen::Matrix3d &matrix) {
    Broadcast3x3 b;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b.m[i][j] = _mm256_set1_pd(matrix(i, j));
    return b;
}

// Lane by lane sampsonError's operations; E's last row groups its last two terms.
__attribute__((target("avx2"))) inline __m256d sampsonLanes(const Lanes &l, const Broadcast3x3 &e) {
    const auto &E = e.m;
    const __m256d ex0 = linear(E[0][0], l.x1, E[0][1], l.y1, E[0][2]);
    const __m256d ex1 = linear(E[1][0], l.x1, E[1][1], l.y1, E[1][2]);
    // Not a call to linear, which would add E[2][2] last and could round differently from
    // sampsonError.
    const __m256d ex2 = _mm256_add_pd(_mm256_mul_pd(E[2][0], l.x1),
                                      _mm256_add_pd(_mm256_mul_pd(E[2][1], l.y1), E[2][2]));
    const __m256d etx0 = linear(E[0][0], l.x2, E[1][0], l.y2, E[2][0]);
    const __m256d etx1 = linear(E[0][1], l.x2, E[1][1], l.y2, E[2][1]);
    const __m256d numerator = linear(l.x2, ex0, l.y2, ex1, ex2);
    const __m256d denominator = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(square(ex0), square(ex1)), square(etx0)), square(etx1));
    return _mm256_div_pd(square(numerator), denominator);
}

// Lane by lane the cheirality test of relativePoseError: all bits set where
// the point is in front of both cameras. d2 = R^T (x2, y2, 1), d1 = (x1, y1, 1).
__attribute__((target("avx2"))) inline __m256d
inFrontLanes(const Lanes &l, const Broadcast3x3 &rotation, __m256d cx, __m256d cy, __m256d cz) {
    const auto &R = rotation.m;
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d d20 = linear(R[0][0], l.x2, R[1][0], l.y2, R[2][0]);
    const __m256d d21 = linear(R[0][1], l.x2, R[1][1], l.y2, R[2][1]);
    const __m256d d22 = linear(R[0][2], l.x2, R[1][2], l.y2, R[2][2]);
    const __m256d d1d2 = linear(l.x1, d20, l.y1, d21, d22);
    const __m256d d1c = linear(l.x1, cx, l.y1, cy, cz);
    // The third product goes in as the constant term, which gives the scalar sum (d20 * cx + d21 *
    // cy) + d22 * cz.
    const __m256d d2c = linear(d20, cx, d21, cy, _mm256_mul_pd(d22, cz));
    const __m256d d1Squared = linear(l.x1, l.x1, l.y1, l.y1, one);
    const __m256d d2Squared = linear(d20, d20, d21, d21, square(d22));
    // Both are depths times the same non-negative factor d1Squared * d2Squared - d1d2^2, so their
    // signs suffice and no division is needed. With R = I, position (1, 0, 0), point1 (0, 0) and
    // point2 (-0.5, 0), d1c = 0 and d2c = -0.5, and both come out as 0.5: in front. With point2
    // (0.5, 0) both are -0.5.
    const __m256d depth1 = _mm256_sub_pd(_mm256_mul_pd(d2Squared, d1c), _mm256_mul_pd(d1d2, d2c));
    const __m256d depth2 = _mm256_sub_pd(_mm256_mul_pd(d1d2, d1c), _mm256_mul_pd(d1Squared, d2c));
    // Ordered comparisons are false on NaN, so such a lane counts as not in front, as in the
    // scalar test.
    return _mm256_and_pd(_mm256_cmp_pd(depth1, zero, _CMP_GT_OQ),
                         _mm256_cmp_pd(depth2, zero, _CMP_GT_OQ));
}

} // namespace

bool relativePoseErrorsAvx2Available() { return POSE_ERRORS_AVX2_AVAILABLE; }

__attribute__((target("avx2"))) void relativePoseErrorsAvx2(const FeatureCorrespondence *data,
                                                            std::size_t count,
                                                            const RelativePose &pose,
                                                            double *output) {
    const Broadcast3x3 rotation = broadcast(pose.rotation);
    const Broadcast3x3 essential = broadcast(pose.essentialMatrix);
    const Eigen::Vector3d &c = pose.position;
    const __m256d cx = _mm256_set1_pd(c.x()), cy = _mm256_set1_pd(c.y()),
                  cz = _mm256_set1_pd(c.z());
    const __m256d behind = _mm256_set1_pd(std::numeric_limits<double>::max());
    std::size_t i = 0;
    // With count = 10 this handles 0 to 7 and the scalar loop 8 and 9; below four it does not run
    // at all.
    for (; i + 4 <= count; i += 4) {
        const Lanes l = loadLanes(data + i);
        const __m256d inFront = inFrontLanes(l, rotation, cx, cy, cz);
        // The blend takes the Sampson error where the mask is set and the largest double
        // elsewhere.
        _mm256_storeu_pd(output + i, _mm256_blendv_pd(behind, sampsonLanes(l, essential), inFront));
    }
    for (; i < count; ++i) output[i] = relativePoseError(data[i], pose);
}

__attribute__((target("avx2"))) void sampsonErrorsAvx2(const FeatureCorrespondence *data,
                                                       std::size_t count,
                                                       const Eigen::Matrix3d &essentialMatrix,
                                                       double *output) {
    const Broadcast3x3 essential = broadcast(essentialMatrix);
    std::size_t i = 0;
    // The store is unaligned too, since callers may pass an output pointer into the middle of an
    // array.
    for (; i + 4 <= count; i += 4)
        _mm256_storeu_pd(output + i, sampsonLanes(loadLanes(data + i), essential));
    for (; i < count; ++i) output[i] = sampsonError(data[i], essentialMatrix);
}

#else

// Keeps the dispatchers on their own loops; the two functions below still give them something to
// link against, with equal results.
bool relativePoseErrorsAvx2Available() { return false; }

void relativePoseErrorsAvx2(const FeatureCorrespondence *data, std::size_t count,
                            const RelativePose &pose, double *output) {
    for (std::size_t i = 0; i < count; ++i) output[i] = relativePoseError(data[i], pose);
}

void sampsonErrorsAvx2(const FeatureCorrespondence *data, std::size_t count,
                       const Eigen::Matrix3d &essentialMatrix, double *output) {
    for (std::size_t i = 0; i < count; ++i) output[i] = sampsonError(data[i], essentialMatrix);
}

#endif

} // namespace robust
