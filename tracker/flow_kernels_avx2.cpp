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

// One row of window pixels, 16 lanes of 16 bits (pixel x in lane x), as the
// pairs (v[x], v[x + 1]) that the bilinear weights multiply: `low` holds the
// pairs of pixels 0-3 and 8-11, `high` those of 4-7 and 12-15.
struct RowPairs {
    __m256i low;
    __m256i high;
};

// A window row of 32-bit values in the pairs' order: `low` pixels 0-3 and
// 8-11, `high` pixels 4-7 and 12-15.
struct WindowRow {
    __m256i low;
    __m256i high;
};

__attribute__((target("avx2"))) inline RowPairs pairsOf(__m256i v) {
    // Lane x of `next` is v[x + 1] (lane 15 is zero).
    const __m256i next = _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 2);
    return {_mm256_unpacklo_epi16(v, next), _mm256_unpackhi_epi16(v, next)};
}

// The first `count` bytes of a row (9 to 12), widened to 16 bits; reads
// nothing past them.
template <int COUNT>
__attribute__((target("avx2"))) inline __m256i loadBytes(const std::uint8_t *p) {
    static_assert(COUNT > 8 && COUNT <= 16, "9 to 16 bytes");
    std::uint64_t rest = 0;
    std::memcpy(&rest, p + 8, COUNT - 8);
    const __m128i bytes = _mm_insert_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), static_cast<long long>(rest), 1);
    return _mm256_cvtepu8_epi16(bytes);
}

// The first `count` derivative pairs of a row (9 to 12 pixels) as two
// 16-lane rows, x and y; reads nothing past them.
template <int COUNT>
__attribute__((target("avx2"))) inline void loadDerivatives(const std::int16_t *p, __m256i &dx,
                                                            __m256i &dy) {
    static_assert(COUNT > 8 && COUNT <= 12, "9 to 12 pixels");
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m128i restBytes = _mm_setzero_si128();
    std::memcpy(&restBytes, p + 16, 4 * (COUNT - 8));
    const __m256i rest = _mm256_inserti128_si256(_mm256_setzero_si256(), restBytes, 0);
    // Each 32-bit element holds x in its low half and y in its high half.
    const __m256i firstX = _mm256_srai_epi32(_mm256_slli_epi32(first, 16), 16);
    const __m256i restX = _mm256_srai_epi32(_mm256_slli_epi32(rest, 16), 16);
    const __m256i firstY = _mm256_srai_epi32(first, 16);
    const __m256i restY = _mm256_srai_epi32(rest, 16);
    // The packs work within 128-bit lanes: reorder the 64-bit quarters.
    dx = _mm256_permute4x64_epi64(_mm256_packs_epi32(firstX, restX), 0xD8);
    dy = _mm256_permute4x64_epi64(_mm256_packs_epi32(firstY, restY), 0xD8);
}

// (top * (w00, w01) + bottom * (w10, w11) + 2^(shift - 1)) >> shift per pixel.
__attribute__((target("avx2"))) inline WindowRow interpolate(const RowPairs &top,
                                                             const RowPairs &bottom, __m256i w0,
                                                             __m256i w1, __m256i half,
                                                             int shift) {
    const __m256i low = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(top.low, w0), _mm256_madd_epi16(bottom.low, w1)),
        half);
    const __m256i high = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(top.high, w0), _mm256_madd_epi16(bottom.high, w1)),
        half);
    const __m128i count = _mm_cvtsi32_si128(shift);
    return {_mm256_sra_epi32(low, count), _mm256_sra_epi32(high, count)};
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

__attribute__((target("avx2"))) inline int lane(const __m256i &v, int index) {
    int values[8];
    std::memcpy(values, &v, sizeof(values));
    return values[index];
}

// One pyramid level of the source and target.
struct Level {
    const std::uint8_t *image = nullptr;
    std::ptrdiff_t imageStep = 0;
    const std::int16_t *derivatives = nullptr;
    std::ptrdiff_t derivativeStep = 0; // in 16-bit values
    const std::uint8_t *target = nullptr;
    std::ptrdiff_t targetStep = 0;
    int cols = 0;
    int rows = 0;
};

struct Criteria {
    int iterations = 0;
    double epsilonSquared = 0.0;
    float minEigenvalue = 0.0f;
};

// The source window of one point: the interpolated pixels and derivatives,
// and the sums of the derivative products (the structure tensor).
template <int W>
struct SourceWindow {
    WindowRow pixels[W];
    WindowRow dx[W];
    WindowRow dy[W];
    float a11 = 0, a12 = 0, a22 = 0;
};

