/*
 * Turns a keypoint of an 8-bit level into an orientation and a 256-bit binary descriptor, and
 * supplies the tables and the budget split around those steps. The half-width table feeds
 * orbIntensityAngle, whose result is in the degrees that orbDescribe takes; orbDescribe rotates
 * the sampling pattern by them and compares pixel pairs. Both read pixels through raw pointers
 * without a bounds check, so keeping keypoints away from the border is the caller's duty. The one
 * piece of shared state is a float copy of the pattern, built on first use and constant
 * afterwards.
 */
#include "tracker/descriptors/orb_kernels.hpp"

#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace slam {
namespace {

// The learned 31x31 sampling pattern published with the ORB descriptor
// (Rublee et al., "ORB: an efficient alternative to SIFT or SURF", 2011): 256
// point pairs chosen for high variance and low correlation of their tests.
// Public data, in the published order; bit k of descriptor byte j is test
// 8j + k. Each row is x1, y1, x2, y2.
const std::array<std::array<std::int8_t, 4>, 256> SAMPLING_PATTERN = {{
    {8, -3, 9, 5},       {4, 2, 7, -12},      {-11, 9, -8, 2},     {7, -12, 12, -13},
    {2, -13, 2, 12},     {1, -7, 1, 6},       {-2, -10, -2, -4},   {-13, -13, -11, -8},
    {-13, -3, -12, -9},  {10, 4, 11, 9},      {-13, -8, -8, -9},   {-11, 7, -9, 12},
    {7, 7, 12, 6},       {-4, -5, -3, 0},     {-13, 2, -12, -3},   {-9, 0, -7, 5},
    {12, -6, 12, -1},    {-3, 6, -2, 12},     {-6, -13, -4, -8},   {11, -13, 12, -8},
    {4, 7, 5, 1},        {5, -3, 10, -3},     {3, -7, 6, 12},      {-8, -7, -6, -2},
    {-2, 11, -1, -10},   {-13, 12, -8, 10},   {-7, 3, -5, -3},     {-4, 2, -3, 7},
    {-10, -12, -6, 11},  {5, -12, 6, -7},     {5, -6, 7, -1},      {1, 0, 4, -5},
    {9, 11, 11, -13},    {4, 7, 4, 12},       {2, -1, 4, 4},       {-4, -12, -2, 7},
    {-8, -5, -7, -10},   {4, 11, 9, 12},      {0, -8, 1, -13},     {-13, -2, -8, 2},
    {-3, -2, -2, 3},     {-6, 9, -4, -9},     {8, 12, 10, 7},      {0, 9, 1, 3},
    {7, -5, 11, -10},    {-13, -6, -11, 0},   {10, 7, 12, 1},      {-6, -3, -6, 12},
    {10, -9, 12, -4},    {-13, 8, -8, -12},   {-13, 0, -8, -4},    {3, 3, 7, 8},
    {5, 7, 10, -7},      {-1, 7, 1, -12},     {3, -10, 5, 6},      {2, -4, 3, -10},
    {-13, 0, -13, 5},    {-13, -7, -12, 12},  {-13, 3, -11, 8},    {-7, 12, -4, 7},
    {6, -10, 12, 8},     {-9, -1, -7, -6},    {-2, -5, 0, 12},     {-12, 5, -7, 5},
    {3, -10, 8, -13},    {-7, -7, -4, 5},     {-3, -2, -1, -7},    {2, 9, 5, -11},
    {-11, -13, -5, -13}, {-1, 6, 0, -1},      {5, -3, 5, 2},       {-4, -13, -4, 12},
    {-9, -6, -9, 6},     {-12, -10, -8, -4},  {10, 2, 12, -3},     {7, 12, 12, 12},
    {-7, -13, -6, 5},    {-4, 9, -3, 4},      {7, -1, 12, 2},      {-7, 6, -5, 1},
    {-13, 11, -12, 5},   {-3, 7, -2, -6},     {7, -8, 12, -7},     {-13, -7, -11, -12},
    {1, -3, 12, 12},     {2, -6, 3, 0},       {-4, 3, -2, -13},    {-1, -13, 1, 9},
    {7, 1, 8, -6},       {1, -1, 3, 12},      {9, 1, 12, 6},       {-1, -9, -1, 3},
    {-13, -13, -10, 5},  {7, 7, 10, 12},      {12, -5, 12, 9},     {6, 3, 7, 11},
    {5, -13, 6, 10},     {2, -12, 2, 3},      {3, 8, 4, -6},       {2, 6, 12, -13},
    {9, -12, 10, 3},     {-8, 4, -7, 9},      {-11, 12, -4, -6},   {1, 12, 2, -8},
    {6, -9, 7, -4},      {2, 3, 3, -2},       {6, 3, 11, 0},       {3, -3, 8, -8},
    {7, 8, 9, 3},        {-11, -5, -6, -4},   {-10, 11, -5, 10},   {-5, -8, -3, 12},
    {-10, 5, -9, 0},     {8, -1, 12, -6},     {4, -6, 6, -11},     {-10, 12, -8, 7},
    {4, -2, 6, 7},       {-2, 0, -2, 12},     {-5, -8, -5, 2},     {7, -6, 10, 12},
    {-9, -13, -8, -8},   {-5, -13, -5, -2},   {8, -8, 9, -13},     {-9, -11, -9, 0},
    {1, -8, 1, -2},      {7, -4, 9, 1},       {-2, 1, -1, -4},     {11, -6, 12, -11},
    {-12, -9, -6, 4},    {3, 7, 7, 12},       {5, 5, 10, 8},       {0, -4, 2, 8},
    {-9, 12, -5, -13},   {0, 7, 2, 12},       {-1, 2, 1, 7},       {5, 11, 7, -9},
    {3, 5, 6, -8},       {-13, -4, -8, 9},    {-5, 9, -3, -3},     {-4, -7, -3, -12},
    {6, 5, 8, 0},        {-7, 6, -6, 12},     {-13, 6, -5, -2},    {1, -10, 3, 10},
    {4, 1, 8, -4},       {-2, -2, 2, -13},    {2, -12, 12, 12},    {-2, -13, 0, -6},
    {4, 1, 9, 3},        {-6, -10, -3, -5},   {-3, -13, -1, 1},    {7, 5, 12, -11},
    {4, -2, 5, -7},      {-13, 9, -9, -5},    {7, 1, 8, 6},        {7, -8, 7, 6},
    {-7, -4, -7, 1},     {-8, 11, -7, -8},    {-13, 6, -12, -8},   {2, 4, 3, 9},
    {10, -5, 12, 3},     {-6, -5, -6, 7},     {8, -3, 9, -8},      {2, -12, 2, 8},
    {-11, -2, -10, 3},   {-12, -13, -7, -9},  {-11, 0, -10, -5},   {5, -3, 11, 8},
    {-2, -13, -1, 12},   {-1, -8, 0, 9},      {-13, -11, -12, -5}, {-10, -2, -10, 11},
    {-3, 9, -2, -13},    {2, -3, 3, 2},       {-9, -13, -4, 0},    {-4, 6, -3, -10},
    {-4, 12, -2, -7},    {-6, -11, -4, 9},    {6, -3, 6, 11},      {-13, 11, -5, 5},
    {11, 11, 12, 6},     {7, -5, 12, -2},     {-1, 12, 0, 7},      {-4, -8, -3, -2},
    {-7, 1, -6, 7},      {-13, -12, -8, -13}, {-7, -2, -6, -8},    {-8, 5, -6, -9},
    {-5, -1, -4, 5},     {-13, 7, -8, 10},    {1, 5, 5, -13},      {1, 0, 10, -13},
    {9, 12, 10, -1},     {5, -8, 10, -9},     {-1, 11, 1, -13},    {-9, -3, -6, 2},
    {-1, -10, 1, 12},    {-13, 1, -8, -10},   {8, -11, 10, -6},    {2, -13, 3, -6},
    {7, -13, 12, -9},    {-10, -10, -5, -7},  {-10, -8, -8, -13},  {4, -6, 8, 5},
    {3, 12, 8, -13},     {-4, 2, -3, -3},     {5, -13, 10, -12},   {4, -13, 5, -1},
    {-9, 9, -4, 3},      {0, 3, 3, -9},       {-12, 1, -6, 1},     {3, 2, 4, -8},
    {-10, -10, -10, 9},  {8, -13, 12, 12},    {-8, -12, -6, -5},   {2, 2, 3, 7},
    {10, 6, 11, -8},     {6, 8, 8, -12},      {-7, 10, -6, 5},     {-3, -9, -3, 9},
    {-1, -13, -1, 5},    {-3, -7, -3, 4},     {-8, -2, -8, 3},     {4, 2, 12, 12},
    {2, -5, 3, 11},      {6, -9, 11, -13},    {3, -1, 7, 12},      {11, -1, 12, 4},
    {-3, 0, -3, 6},      {4, -11, 4, 12},     {2, -4, 2, 1},       {-10, -6, -8, 1},
    {-13, 7, -11, 1},    {-13, 12, -11, -13}, {6, 0, 11, -13},     {0, -1, 1, 4},
    {-13, 3, -9, -2},    {-9, 8, -6, -3},     {-13, -6, -8, -2},   {5, -9, 8, 10},
    {2, 7, 3, -9},       {-1, -6, -1, -1},    {9, 5, 11, -2},      {11, -3, 12, -8},
    {3, 0, 3, 5},        {-1, 4, 0, 10},      {3, -6, 4, 5},       {-13, 0, -10, 5},
    {5, 8, 12, 11},      {8, 9, 9, -6},       {7, -4, 8, -12},     {-10, 4, -10, 9},
    {7, 3, 12, 4},       {9, -7, 10, -2},     {7, 0, 12, -2},      {-1, -6, 0, -11},
}};

} // namespace

