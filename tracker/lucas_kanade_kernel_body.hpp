// The body of the Lucas-Kanade kernel, included (without a guard, on purpose)
// by lucas_kanade_kernel_portable.cpp and lucas_kanade_kernel_avx2.cpp,
// which define TERVALO_KERNEL_ENTRY as the name of their entry point (the
// portable one also TERVALO_KERNEL_LAYOUT, to give the scratch layout).
// Only builtins and intrinsics are used, nothing of the standard library
// that would be compiled again for AVX2.
//
// Eight floats per vector: GCC lowers each operation to the widest registers
// of the target, lane by lane, so the AVX2 and the portable code round exactly
// alike; neither target has FMA, so no product is fused. Sums over a window
// run in the same order on both. Helpers take and give vectors by reference:
// by value they would have an ABI of their own on each target.

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "tracker/lucas_kanade_kernel.hpp"

namespace tracker::lucas_kanade_kernel {
namespace {

typedef float Lanes __attribute__((vector_size(32)));
typedef unsigned char ByteLanes __attribute__((vector_size(8)));
constexpr int LANES = 8;

// Scharr's 3-10-3 difference is 32 times the gradient.
constexpr float SCHARR_SCALE = 1.0f / 32.0f;
// The thresholds are on the gradient matrix over 1024, the scale the flow's
// minimum-eigenvalue setting has always been given in.
constexpr float THRESHOLD_SCALE = 1.0f / 1024.0f;
// The smallest determinant of the scaled gradient matrix (FLT_EPSILON).
constexpr float MIN_DETERMINANT = 1.19209290e-7f;
// Steps that undo each other to within this (pixels) end a level halfway.
constexpr float OSCILLATION = 0.01f;

#define TERVALO_INLINE inline __attribute__((always_inline))

TERVALO_INLINE int roundUpToLanes(int n) { return (n + LANES - 1) / LANES * LANES; }

TERVALO_INLINE int strideOf(int side) { return roundUpToLanes(side); }

// The gradient grids are sampled one lane to the right of the window.
TERVALO_INLINE int gridStrideOf(int side) { return roundUpToLanes(side + 1) + LANES; }

// Eight pixels from p on, exactly (every byte is a float).
TERVALO_INLINE void loadBytes(const unsigned char *p, Lanes &v) {
#if defined(__AVX2__)
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    const __m256 floats = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    std::memcpy(&v, &floats, sizeof(v));
#elif defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i words =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), zero);
    const __m128 low = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
    const __m128 high = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero));
    std::memcpy(&v, &low, sizeof(low));
    std::memcpy(reinterpret_cast<char *>(&v) + sizeof(low), &high, sizeof(high));
#else
    ByteLanes bytes;
    std::memcpy(&bytes, p, sizeof(bytes));
    v = __builtin_convertvector(bytes, Lanes);
#endif
}

TERVALO_INLINE void loadLanes(const float *p, Lanes &v) { std::memcpy(&v, p, sizeof(v)); }

TERVALO_INLINE void storeLanes(float *p, const Lanes &v) { std::memcpy(p, &v, sizeof(v)); }

