#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/exception_text.hpp"
#include "util/image_remap.hpp"

namespace {

using util::ImageRemap;

ImageRemap::Mapping constant(float x, float y) {
    return [x, y](int, int) { return ImageRemap::Point{x, y}; };
}

TEST(ImageRemap, SizeLimit) {
    const auto identity = [](int x, int y) {
        return ImageRemap::Point{static_cast<float>(x), static_cast<float>(y)};
    };
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  ImageRemap::create(65536, 1, 1, 1, identity, false, false);
              }),
              "Tervalo error: Source image is too large (65536x1). Maximum=65535");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  ImageRemap::create(1, 1, 2, 65536, identity, true, false);
              }),
              "Tervalo error: Target image is too large (2x65536). Maximum=65535");

    // The largest source side still addresses its last column.
    auto remap = ImageRemap::create(65535, 1, 1, 1, constant(65534.0f, 0.0f), false, true);
    std::vector<std::uint8_t> source(65535, 0);
    source.back() = 77;
    std::uint8_t target = 0;
    remap->remap(source.data(), 1, 1, &target);
    EXPECT_EQ(target, 77);
}

TEST(ImageRemap, NearestNeighbour) {
    const std::vector<std::uint8_t> row = {10, 20, 30, 40, 50, 60};
    struct Case {
        float x;
        bool centresAtHalf;
        int expected;
    };
    // Pixel centres at integers round to the nearest column; centres at
    // halves truncate.
    for (const Case &c : {Case{3.6f, false, 50}, Case{3.6f, true, 40}, Case{3.4f, false, 40},
                          Case{0.0f, true, 10}, Case{5.49f, false, 60}}) {
        auto remap = ImageRemap::create(6, 1, 1, 1, constant(c.x, 0.0f), false, c.centresAtHalf);
        std::uint8_t target = 0;
        std::uint8_t valid = 9;
        remap->remap(row.data(), 1, 1, &target, &valid);
        EXPECT_EQ(target, c.expected) << c.x << " " << c.centresAtHalf;
        EXPECT_EQ(valid, 1);
    }

    // Outside the source: zero and not valid.
    for (float x : {-0.6f, 5.5f, 100.0f}) {
        auto remap = ImageRemap::create(6, 1, 1, 1, constant(x, 0.0f), false, false);
        std::uint8_t target = 99;
        std::uint8_t valid = 9;
        remap->remap(row.data(), 1, 1, &target, &valid);
        EXPECT_EQ(target, 0) << x;
        EXPECT_EQ(valid, 0) << x;
    }
}

TEST(ImageRemap, NearestCopiesWholePixels) {
    // 16-bit and 4-byte pixels are copied unchanged; 6 bytes are refused.
    const std::vector<std::uint16_t> wide = {1000, 2000, 65535};
    auto remap = ImageRemap::create(3, 1, 3, 1,
                                    [](int x, int) {
                                        return ImageRemap::Point{static_cast<float>(2 - x), 0.0f};
                                    },
                                    false, false);
    std::vector<std::uint16_t> out(3, 0);
    remap->remap(reinterpret_cast<const std::uint8_t *>(wide.data()), 1, 2,
                 reinterpret_cast<std::uint8_t *>(out.data()));
    EXPECT_EQ(out, (std::vector<std::uint16_t>{65535, 2000, 1000}));

    const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<std::uint8_t> rgbaOut(12, 0);
    remap->remap(rgba.data(), 4, 1, rgbaOut.data());
    EXPECT_EQ(rgbaOut, (std::vector<std::uint8_t>{9, 10, 11, 12, 5, 6, 7, 8, 1, 2, 3, 4}));

    std::vector<std::uint8_t> big(18, 0), bigOut(18, 0);
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { remap->remap(big.data(), 3, 2, bigOut.data()); }),
              "Tervalo error: unsupported bytes per pixel");

    // Interpolation works on bytes only.
    auto bilinear = ImageRemap::create(3, 1, 3, 1, constant(0.5f, 0.0f), true, false);
    EXPECT_THROW(bilinear->remap(big.data(), 1, 2, bigOut.data()), std::runtime_error);
}

TEST(ImageRemap, BilinearWeights) {
    // 3 x 2 source.
    const std::vector<std::uint8_t> source = {0, 255, 100, 40, 80, 120};
    struct Case {
        float x, y;
        bool centresAtHalf;
        int expected;
    };
    for (const Case &c : {
             // On a pixel: weights (255, 0, 0, 0), a copy.
             Case{1.0f, 0.0f, false, 255},
             Case{2.0f, 1.0f, false, 120},
             Case{1.5f, 0.5f, true, 255},
             // A quarter to the right: w01 = int(0.25 * 255) = 63, w00 = 192.
             Case{0.25f, 0.0f, false, 63},
             // Centre of four: 63 each, w00 = 66: (0*66 + 255*63 + 40*63 + 80*63) / 255 = 92.
             Case{0.5f, 0.5f, false, 92},
             // Beyond the last column the right taps get no weight and w00
             // takes their share: w10 = 38, w00 = 217, (100*217 + 120*38) / 255 = 102.
             Case{2.7f, 0.5f, false, 102},
         }) {
        auto remap = ImageRemap::create(3, 2, 1, 1, constant(c.x, c.y), true, c.centresAtHalf);
        std::uint8_t target = 0;
        remap->remap(source.data(), 1, 1, &target);
        EXPECT_EQ(target, c.expected) << c.x << ", " << c.y;
    }

    // A uniform image stays uniform wherever it is sampled (weights sum to 255).
    const std::vector<std::uint8_t> flat(16 * 16, 200);
    auto remap = ImageRemap::create(
        16, 16, 16, 16,
        [](int x, int y) {
            return ImageRemap::Point{x * 0.93f + 0.37f, y * 0.87f + 0.61f};
        },
        true, false);
    std::vector<std::uint8_t> out(16 * 16, 0);
    remap->remap(flat.data(), 1, 1, out.data());
    for (std::uint8_t value : out) ASSERT_EQ(value, 200);
}

TEST(ImageRemap, SourceMaskUsesOnlyValidTaps) {
    // 4 x 1 source of a uniform 200 with column 2 masked out.
    const std::vector<std::uint8_t> source = {200, 200, 0, 200};
    const std::vector<std::uint8_t> mask = {1, 1, 0, 1};
    auto remap = ImageRemap::create(
        4, 1, 3, 1,
        [](int x, int) {
            const float xs[] = {1.4f, 2.3f, 0.5f};
            return ImageRemap::Point{xs[x], 0.0f};
        },
        true, false);
    std::vector<std::uint8_t> out(3, 7);
    std::vector<std::uint8_t> valid(3, 7);
    remap->remap(source.data(), 1, 1, out.data(), valid.data(), mask.data());
    // Next to the masked pixel the value is not darkened.
    EXPECT_EQ(out[0], 200);
    EXPECT_EQ(valid[0], 1);
    // The entry's own source pixel is masked: no value.
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(valid[1], 0);
    EXPECT_EQ(out[2], 200);
    EXPECT_EQ(valid[2], 1);

    // Without the mask the masked value is blended in.
    remap->remap(source.data(), 1, 1, out.data(), valid.data());
    EXPECT_LT(out[0], 150);
    EXPECT_EQ(valid[1], 1);
}

} // namespace
