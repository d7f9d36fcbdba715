#include "tracker/flow_kernels_avx2.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "util/cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TERVALO_FLOW_AVX2 1
#include <immintrin.h>
#else
#define TERVALO_FLOW_AVX2 0
#endif

namespace tracker {
namespace {

#if TERVALO_FLOW_AVX2

// OpenCV's fixed point: bilinear weights of 14 bits; an interpolated pixel
// keeps 5 fractional bits, an interpolated derivative none.
constexpr int WEIGHT_BITS = 14;
constexpr float PRODUCT_SCALE = 1.0f / (1 << 20);

// The products' order of a window row: 16-bit lanes, the first 128 bits
// pixels 0, 4, 1, 5, 2, 6, 3, 7 (OpenCV pairs pixel k with k + 4 in one
// integer sum), the second 8, -, 9, -, 10, -, -, - (one pixel a sum; '-' and
// pixels past the window are zero). One multiply-add of a difference row and
// a derivative row in this order gives the sums of both kinds at once.
//
// A row of pixels is interpolated in two halves whose 32-bit lanes pack
// into that order: `first` pixels 0, 4, 1, 5 | 8, -, 9, -, `second`
// 2, 6, 3, 7 | 10, -, -, -. Each lane takes the bytes (v[x], v[x + 1]) of a
// 16-byte row read into both 128-bit halves; the controls select them and
// zero the rest.
struct PairControls {
    __m256i first;
    __m256i second;
};

struct PairControlBytes {
    alignas(32) std::int8_t first[32];
    alignas(32) std::int8_t second[32];
};

template <int W>
constexpr PairControlBytes pairControlBytes() {
    constexpr int FIRST[8] = {0, 4, 1, 5, 8, 12, 9, 13};
    constexpr int SECOND[8] = {2, 6, 3, 7, 10, 14, 11, 15};
    PairControlBytes bytes{};
    for (int k = 0; k < 8; ++k) {
        for (int half = 0; half < 2; ++half) {
            const int x = half == 0 ? FIRST[k] : SECOND[k];
            std::int8_t *control = half == 0 ? bytes.first : bytes.second;
            const bool inside = x < W;
            control[4 * k] = inside ? static_cast<std::int8_t>(x) : -1;
            control[4 * k + 1] = -1;
            control[4 * k + 2] = inside ? static_cast<std::int8_t>(x + 1) : -1;
            control[4 * k + 3] = -1;
        }
    }
    return bytes;
}

template <int W>
__attribute__((target("avx2"))) inline PairControls pairControls() {
    static constexpr PairControlBytes BYTES = pairControlBytes<W>();
    return {_mm256_load_si256(reinterpret_cast<const __m256i *>(BYTES.first)),
            _mm256_load_si256(reinterpret_cast<const __m256i *>(BYTES.second))};
}

// The 16 bytes from p in both 128-bit halves. Unless WHOLE, only the first
// W + 1 are read (the others are zero): for a row near the buffer's end.
template <int W, bool WHOLE>
__attribute__((target("avx2"))) inline __m256i rowBytes(const std::uint8_t *p) {
    if constexpr (WHOLE) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else {
        alignas(16) std::uint8_t bytes[16] = {};
        std::memcpy(bytes, p, W + 1);
        return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(bytes)));
    }
}

struct OrderedPairs {
    __m256i first;
    __m256i second;
};

__attribute__((target("avx2"))) inline OrderedPairs orderedPairs(__m256i bytes,
                                                                 const PairControls &controls) {
    return {_mm256_shuffle_epi8(bytes, controls.first),
            _mm256_shuffle_epi8(bytes, controls.second)};
}

