/*
 * Blurs an 8-bit grey image with a separable 7-tap kernel in integer arithmetic. The first pass
 * turns each row, copied into a buffer with mirrored margins, into 16-bit sums for the whole
 * image; the second combines seven rows of sums into each output row. One choice per call sends
 * both passes either to the portable loops here or to the AVX2 functions.
 */
#include "tracker/descriptors/orb_blur.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace slam {
namespace {

constexpr int RADIUS = 3;
// Taps from the centre outwards; each pass sums to 256.
constexpr std::uint32_t TAPS[RADIUS + 1] = {56, 48, 34, 18};

// Index i mirrored into 0..n-1 without repeating the edge (-1 -> 1, n -> n - 2).
int mirror(int i, int n) {
    // A single pixel has nothing to mirror onto; the loop below would flip 1 to -1 and back
    // without end.
    if (n == 1) return 0;
    // Images smaller than the radius need several reflections: for n = 2, index -3 becomes 3, then
    // -1, then 1.
    while (i < 0 || i >= n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
    }
    return i;
}

} // namespace

namespace internal {

void orbBlurRow(const unsigned char *padded, unsigned short *sums, int count) {
    for (int x = 0; x < count; ++x) {
        const unsigned char *p = padded + x + RADIUS;
        const std::uint32_t sum = TAPS[0] * p[0] + TAPS[1] * (p[-1] + p[1]) + TAPS[2] * (p[-2] + p[2]) +
                                  TAPS[3] * (p[-3] + p[3]);
        sums[x] = static_cast<unsigned short>(sum);
    }
}

void orbBlurColumns(const unsigned short *const (&rows)[7], unsigned char *out, int count) {
    for (int x = 0; x < count; ++x) {
        const std::uint32_t sum = TAPS[0] * rows[3][x] + TAPS[1] * (rows[2][x] + rows[4][x]) +
                                  TAPS[2] * (rows[1][x] + rows[5][x]) + TAPS[3] * (rows[0][x] + rows[6][x]);
        // Each pass scales by 256, so the sum carries a factor of 65536 and 32768 is one half. A
        // flat area of 255 comes out as 255, so no clamping is needed.
        out[x] = static_cast<unsigned char>((sum + 32768u) >> 16);
    }
}

} // namespace internal

void orbBlur(const cv::Mat &image, cv::Mat &out, BlurCode code) {
    TERVALO_CHECK(image.type() == CV_8UC1 && !image.empty());
    const int rows = image.rows;
    const int cols = image.cols;
    out.create(rows, cols, CV_8UC1);
    // Checked after create, which keeps an existing buffer of the right size and type and so may
    // leave out on the image's own pixels.
    TERVALO_CHECK(out.data != image.data);
    const bool avx2 = code == BlurCode::BEST && internal::orbBlurAvx2Available();
    // The horizontal sums of every row (at most 65280, so 16 bits hold them),
    // then each output row from seven of them.
    static thread_local std::vector<std::uint8_t> padded;
    static thread_local std::vector<std::uint16_t> sums;
    padded.resize(static_cast<std::size_t>(cols + 2 * RADIUS));
    sums.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t *row = image.ptr<std::uint8_t>(y);
        std::memcpy(padded.data() + RADIUS, row, static_cast<std::size_t>(cols));
        for (int i = 1; i <= RADIUS; ++i) {
            padded[static_cast<std::size_t>(RADIUS - i)] = row[mirror(-i, cols)];
            // For 5 columns the right margin, padded[8] to padded[10], takes row[3], row[2] and
            // row[1].
            padded[static_cast<std::size_t>(RADIUS + cols - 1 + i)] = row[mirror(cols - 1 + i, cols)];
        }
        std::uint16_t *target = sums.data() + static_cast<std::size_t>(y) * cols;
        if (avx2) {
            internal::orbBlurRowAvx2(padded.data(), target, cols);
        } else {
            internal::orbBlurRow(padded.data(), target, cols);
        }
    }
    for (int y = 0; y < rows; ++y) {
        const unsigned short *window[7];
        for (int i = -RADIUS; i <= RADIUS; ++i) {
            // Mirrored rows reuse sums already computed: in an image of at least 4 rows, output
            // row 0 reads rows 3, 2, 1, 0, 1, 2, 3.
            window[i + RADIUS] = sums.data() + static_cast<std::size_t>(mirror(y + i, rows)) * cols;
        }
        if (avx2) {
            internal::orbBlurColumnsAvx2(window, out.ptr<std::uint8_t>(y), cols);
        } else {
            internal::orbBlurColumns(window, out.ptr<std::uint8_t>(y), cols);
        }
    }
}

} // namespace slam