const std::array<std::array<std::int8_t, 4>, 256> &orbSamplingPattern() { return SAMPLING_PATTERN; }

// Fills the table in two passes that meet at row 11 for radius 15, where both give 10. The result
// for rows 0 to 15 is 15 15 15 15 14 14 14 13 13 12 11 10 9 8 6 3, and element 16 stays 0.
std::array<int, 17> orbPatchHalfWidths() {
    std::array<int, 17> u{};
    const int r = ORB_PATCH_RADIUS;
    // Rows up to the 45-degree line come from the circle; the rows above it
    // mirror the columns so that the patch stays symmetric.
    const int vmax = static_cast<int>(std::floor(r * std::sqrt(2.0) / 2.0 + 1.0));
    // 15 * sqrt(2) / 2 is 10.61, so vmax and vmin are both 11 and no row is left unset between the
    // two passes.
    const int vmin = static_cast<int>(std::ceil(r * std::sqrt(2.0) / 2.0));
    for (int v = 0; v <= vmax; ++v) {
        // Rounded to the nearest column: row 4 has sqrt(225 - 16) = 14.46 and gets 14, row 6 has
        // 13.75 and gets 14 too.
        u[v] = static_cast<int>(std::lround(std::sqrt(static_cast<double>(r * r - v * v))));
    }
    // Walks the outer rows inward while c climbs through the rows already filled. Row v reaches as
    // far as the last column c whose height is still v or more, which is the circle mirrored at
    // the diagonal.
    for (int v = r, c = 0; v >= vmin; --v) {
        // Skips to the end of a run of equal widths. For v = 15 the run of 15s covers rows 0 to 3,
        // so u[15] = 3 and c moves on to 4; for v = 14 the run of 14s ends at 6, so u[14] = 6.
        while (u[c] == u[c + 1])
            ++c;
        u[v] = c;
        ++c;
    }
    return u;
}