// A row of interpolated pixels (5 fractional bits) in the products' order.
__attribute__((target("avx2"))) inline __m256i interpolatePixels(const OrderedPairs &top,
                                                                 const OrderedPairs &bottom,
                                                                 __m256i w0, __m256i w1,
                                                                 __m256i half) {
    const __m256i first = _mm256_srai_epi32(
        _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(top.first, w0), _mm256_madd_epi16(bottom.first, w1)),
            half),
        WEIGHT_BITS - 5);
    const __m256i second = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(top.second, w0),
                                          _mm256_madd_epi16(bottom.second, w1)),
                         half),
        WEIGHT_BITS - 5);
    // The values lie in 0 to 255 * 32: the pack does not saturate.
    return _mm256_packs_epi32(first, second);
}

__attribute__((target("avx2"))) inline void weights(float a, float b, __m256i &w0, __m256i &w1) {
    const int w00 = cvRound((1.f - a) * (1.f - b) * (1 << WEIGHT_BITS));
    const int w01 = cvRound(a * (1.f - b) * (1 << WEIGHT_BITS));
    const int w10 = cvRound((1.f - a) * b * (1 << WEIGHT_BITS));
    const int w11 = (1 << WEIGHT_BITS) - w00 - w01 - w10;
    const auto pair = [](int first, int second) {
        return static_cast<int>((static_cast<std::uint32_t>(second) << 16) |
                                (static_cast<std::uint32_t>(first) & 0xffffu));
    };
    w0 = _mm256_set1_epi32(pair(w00, w01));
    w1 = _mm256_set1_epi32(pair(w10, w11));
}

// One pyramid level of the source and target.
struct Level {
    const std::uint8_t *image = nullptr;
    std::ptrdiff_t imageStep = 0;
    const std::int16_t *derivatives = nullptr;
    std::ptrdiff_t derivativeStep = 0; // in 16-bit values
    const std::uint8_t *target = nullptr;
    std::ptrdiff_t targetStep = 0;
    // The ends of the image buffers: a 16-byte row read must stay below.
    const std::uint8_t *imageEnd = nullptr;
    const std::uint8_t *targetEnd = nullptr;
    int cols = 0;
    int rows = 0;
};

struct Criteria {
    int iterations = 0;
    double epsilonSquared = 0.0;
    float minEigenvalue = 0.0f;
};

// The source window of one point: the interpolated pixels and derivatives
// (16 bits, in the products' order), and the sums of the derivative products
// (the structure tensor).
template <int W>
struct SourceWindow {
    __m256i pixels[W];
    __m256i dx[W];
    __m256i dy[W];
    float a11 = 0, a12 = 0, a22 = 0;
};

// Whether the 16-byte reads of the W + 1 rows from `first` stay in the buffer.
template <int W>
inline bool wholeRowsReadable(const std::uint8_t *first, std::ptrdiff_t step,
                              const std::uint8_t *end) {
    return end - (first + W * step) >= 16;
}

// The derivative pairs (d[x], d[x + 1]) of a row of (x, y) derivatives, in
// three vectors whose interpolated 32-bit lanes are
// `early`: x0 y0 x1 y1 | x4 y4 x5 y5, `late`: x2 y2 x3 y3 | x6 y6 x7 y7 and
// `tail`: x8 y8 x9 y9 | x10 y10 x11 y11 (pixels past W + 1 read as zero).
struct DerivativePairs {
    __m256i early;
    __m256i late;
    __m256i tail;
};

template <int W>
__attribute__((target("avx2"))) inline DerivativePairs derivativePairs(const std::int16_t *p) {
    static_assert(W >= 8 && W <= 11, "8 to 11 pixels");
    const __m256i from0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i from1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
    __m128i from8;
    if constexpr (W == 11) {
        from8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    } else {
        from8 = _mm_setzero_si128();
        std::memcpy(&from8, p + 16, 4 * (W - 7));
    }
    const __m128i from9 = _mm_srli_si128(from8, 4);
    const __m256i tail = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_unpacklo_epi16(from8, from9)), _mm_unpackhi_epi16(from8, from9),
        1);
    return {_mm256_unpacklo_epi16(from0, from1), _mm256_unpackhi_epi16(from0, from1), tail};
}