template <int W>
__attribute__((target("avx2"))) void readSourceWindow(const Level &level, int x0, int y0,
                                                      __m256i w0, __m256i w1,
                                                      SourceWindow<W> &window) {
    const __m256i pixelHalf = _mm256_set1_epi32(1 << (WEIGHT_BITS - 5 - 1));
    const __m256i derivativeHalf = _mm256_set1_epi32(1 << (WEIGHT_BITS - 1));
    const std::uint8_t *image = level.image + y0 * level.imageStep + x0;
    const std::int16_t *derivatives = level.derivatives + y0 * level.derivativeStep + 2 * x0;
    RowPairs pixelTop = pairsOf(loadBytes<W + 1>(image));
    __m256i dxRow, dyRow;
    loadDerivatives<W + 1>(derivatives, dxRow, dyRow);
    RowPairs dxTop = pairsOf(dxRow);
    RowPairs dyTop = pairsOf(dyRow);
    // Vector lanes k of the first 8 pixels: k and k + 4 in turn, row by row;
    // x then in the low half, y in the high half.
    __m256 squares = _mm256_setzero_ps();
    __m256 cross = _mm256_setzero_ps();
    float tail11 = 0, tail12 = 0, tail22 = 0;
    for (int y = 0; y < W; ++y) {
        const RowPairs pixelBottom = pairsOf(loadBytes<W + 1>(image + (y + 1) * level.imageStep));
        loadDerivatives<W + 1>(derivatives + (y + 1) * level.derivativeStep, dxRow, dyRow);
        const RowPairs dxBottom = pairsOf(dxRow);
        const RowPairs dyBottom = pairsOf(dyRow);
        window.pixels[y] = interpolate(pixelTop, pixelBottom, w0, w1, pixelHalf, WEIGHT_BITS - 5);
        const WindowRow dx = interpolate(dxTop, dxBottom, w0, w1, derivativeHalf, WEIGHT_BITS);
        const WindowRow dy = interpolate(dyTop, dyBottom, w0, w1, derivativeHalf, WEIGHT_BITS);
        window.dx[y] = dx;
        window.dy[y] = dy;
        const __m256 first = _mm256_cvtepi32_ps(_mm256_permute2x128_si256(dx.low, dy.low, 0x20));
        const __m256 second =
            _mm256_cvtepi32_ps(_mm256_permute2x128_si256(dx.high, dy.high, 0x20));
        squares = _mm256_add_ps(squares, _mm256_mul_ps(first, first));
        cross = _mm256_add_ps(cross,
                              _mm256_mul_ps(first, _mm256_permute2f128_ps(first, first, 0x01)));
        squares = _mm256_add_ps(squares, _mm256_mul_ps(second, second));
        cross = _mm256_add_ps(
            cross, _mm256_mul_ps(second, _mm256_permute2f128_ps(second, second, 0x01)));
        for (int x = 8; x < W; ++x) {
            const int ix = lane(dx.low, x - 4);
            const int iy = lane(dy.low, x - 4);
            tail11 += static_cast<float>(ix * ix);
            tail12 += static_cast<float>(ix * iy);
            tail22 += static_cast<float>(iy * iy);
        }
        pixelTop = pixelBottom;
        dxTop = dxBottom;
        dyTop = dyBottom;
    }
    float s[8], c[8];
    _mm256_storeu_ps(s, squares);
    _mm256_storeu_ps(c, cross);
    // OpenCV's four-lane sum on SSE2: (l0 + l2) + (l1 + l3).
    window.a11 = tail11 + ((s[0] + s[2]) + (s[1] + s[3]));
    window.a12 = tail12 + ((c[0] + c[2]) + (c[1] + c[3]));
    window.a22 = tail22 + ((s[4] + s[6]) + (s[5] + s[7]));
}

// The sums of (target - source) times the source derivatives over the
// window at (x0, y0) of the target image.
template <int W>
__attribute__((target("avx2"))) void mismatch(const Level &level, const SourceWindow<W> &window,
                                              int x0, int y0, __m256i w0, __m256i w1, float &b1,
                                              float &b2) {
    const __m256i pixelHalf = _mm256_set1_epi32(1 << (WEIGHT_BITS - 5 - 1));
    const std::uint8_t *target = level.target + y0 * level.targetStep + x0;
    RowPairs top = pairsOf(loadBytes<W + 1>(target));
    // Lanes 0-3: the x sums of pixels k and k + 4; lanes 4-7 the y sums.
    __m256 sums = _mm256_setzero_ps();
    // Lanes 0 and 1: the x and y sums of pixels 8 and on, pixel by pixel.
    __m128 tail = _mm_setzero_ps();
    for (int y = 0; y < W; ++y) {
        const RowPairs bottom = pairsOf(loadBytes<W + 1>(target + (y + 1) * level.targetStep));
        const WindowRow pixels = interpolate(top, bottom, w0, w1, pixelHalf, WEIGHT_BITS - 5);
        const __m256i diffLow = _mm256_sub_epi32(pixels.low, window.pixels[y].low);
        const __m256i diffHigh = _mm256_sub_epi32(pixels.high, window.pixels[y].high);
        const __m256i xLow = _mm256_mullo_epi32(diffLow, window.dx[y].low);
        const __m256i yLow = _mm256_mullo_epi32(diffLow, window.dy[y].low);
        const __m256i xPairs = _mm256_add_epi32(xLow, _mm256_mullo_epi32(diffHigh, window.dx[y].high));
        const __m256i yPairs = _mm256_add_epi32(yLow, _mm256_mullo_epi32(diffHigh, window.dy[y].high));
        sums = _mm256_add_ps(sums,
                             _mm256_cvtepi32_ps(_mm256_permute2x128_si256(xPairs, yPairs, 0x20)));
        if constexpr (W > 8) {
            const __m128i xTail = _mm256_extracti128_si256(xLow, 1);
            const __m128i yTail = _mm256_extracti128_si256(yLow, 1);
            const __m128 first = _mm_cvtepi32_ps(_mm_unpacklo_epi32(xTail, yTail));
            tail = _mm_add_ps(tail, first);
            if constexpr (W > 9) tail = _mm_add_ps(tail, _mm_movehl_ps(first, first));
            if constexpr (W > 10) {
                tail = _mm_add_ps(tail, _mm_cvtepi32_ps(_mm_unpackhi_epi32(xTail, yTail)));
            }
        }
        top = bottom;
    }
    float s[8], t[4];
    _mm256_storeu_ps(s, sums);
    _mm_storeu_ps(t, tail);
    b1 = (t[0] + ((s[0] + s[2]) + (s[1] + s[3]))) * PRODUCT_SCALE;
    b2 = (t[1] + ((s[4] + s[6]) + (s[5] + s[7]))) * PRODUCT_SCALE;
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