// Splits by area so that the sum is exactly `budget`. With levels of 100 x 100 and 50 x 50 and a
// budget of 1001, the area is 12500 and a pixel is worth 0.08008; level 1 gets 200.2, truncated to
// 200, and level 0 gets the remaining 801.
std::vector<int> orbLevelBudgets(const std::vector<std::pair<int, int>> &levelSizes, int budget) {
    std::vector<int> budgets(levelSizes.size(), 0);
    // Must come before the loop below, where size() - 1 would wrap around for an empty list.
    if (levelSizes.empty()) return budgets;
    double area = 0.0;
    for (const auto &[cols, rows] : levelSizes)
        area += static_cast<double>(cols) * rows;
    const float perPixel =
        static_cast<float>(static_cast<std::uint32_t>(budget)) / static_cast<float>(area);
    int assigned = 0;
    // Stops before level 0, so the unsigned counter never goes below zero; with a single level the
    // body does not run and level 0 takes the whole budget.
    for (std::size_t level = levelSizes.size() - 1; level >= 1; --level) {
        const auto &[cols, rows] = levelSizes[level];
        budgets[level] =
            static_cast<int>(static_cast<float>(cols) * perPixel * static_cast<float>(rows));
        assigned += budgets[level];
    }
    // Level 0 absorbs the fractions the other levels lost to truncation.
    budgets[0] = budget - assigned;
    return budgets;
}