struct DerivativeShare {
    __m256i early;
    __m256i late;
    __m256i tail;
};

__attribute__((target("avx2"))) inline DerivativeShare derivativeShare(const DerivativePairs &pairs,
                                                                       __m256i w, __m256i add) {
    return {_mm256_add_epi32(_mm256_madd_epi16(pairs.early, w), add),
            _mm256_add_epi32(_mm256_madd_epi16(pairs.late, w), add),
            _mm256_add_epi32(_mm256_madd_epi16(pairs.tail, w), add)};
}

template <int W, bool WHOLE>
__attribute__((target("avx2"))) void readSourceWindowRows(const Level &level, int x0, int y0,
                                                          __m256i w0, __m256i w1,
                                                          SourceWindow<W> &window) {
    const __m256i pixelHalf = _mm256_set1_epi32(1 << (WEIGHT_BITS - 5 - 1));
    const __m256i derivativeHalf = _mm256_set1_epi32(1 << (WEIGHT_BITS - 1));
    const PairControls controls = pairControls<W>();
    // The 16-bit halves of pixels 8 and on inside the window.
    const __m256i keepTail =
        _mm256_setr_epi32(W > 8 ? 0xffff : 0, W > 8 ? 0xffff : 0, W > 9 ? 0xffff : 0,
                          W > 9 ? 0xffff : 0,
                          W > 10 ? 0xffff : 0, W > 10 ? 0xffff : 0, 0, 0);
    const __m256i evenThenOdd = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const std::uint8_t *image = level.image + y0 * level.imageStep + x0;
    const std::int16_t *derivatives = level.derivatives + y0 * level.derivativeStep + 2 * x0;
    // Each integer sum is exact, so the rounding term may join the top row.
    OrderedPairs pixelTop = orderedPairs(rowBytes<W, WHOLE>(image), controls);
    DerivativeShare top = derivativeShare(derivativePairs<W>(derivatives), w0, derivativeHalf);
    // Lanes of the first 8 pixels: x0 y0 x1 y1 | x2 y2 x3 y3, then pixels
    // 4-7 in the same lanes, row by row.
    __m256 squares = _mm256_setzero_ps();
    __m256 cross = _mm256_setzero_ps();
    // Pixels 8 and on, pixel by pixel: lanes 0 and 1 the x and y squares,
    // lane 0 of `tailCross` the cross products.
    __m256 tailSquares = _mm256_setzero_ps();
    __m256 tailCross = _mm256_setzero_ps();
    for (int y = 0; y < W; ++y) {
        const OrderedPairs pixelBottom =
            orderedPairs(rowBytes<W, WHOLE>(image + (y + 1) * level.imageStep), controls);
        window.pixels[y] = interpolatePixels(pixelTop, pixelBottom, w0, w1, pixelHalf);
        pixelTop = pixelBottom;

        const DerivativePairs bottom =
            derivativePairs<W>(derivatives + (y + 1) * level.derivativeStep);
        const DerivativeShare row = derivativeShare(bottom, w1, _mm256_setzero_si256());
        const __m256i early = _mm256_srai_epi32(_mm256_add_epi32(row.early, top.early), WEIGHT_BITS);
        const __m256i late = _mm256_srai_epi32(_mm256_add_epi32(row.late, top.late), WEIGHT_BITS);
        const __m256i tail = _mm256_srai_epi32(_mm256_add_epi32(row.tail, top.tail), WEIGHT_BITS);
        top = derivativeShare(bottom, w0, derivativeHalf);

        // x0 y0 x1 y1 | x2 y2 x3 y3 and x4 y4 x5 y5 | x6 y6 x7 y7.
        const __m256i first = _mm256_permute2x128_si256(early, late, 0x20);
        const __m256i second = _mm256_permute2x128_si256(early, late, 0x31);
        // The products' order: (k, k + 4) pairs of x | of y, then pixels 8-10.
        // Interpolated derivatives stay within the 16-bit derivatives.
        const __m256i pairs = _mm256_permutevar8x32_epi32(
            _mm256_blend_epi16(first, _mm256_slli_epi32(second, 16), 0xAA), evenThenOdd);
        const __m256i singles =
            _mm256_permutevar8x32_epi32(_mm256_and_si256(tail, keepTail), evenThenOdd);
        window.dx[y] = _mm256_permute2x128_si256(pairs, singles, 0x20);
        window.dy[y] = _mm256_permute2x128_si256(pairs, singles, 0x31);

        const __m256 firstF = _mm256_cvtepi32_ps(first);
        const __m256 secondF = _mm256_cvtepi32_ps(second);
        squares = _mm256_add_ps(squares, _mm256_mul_ps(firstF, firstF));
        cross = _mm256_add_ps(cross, _mm256_mul_ps(firstF, _mm256_permute_ps(firstF, 0xB1)));
        squares = _mm256_add_ps(squares, _mm256_mul_ps(secondF, secondF));
        cross = _mm256_add_ps(cross, _mm256_mul_ps(secondF, _mm256_permute_ps(secondF, 0xB1)));
        if constexpr (W > 8) {
            const __m256 squared = _mm256_cvtepi32_ps(_mm256_mullo_epi32(tail, tail));
            const __m256 crossed = _mm256_cvtepi32_ps(
                _mm256_mullo_epi32(tail, _mm256_shuffle_epi32(tail, 0xB1)));
            tailSquares = _mm256_add_ps(tailSquares, squared);
            tailCross = _mm256_add_ps(tailCross, crossed);
            if constexpr (W > 9) {
                tailSquares = _mm256_add_ps(tailSquares, _mm256_permute_ps(squared, 0x0E));
                tailCross = _mm256_add_ps(tailCross, _mm256_permute_ps(crossed, 0x0E));
            }
            if constexpr (W > 10) {
                tailSquares =
                    _mm256_add_ps(tailSquares, _mm256_permute2f128_ps(squared, squared, 0x01));
                tailCross = _mm256_add_ps(tailCross, _mm256_permute2f128_ps(crossed, crossed, 0x01));
            }
        }
    }
    float s[8], c[8], ts[8], tc[8];
    _mm256_storeu_ps(s, squares);
    _mm256_storeu_ps(c, cross);
    _mm256_storeu_ps(ts, tailSquares);
    _mm256_storeu_ps(tc, tailCross);
    // OpenCV's four-lane sum on SSE2, (l0 + l2) + (l1 + l3), over the lanes
    // of pixels 0, 1, 2 and 3.
    window.a11 = ts[0] + ((s[0] + s[4]) + (s[2] + s[6]));
    window.a12 = tc[0] + ((c[0] + c[4]) + (c[2] + c[6]));
    window.a22 = ts[1] + ((s[1] + s[5]) + (s[3] + s[7]));
}

