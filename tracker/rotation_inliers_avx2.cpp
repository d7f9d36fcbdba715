/*
 * Evaluates the rotation test on eight ray pairs at once, for x86-64 builds by compilers that
 * define __GNUC__. The rotation's entries are spread over lanes once per call, dotLanes handles
 * full blocks of eight, and the pairs left over go through rotatedRayDot. On other targets the
 * same functions hand the work to the portable loops, so callers see one interface.
 * rotationInliersAvx2Available must be asked before the AVX2 functions are called, as they do not
 * check the processor themselves.
 */
#include "tracker/rotation_inliers.hpp"

#include "util/cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TERVALO_ROTATION_AVX2 1
#include <immintrin.h>
#else
#define TERVALO_ROTATION_AVX2 0
#endif

namespace tracker {

#if TERVALO_ROTATION_AVX2
namespace {

constexpr std::size_t ROTATION_LANES = 8;

// Worked out once, during static initialisation; code that runs earlier reads false and takes the
// portable loop. POPCNT is required as well because the counting function is compiled to use it.
const bool ROTATION_AVX2_AVAILABLE = util::processorHasAvx2() && util::processorHasPopcnt();

struct Rotation {
    __m256 r[3][3];
};

// The target attribute enables AVX2 for this function alone, whatever the general build flags are.
// Its callers carry the attribute too, which inlining needs.
__attribute__((target("avx2"))) inline Rotation broadcastRotation(const Eigen::Matrix3f &R) {
    Rotation lanes;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) lanes.r[i][j] = _mm256_set1_ps(R(i, j));
    }
    return lanes;
}

// The dots of pairs k..k+7, summed as rotatedRayDot sums them.
__attribute__((target("avx2"))) inline __m256 dotLanes(const Rotation &R,
                                                        const RayColumns &reference,
                                                        const RayColumns &current,
                                                        std::size_t k) {
    // Unaligned loads, since a vector of floats promises no 32-byte alignment and k may start
    // anywhere. Each column must hold eight entries from k on.
    const __m256 ax = _mm256_loadu_ps(reference.x.data() + k);
    const __m256 ay = _mm256_loadu_ps(reference.y.data() + k);
    const __m256 az = _mm256_loadu_ps(reference.z.data() + k);
    __m256 u[3];
    for (int i = 0; i < 3; ++i) {
        u[i] = _mm256_add_ps(_mm256_mul_ps(R.r[i][0], ax),
                             _mm256_add_ps(_mm256_mul_ps(R.r[i][1], ay),
                                           _mm256_mul_ps(R.r[i][2], az)));
    }
    const __m256 bx = _mm256_loadu_ps(current.x.data() + k);
    const __m256 by = _mm256_loadu_ps(current.y.data() + k);
    const __m256 bz = _mm256_loadu_ps(current.z.data() + k);
    return _mm256_add_ps(_mm256_mul_ps(u[0], bx),
                         _mm256_add_ps(_mm256_mul_ps(u[1], by), _mm256_mul_ps(u[2], bz)));
}

} // namespace

bool rotationInliersAvx2Available() { return ROTATION_AVX2_AVAILABLE; }

__attribute__((target("avx2"))) void rotatedRayDotsAvx2(const Eigen::Matrix3f &rotation,
                                                         const RayColumns &reference,
                                                         const RayColumns &current,
                                                         std::size_t begin, std::size_t end,
                                                         float *output) {
    const Rotation R = broadcastRotation(rotation);
    std::size_t k = begin;
    // With begin 3 and end 21, blocks start at 3 and 11, and pairs 19 and 20 are left to the
    // single loop.
    for (; k + ROTATION_LANES <= end; k += ROTATION_LANES) {
        _mm256_storeu_ps(output + (k - begin), dotLanes(R, reference, current, k));
    }
    for (; k < end; ++k) output[k - begin] = rotatedRayDot(rotation, reference, current, k);
}

// The stop test runs once per eight pairs: a count that will exceed `best`
// never meets it, so such a count comes out whole, as from the single loop.
__attribute__((target("avx2,popcnt"))) std::size_t
countRotationInliersAboveAvx2(const Eigen::Matrix3f &rotation, const RayColumns &reference,
                              const RayColumns &current, float cosThreshold, std::size_t best) {
    const Rotation R = broadcastRotation(rotation);
    const __m256 threshold = _mm256_set1_ps(cosThreshold);
    const std::size_t n = reference.size();
    std::size_t count = 0;
    std::size_t k = 0;
    for (; k + ROTATION_LANES <= n; k += ROTATION_LANES) {
        if (count + (n - k) <= best) return count;
        // Ordered: a NaN dot is no inlier, as with the scalar >=.
        const __m256 kept =
            _mm256_cmp_ps(dotLanes(R, reference, current, k), threshold, _CMP_GE_OQ);
        // The mask has one bit per lane, so its bit count, 0 to 8, is the number of inliers in the
        // block.
        count += static_cast<std::size_t>(__builtin_popcount(_mm256_movemask_ps(kept)));
    }
    for (; k < n; ++k) {
        if (count + (n - k) <= best) return count;
        if (rotatedRayDot(rotation, reference, current, k) >= cosThreshold) ++count;
    }
    return count;
}

#else

bool rotationInliersAvx2Available() { return false; }

void rotatedRayDotsAvx2(const Eigen::Matrix3f &rotation, const RayColumns &reference,
                        const RayColumns &current, std::size_t begin, std::size_t end,
                        float *output) {
    // PORTABLE leads straight to the scalar loop, so the call cannot come back here.
    rotatedRayDots(rotation, reference, current, begin, end, output, RotationCode::PORTABLE);
}

std::size_t countRotationInliersAboveAvx2(const Eigen::Matrix3f &rotation,
                                          const RayColumns &reference, const RayColumns &current,
                                          float cosThreshold, std::size_t best) {
    return countRotationInliersAbove(rotation, reference, current, cosThreshold, best,
                                     RotationCode::PORTABLE);
}

#endif

} // namespace tracker