float orbIntensityAngle(const cv::Mat &level, int x, int y, const std::array<int, 17> &halfWidths) {
    // The pointer arithmetic below takes one byte as one pixel.
    TERVALO_CHECK(level.type() == CV_8UC1);
    const int r = ORB_PATCH_RADIUS;
    const std::uint8_t *center = level.ptr<std::uint8_t>(y) + x;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(level.step[0]);
    int m10 = 0;
    int m01 = 0;
    // The centre row has v = 0, so it adds to m10 alone and is kept out of the paired loop.
    for (int u = -r; u <= r; ++u)
        m10 += u * center[u];
    // Rows v and -v have the same width and are read together. Their weights in m01 differ just in
    // sign, so the difference of the two rows is summed first and multiplied by v once; in m10 the
    // weight u is the same for both, so the pixels are added.
    for (int v = 1; v <= r; ++v) {
        const int d = halfWidths[v];
        const std::uint8_t *below = center + v * step;
        const std::uint8_t *above = center - v * step;
        int rowDifference = 0;
        for (int u = -d; u <= d; ++u) {
            rowDifference += below[u] - above[u];
            m10 += u * (below[u] + above[u]);
        }
        m01 += v * rowDifference;
    }
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

namespace {

// Two points per test of the pattern.
constexpr int PATTERN_POINTS = 256;

// The pattern's points as floats, test t's first point at 2t, its second at 2t + 1.
struct PatternPoints {
    // PATTERN_POINTS counts tests, so each array holds 512 floats. The 16-byte alignment is
    // required by the aligned loads in rotatePattern, which fault on other addresses.
    alignas(16) std::array<float, 2 * PATTERN_POINTS> x;
    alignas(16) std::array<float, 2 * PATTERN_POINTS> y;
};

const PatternPoints &patternPoints() {
    // Initialised once, on the first call, and the language makes that safe when several threads
    // arrive together. The small integers convert to float exactly.
    static const PatternPoints points = [] {
        PatternPoints p{};
        for (int t = 0; t < PATTERN_POINTS; ++t) {
            p.x[2 * t] = SAMPLING_PATTERN[t][0];
            p.y[2 * t] = SAMPLING_PATTERN[t][1];
            p.x[2 * t + 1] = SAMPLING_PATTERN[t][2];
            p.y[2 * t + 1] = SAMPLING_PATTERN[t][3];
        }
        return p;
    }();
    return points;
}

// The pattern rotated by the angle of cosine `c` and sine `s`, in whole
// pixel offsets: the column x c - y s and the row x s + y c in float, then
// plus 0.5 in double, truncated. SSE2 does four points at a time with the
// same operations in the same order, so the offsets are those of the plain
// loop bit for bit.
void rotatePattern(float c, float s, int *columns, int *rows) {
    const PatternPoints &p = patternPoints();
#if defined(__SSE2__)
    const __m128 cv = _mm_set1_ps(c);
    const __m128 sv = _mm_set1_ps(s);
    const __m128d half = _mm_set1_pd(0.5);
    // Rounds four floats to ints. cvtps_pd widens just the lower two lanes, so movehl_ps brings
    // the upper two down for a second conversion, and unpacklo_epi64 joins the two pairs in their
    // original order. The store is unaligned because the callers' int arrays promise no 16-byte
    // alignment.
    const auto truncate = [&](__m128 v, int *target) {
        const __m128i low = _mm_cvttpd_epi32(_mm_add_pd(_mm_cvtps_pd(v), half));
        const __m128i high = _mm_cvttpd_epi32(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), half));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(target), _mm_unpacklo_epi64(low, high));
    };
    // 512 points divide evenly by four, so no remainder loop is needed.
    for (int i = 0; i < 2 * PATTERN_POINTS; i += 4) {
        const __m128 px = _mm_load_ps(p.x.data() + i);
        const __m128 py = _mm_load_ps(p.y.data() + i);
        truncate(_mm_sub_ps(_mm_mul_ps(px, cv), _mm_mul_ps(py, sv)), columns + i);
        truncate(_mm_add_ps(_mm_mul_ps(px, sv), _mm_mul_ps(py, cv)), rows + i);
    }