template <int W>
__attribute__((target("avx2"))) void readSourceWindow(const Level &level, int x0, int y0,
                                                      __m256i w0, __m256i w1,
                                                      SourceWindow<W> &window) {
    if (wholeRowsReadable<W>(level.image + y0 * level.imageStep + x0, level.imageStep,
                             level.imageEnd)) {
        readSourceWindowRows<W, true>(level, x0, y0, w0, w1, window);
    } else {
        readSourceWindowRows<W, false>(level, x0, y0, w0, w1, window);
    }
}

// A row's share, with the rounding term, in the interpolated row it is the
// top of.
struct TopShare {
    __m256i first;
    __m256i second;
};

__attribute__((target("avx2"))) inline TopShare topShare(const OrderedPairs &pairs, __m256i w0,
                                                         __m256i half) {
    return {_mm256_add_epi32(_mm256_madd_epi16(pairs.first, w0), half),
            _mm256_add_epi32(_mm256_madd_epi16(pairs.second, w0), half)};
}

template <int W, bool WHOLE>
__attribute__((target("avx2"))) void mismatchRows(const std::uint8_t *target, std::ptrdiff_t step,
                                                  const SourceWindow<W> &window, __m256i w0,
                                                  __m256i w1, float &b1, float &b2) {
    const __m256i pixelHalf = _mm256_set1_epi32(1 << (WEIGHT_BITS - 5 - 1));
    const PairControls controls = pairControls<W>();
    // The integer sums are exact, so the rounding term may join either row.
    TopShare top = topShare(orderedPairs(rowBytes<W, WHOLE>(target), controls), w0, pixelHalf);
    // Lanes 0-3: the x sums of pixels k and k + 4; lanes 4-7 the y sums.
    __m256 sums = _mm256_setzero_ps();
    // Lanes 0 and 4: the x and y sums of pixels 8 and on, pixel by pixel.
    __m256 tail = _mm256_setzero_ps();
    for (int y = 0; y < W; ++y) {
        const OrderedPairs bottom =
            orderedPairs(rowBytes<W, WHOLE>(target + (y + 1) * step), controls);
        const __m256i first = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(bottom.first, w1), top.first), WEIGHT_BITS - 5);
        const __m256i second = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(bottom.second, w1), top.second), WEIGHT_BITS - 5);
        // The values lie in 0 to 255 * 32: the pack does not saturate.
        const __m256i diff =
            _mm256_sub_epi16(_mm256_packs_epi32(first, second), window.pixels[y]);
        // x: pairs in 0-3, pixels 8-10 in 4-6; y likewise.
        const __m256i xSums = _mm256_madd_epi16(diff, window.dx[y]);
        const __m256i ySums = _mm256_madd_epi16(diff, window.dy[y]);
        sums = _mm256_add_ps(sums,
                             _mm256_cvtepi32_ps(_mm256_permute2x128_si256(xSums, ySums, 0x20)));
        if constexpr (W > 8) {
            // Lanes 0-2 pixels 8-10 of x, lanes 4-6 of y.
            const __m256 single =
                _mm256_cvtepi32_ps(_mm256_permute2x128_si256(xSums, ySums, 0x31));
            tail = _mm256_add_ps(tail, single);
            if constexpr (W > 9) {
                tail = _mm256_add_ps(tail, _mm256_permute_ps(single, 0x01));
            }
            if constexpr (W > 10) {
                tail = _mm256_add_ps(tail, _mm256_permute_ps(single, 0x02));
            }
        }
        top = topShare(bottom, w0, pixelHalf);
    }
    // In lanes 0 and 4: t + ((s0 + s2) + (s1 + s3)), OpenCV's order for x
    // and for y (a sum's operands may swap).
    const __m256 halves = _mm256_add_ps(sums, _mm256_permute_ps(sums, 0x4E));
    const __m256 whole = _mm256_add_ps(halves, _mm256_permute_ps(halves, 0xB1));
    const __m256 scaled = _mm256_mul_ps(_mm256_add_ps(tail, whole), _mm256_set1_ps(PRODUCT_SCALE));
    b1 = _mm256_cvtss_f32(scaled);
    b2 = _mm_cvtss_f32(_mm256_extractf128_ps(scaled, 1));
}