TERVALO_INLINE float laneSum(const Lanes &v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Bilinear weights of a window whose top-left corner is at (x, y).
struct Sampling {
    const unsigned char *first;
    float w00, w01, w10, w11;
};

// A window corner (x, y) is usable when its integer corner lies within
// [-side, cols) x [-side, rows): the border covers every read then.
TERVALO_INLINE bool usable(const Level &level, float x, float y, int side) {
    const float w = static_cast<float>(side);
    return x >= -w && x < static_cast<float>(level.cols) && y >= -w &&
           y < static_cast<float>(level.rows);
}

TERVALO_INLINE Sampling sampling(const Level &level, float x, float y) {
    const float fx = __builtin_floorf(x);
    const float fy = __builtin_floorf(y);
    const float ax = x - fx;
    const float ay = y - fy;
    Sampling s;
    s.first = level.data + static_cast<std::ptrdiff_t>(fy) * level.step +
              static_cast<std::ptrdiff_t>(fx);
    s.w00 = (1.0f - ax) * (1.0f - ay);
    s.w01 = ax * (1.0f - ay);
    s.w10 = (1.0f - ax) * ay;
    s.w11 = ax * ay;
    return s;
}

TERVALO_INLINE void blend(const Lanes &a, const Lanes &b, const Lanes &c, const Lanes &d,
                          const Sampling &s, Lanes &v) {
    v = ((a * s.w00 + b * s.w01) + c * s.w10) + d * s.w11;
}

// The source window of one level: intensities and gradients, rows of
// `stride` lanes (lanes past the window have zero gradients), and the
// gradient matrix [a11 a12; a12 a22].
struct Window {
    int side;
    int stride;
    float *values;
    float *dx;
    float *dy;
    float a11, a12, a22;
};

// Scharr's differences of the pixels under the window and one more row and
// column (the bilinear samples reach them), zero outside the image: pixels
// of the border are matched, but their mirrored gradients would pull the
// window the wrong way.
TERVALO_INLINE void pixelGradients(const Level &level, int x0, int y0, int side,
                                   float *gradientX, float *gradientY) {
    const int rowStride = gridStrideOf(side);
    const int chunks = roundUpToLanes(side + 1) / LANES;
    for (int k = 0; k < chunks; ++k) {
        Lanes inside;
        for (int lane = 0; lane < LANES; ++lane) {
            const int x = x0 + LANES * k + lane;
            inside[lane] = x >= 0 && x < level.cols ? SCHARR_SCALE : 0.0f;
        }
        const unsigned char *p = level.data + (y0 - 1) * level.step + (x0 - 1) + LANES * k;
        Lanes u0, u1, u2, m0, m1, m2, d0, d1, d2;
        loadBytes(p, u0);
        loadBytes(p + 1, u1);
        loadBytes(p + 2, u2);
        p += level.step;
        loadBytes(p, m0);
        loadBytes(p + 1, m1);
        loadBytes(p + 2, m2);
        for (int r = 0; r <= side; ++r) {
            p += level.step;
            loadBytes(p, d0);
            loadBytes(p + 1, d1);
            loadBytes(p + 2, d2);
            const int y = y0 + r;
            const Lanes mask = y >= 0 && y < level.rows ? inside : Lanes{};
            const Lanes gx = (((u2 - u0) * 3.0f + (m2 - m0) * 10.0f) + (d2 - d0) * 3.0f) * mask;
            const Lanes gy = (((d0 - u0) * 3.0f + (d1 - u1) * 10.0f) + (d2 - u2) * 3.0f) * mask;
            storeLanes(gradientX + r * rowStride + LANES * k, gx);
            storeLanes(gradientY + r * rowStride + LANES * k, gy);
            u0 = m0;
            u1 = m1;
            u2 = m2;
            m0 = d0;
            m1 = d1;
            m2 = d2;
        }
    }
}

// Samples the window's intensities and gradients bilinearly at its corner
// (x, y) and sums the gradient matrix.
TERVALO_INLINE void sampleWindow(const Level &level, float x, float y, const Job &job,
                                 Window &window) {
    const int side = window.side;
    const int stride = window.stride;
    const int rowStride = gridStrideOf(side);
    const Sampling s = sampling(level, x, y);
    pixelGradients(level, static_cast<int>(__builtin_floorf(x)),
                   static_cast<int>(__builtin_floorf(y)), side, job.gradientX, job.gradientY);
    Lanes xx = {}, xy = {}, yy = {};
    for (int k = 0; k < stride / LANES; ++k) {
        Lanes inside;
        for (int lane = 0; lane < LANES; ++lane) inside[lane] = LANES * k + lane < side ? 1.0f : 0.0f;
        const unsigned char *p = s.first + LANES * k;
        Lanes top0, top1, bottom0, bottom1, value, a, b, c, d, gx, gy;
        loadBytes(p, top0);
        loadBytes(p + 1, top1);
        for (int r = 0; r < side; ++r) {
            p += level.step;
            loadBytes(p, bottom0);
            loadBytes(p + 1, bottom1);
            const int at = r * stride + LANES * k;
            blend(top0, top1, bottom0, bottom1, s, value);
            storeLanes(window.values + at, value);
            const float *upX = job.gradientX + r * rowStride + LANES * k;
            loadLanes(upX, a);
            loadLanes(upX + 1, b);
            loadLanes(upX + rowStride, c);
            loadLanes(upX + rowStride + 1, d);
            blend(a, b, c, d, s, gx);
            gx *= inside;
            const float *upY = job.gradientY + r * rowStride + LANES * k;
            loadLanes(upY, a);
            loadLanes(upY + 1, b);
            loadLanes(upY + rowStride, c);
            loadLanes(upY + rowStride + 1, d);
            blend(a, b, c, d, s, gy);
            gy *= inside;
            storeLanes(window.dx + at, gx);
            storeLanes(window.dy + at, gy);
            xx += gx * gx;
            xy += gx * gy;
            yy += gy * gy;
            top0 = bottom0;
            top1 = bottom1;
        }
    }
    window.a11 = laneSum(xx);
    window.a12 = laneSum(xy);
    window.a22 = laneSum(yy);
}

// Sum over the window of (target - source) times the source gradient, with
// the target sampled at the window corner (x, y).
TERVALO_INLINE void mismatch(const Level &level, float x, float y, const Window &window,
                             float &b1, float &b2) {
    const Sampling s = sampling(level, x, y);
    const int side = window.side;
    const int stride = window.stride;
    Lanes bx = {}, by = {};
    for (int k = 0; k < stride / LANES; ++k) {
        const unsigned char *p = s.first + LANES * k;
        Lanes top0, top1, bottom0, bottom1, value, source, gx, gy;
        loadBytes(p, top0);
        loadBytes(p + 1, top1);
        for (int r = 0; r < side; ++r) {
            p += level.step;
            loadBytes(p, bottom0);
            loadBytes(p + 1, bottom1);
            const int at = r * stride + LANES * k;
            blend(top0, top1, bottom0, bottom1, s, value);
            loadLanes(window.values + at, source);
            loadLanes(window.dx + at, gx);
            loadLanes(window.dy + at, gy);
            const Lanes difference = value - source;
            bx += difference * gx;
            by += difference * gy;
            top0 = bottom0;
            top1 = bottom1;
        }
    }
    b1 = laneSum(bx);
    b2 = laneSum(by);
}

TERVALO_INLINE void trackPoint(const Job &job, Window &window, std::size_t i) {
    const float half = static_cast<float>(job.side - 1) * 0.5f;
    const float area = static_cast<float>(job.side * job.side);
    const float startX = job.points[2 * i];
    const float startY = job.points[2 * i + 1];
    float nextX = 0.0f, nextY = 0.0f;
    std::uint8_t status = 1;
    for (int level = job.levelCount - 1; level >= 0; --level) {
        const float scale = 1.0f / static_cast<float>(1 << level);
        const float x = startX * scale - half;
        const float y = startY * scale - half;
        if (level == job.levelCount - 1) {
            nextX = job.useInitialGuess ? job.found[2 * i] * scale - half : x;
            nextY = job.useInitialGuess ? job.found[2 * i + 1] * scale - half : y;
        } else {
            nextX = (nextX + half) * 2.0f - half;
            nextY = (nextY + half) * 2.0f - half;
        }
        const Level &source = job.source[level];
        const Level &target = job.target[level];
        if (!usable(source, x, y, job.side)) {
            if (level == 0) status = 0;
            continue;
        }
        sampleWindow(source, x, y, job, window);
        const float a11 = window.a11 * THRESHOLD_SCALE;
        const float a12 = window.a12 * THRESHOLD_SCALE;
        const float a22 = window.a22 * THRESHOLD_SCALE;
        const float determinant = a11 * a22 - a12 * a12;
        const float minEigenvalue =
            (a22 + a11 - __builtin_sqrtf((a11 - a22) * (a11 - a22) + 4.0f * a12 * a12)) /
            (2.0f * area);
        if (minEigenvalue < job.minEigenvalue || determinant < MIN_DETERMINANT) {
            if (level == 0) status = 0;
            continue;
        }
        const float inverse = 1.0f / (window.a11 * window.a22 - window.a12 * window.a12);
        float previousX = 0.0f, previousY = 0.0f;
        for (int j = 0; j < job.iterations; ++j) {
            if (!usable(target, nextX, nextY, job.side)) {
                if (level == 0) status = 0;
                break;
            }
            float b1 = 0.0f, b2 = 0.0f;
            mismatch(target, nextX, nextY, window, b1, b2);
            const float deltaX = (window.a12 * b2 - window.a22 * b1) * inverse;
            const float deltaY = (window.a12 * b1 - window.a11 * b2) * inverse;
            nextX += deltaX;
            nextY += deltaY;
            if (deltaX * deltaX + deltaY * deltaY <= job.epsilonSquared) break;
            if (j > 0 && __builtin_fabsf(deltaX + previousX) < OSCILLATION &&
                __builtin_fabsf(deltaY + previousY) < OSCILLATION) {
                nextX -= deltaX * 0.5f;
                nextY -= deltaY * 0.5f;
                break;
            }
            previousX = deltaX;
            previousY = deltaY;
        }
    }
    job.found[2 * i] = nextX + half;
    job.found[2 * i + 1] = nextY + half;
    job.status[i] = status;
}

} // namespace

void TERVALO_KERNEL_ENTRY(const Job &job) {
    Window window{job.side, strideOf(job.side), job.values, job.dx, job.dy, 0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < job.count; ++i) trackPoint(job, window, i);
}

#if defined(TERVALO_KERNEL_LAYOUT)
int windowStride(int side) { return strideOf(side); }
int gridStride(int side) { return gridStrideOf(side); }
#endif

#undef TERVALO_INLINE

} // namespace tracker::lucas_kanade_kernel