#else
    for (int i = 0; i < 2 * PATTERN_POINTS; ++i) {
        const float column = p.x[i] * c - p.y[i] * s;
        const float row = p.x[i] * s + p.y[i] * c;
        // The sum is done in double because float would round it: 0.49999997f + 0.5f becomes 1.0f
        // and gives offset 1, while in double it stays below 1 and gives 0. Doing it in float
        // would also break the match with the SSE2 path.
        columns[i] = static_cast<int>(static_cast<double>(column) + 0.5);
        rows[i] = static_cast<int>(static_cast<double>(row) + 0.5);
    }
#endif
}

} // namespace

// Writes ORB_DESCRIPTOR_BYTES bytes to `out`, which the caller must provide. The angle has to be
// in degrees and measured as orbIntensityAngle does, so that the pattern turns with the patch and
// the same tests hit the same image content after a rotation.
void orbDescribe(const cv::Mat &blurred, int x, int y, float angleDegrees, std::uint8_t *out) {
    TERVALO_CHECK(blurred.type() == CV_8UC1);
    // Degrees to radians, pi / 180 in single precision.
    const float a = angleDegrees * 0.017453292f;
    const float c = std::cos(a);
    const float s = std::sin(a);
    const std::uint8_t *center = blurred.ptr<std::uint8_t>(y) + x;
    // Signed on purpose: row offsets may be negative, and multiplying them by the unsigned step of
    // cv::Mat would wrap around.
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(blurred.step[0]);
    // Offsets round by adding 0.5 and truncating toward zero (-2.3 samples -1),
    // not to the nearest pixel: changing the sampling would make descriptors
    // stop matching those computed before.
    std::array<int, 2 * PATTERN_POINTS> columns;
    std::array<int, 2 * PATTERN_POINTS> rows;
    // Pattern coordinates are at most 13 in magnitude, so a point lies at most sqrt(13 * 13 + 13 *
    // 13) = 18.4 pixels from the centre at any angle. Offsets therefore stay within 18, which is
    // what the 19-pixel border covers.
    rotatePattern(c, s, columns.data(), rows.data());
    for (int j = 0; j < ORB_DESCRIPTOR_BYTES; ++j) {
        std::uint8_t byte = 0;
        for (int k = 0; k < 8; ++k) {
            // Index of the test's first point; the second follows it. For byte 1, bit 2 this is
            // test 10, with points 20 and 21.
            const int t = 2 * (8 * j + k);
            const std::uint8_t first = center[rows[t] * step + columns[t]];
            const std::uint8_t second = center[rows[t + 1] * step + columns[t + 1]];
            // Equal pixels leave the bit 0, so a flat area gives zero bits.
            if (first < second) byte = static_cast<std::uint8_t>(byte | (1u << k));
        }
        out[j] = byte;
    }
}

} // namespace slam