// The sums of (target - source) times the source derivatives over the
// window at (x0, y0) of the target image.
template <int W>
__attribute__((target("avx2"))) void mismatch(const Level &level, const SourceWindow<W> &window,
                                              int x0, int y0, __m256i w0, __m256i w1, float &b1,
                                              float &b2) {
    const std::uint8_t *target = level.target + y0 * level.targetStep + x0;
    if (wholeRowsReadable<W>(target, level.targetStep, level.targetEnd)) {
        mismatchRows<W, true>(target, level.targetStep, window, w0, w1, b1, b2);
    } else {
        mismatchRows<W, false>(target, level.targetStep, window, w0, w1, b1, b2);
    }
}

// One point on one level, as OpenCV's tracker does it.
template <int W>
__attribute__((target("avx2"))) void trackOnLevel(const Level &level, const Criteria &criteria,
                                                  int levelIndex, bool coarsest,
                                                  bool useInitialGuess, const float *source,
                                                  float *target, std::uint8_t &status) {
    const float halfWindow = (W - 1) * 0.5f;
    const float scale = static_cast<float>(1. / (1 << levelIndex));
    float prevX = source[0] * scale;
    float prevY = source[1] * scale;
    float nextX, nextY;
    if (coarsest) {
        nextX = useInitialGuess ? target[0] * scale : prevX;
        nextY = useInitialGuess ? target[1] * scale : prevY;
    } else {
        nextX = target[0] * 2.f;
        nextY = target[1] * 2.f;
    }
    target[0] = nextX;
    target[1] = nextY;

    prevX -= halfWindow;
    prevY -= halfWindow;
    const int x0 = cvFloor(prevX);
    const int y0 = cvFloor(prevY);
    if (x0 < -W || x0 >= level.cols || y0 < -W || y0 >= level.rows) {
        if (levelIndex == 0) status = 0;
        return;
    }
    __m256i w0, w1;
    weights(prevX - static_cast<float>(x0), prevY - static_cast<float>(y0), w0, w1);
    SourceWindow<W> window;
    readSourceWindow<W>(level, x0, y0, w0, w1, window);
    const float a11 = window.a11 * PRODUCT_SCALE;
    const float a12 = window.a12 * PRODUCT_SCALE;
    const float a22 = window.a22 * PRODUCT_SCALE;
    float d = a11 * a22 - a12 * a12;
    const float minEigenvalue =
        (a22 + a11 - std::sqrt((a11 - a22) * (a11 - a22) + 4.f * a12 * a12)) / (2 * W * W);
    if (minEigenvalue < criteria.minEigenvalue || d < FLT_EPSILON) {
        if (levelIndex == 0) status = 0;
        return;
    }
    d = 1.f / d;

    nextX -= halfWindow;
    nextY -= halfWindow;
    float previousDeltaX = 0, previousDeltaY = 0;
    for (int j = 0; j < criteria.iterations; ++j) {
        const int x = cvFloor(nextX);
        const int y = cvFloor(nextY);
        if (x < -W || x >= level.cols || y < -W || y >= level.rows) {
            if (levelIndex == 0) status = 0;
            break;
        }
        weights(nextX - static_cast<float>(x), nextY - static_cast<float>(y), w0, w1);
        float b1, b2;
        mismatch<W>(level, window, x, y, w0, w1, b1, b2);
        const float deltaX = (a12 * b2 - a22 * b1) * d;
        const float deltaY = (a12 * b1 - a11 * b2) * d;
        nextX += deltaX;
        nextY += deltaY;
        target[0] = nextX + halfWindow;
        target[1] = nextY + halfWindow;
        if (static_cast<double>(deltaX) * deltaX + static_cast<double>(deltaY) * deltaY <=
            criteria.epsilonSquared) {
            break;
        }
        if (j > 0 && std::abs(deltaX + previousDeltaX) < 0.01 &&
            std::abs(deltaY + previousDeltaY) < 0.01) {
            target[0] -= deltaX * 0.5f;
            target[1] -= deltaY * 0.5f;
            break;
        }
        previousDeltaX = deltaX;
        previousDeltaY = deltaY;
    }
}

template <int W>
void trackAll(const std::vector<Level> &levels, const Criteria &criteria,
              const Avx2FlowRequest &request) {
    const int maxLevel = static_cast<int>(levels.size()) - 1;
    for (int i = 0; i < request.count; ++i) {
        const float *source = request.sourcePoints + 2 * i;
        float *target = request.targetPoints + 2 * i;
        request.statuses[i] = 1;
        for (int level = maxLevel; level >= 0; --level) {
            trackOnLevel<W>(levels[static_cast<std::size_t>(level)], criteria, level,
                            level == maxLevel, request.useInitialGuess, source, target,
                            request.statuses[i]);
        }
    }
}

// Whether a matrix is a region with at least `margin` readable pixels on
// every side.
bool padded(const cv::Mat &m, int margin) {
    cv::Size whole;
    cv::Point offset;
    m.locateROI(whole, offset);
    return offset.x >= margin && offset.y >= margin && offset.x + m.cols + margin <= whole.width &&
           offset.y + m.rows + margin <= whole.height;
}

// The levels a pyramid in the layout offers, or -1.
int pyramidLevels(const std::vector<cv::Mat> &pyramid, int window) {
    if (pyramid.size() < 2 || pyramid.size() % 2 != 0) return -1;
    for (std::size_t k = 0; k < pyramid.size(); k += 2) {
        const cv::Mat &image = pyramid[k];
        const cv::Mat &derivatives = pyramid[k + 1];
        if (image.type() != CV_8UC1 || derivatives.type() != CV_16SC2 ||
            image.size() != derivatives.size() || !padded(image, window) ||
            !padded(derivatives, window)) {
            return -1;
        }
    }
    return static_cast<int>(pyramid.size() / 2);
}

const bool AVX2_AVAILABLE = util::processorHasAvx2();

#endif

} // namespace

bool avx2FlowAvailable() {
#if TERVALO_FLOW_AVX2
    return AVX2_AVAILABLE;
#else
    return false;
#endif
}

bool avx2PyramidalFlow(const Avx2FlowRequest &request) {
#if TERVALO_FLOW_AVX2
    const int window = request.window;
    if (!AVX2_AVAILABLE || window < 8 || window > 11 || request.maxLevel < 0 ||
        request.count < 0 || !request.source || !request.target) {
        return false;
    }
    const int sourceLevels = pyramidLevels(*request.source, window);
    const int targetLevels = pyramidLevels(*request.target, window);
    if (sourceLevels < 1 || targetLevels < 1) return false;
    const int maxLevel = std::min({request.maxLevel, sourceLevels - 1, targetLevels - 1});
    std::vector<Level> levels(static_cast<std::size_t>(maxLevel) + 1);
    for (int k = 0; k <= maxLevel; ++k) {
        const cv::Mat &image = (*request.source)[2 * static_cast<std::size_t>(k)];
        const cv::Mat &derivatives = (*request.source)[2 * static_cast<std::size_t>(k) + 1];
        const cv::Mat &target = (*request.target)[2 * static_cast<std::size_t>(k)];
        if (image.size() != target.size()) return false;
        Level &level = levels[static_cast<std::size_t>(k)];
        level.image = image.ptr<std::uint8_t>(0);
        level.imageStep = static_cast<std::ptrdiff_t>(image.step[0]);
        level.derivatives = derivatives.ptr<std::int16_t>(0);
        level.derivativeStep = static_cast<std::ptrdiff_t>(derivatives.step[0] / 2);
        level.target = target.ptr<std::uint8_t>(0);
        level.targetStep = static_cast<std::ptrdiff_t>(target.step[0]);
        level.imageEnd = image.datalimit;
        level.targetEnd = target.datalimit;
        level.cols = image.cols;
        level.rows = image.rows;
    }
    Criteria criteria;
    criteria.iterations = std::min(std::max(request.iterations, 0), 100);
    const double epsilon = std::min(std::max(request.epsilon, 0.), 10.);
    criteria.epsilonSquared = epsilon * epsilon;
    criteria.minEigenvalue = request.minEigenvalue;
    switch (window) {
    case 8: trackAll<8>(levels, criteria, request); break;
    case 9: trackAll<9>(levels, criteria, request); break;
    case 10: trackAll<10>(levels, criteria, request); break;
    default: trackAll<11>(levels, criteria, request); break;
    }
    return true;
#else
    (void)request;
    return false;
#endif
}

} // namespace tracker
