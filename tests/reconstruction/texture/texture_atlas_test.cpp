/*
 * Checks that the texture renderer packs images into a grid of equal tiles, maps image coordinates
 * into the shared atlas and draws blended views or vertex colours there. A typical test adds
 * images, calls beginTexture and reads pixels back from the one texture. Coordinates have v
 * pointing up while rows count down, and the texture holds B, G, R while the colour helpers take
 * R, G, B, so texel, pixelOf and bgr convert between them. Colour cells are reserved before
 * beginTexture, since reserving can double the grid, and filled after it.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/texture/texture_renderer.hpp"
#include "tests/support/exception_text.hpp"
#include "util/bitmap.hpp"

namespace {

using reconstruction::TextureRenderer;
using reconstruction::ViewCandidate;
using TexCoord = TextureRenderer::TexCoord;

std::unique_ptr<tervalo::Bitmap> solidImage(int width, int height, const cv::Vec3b &rgb) {
    std::unique_ptr<tervalo::Bitmap> image =
        tervalo::Bitmap::create(width, height, tervalo::ColorFormat::RGB);
    image->asOpenCV(false).setTo(cv::Scalar(rgb[0], rgb[1], rgb[2]));
    return image;
}

// A colour per id, as R, G, B.
cv::Vec3b colorOf(int id) {
    // Red alone keeps ids 0 to 255 apart; the cast would wrap 256 back to the colour of 0. Id 101
    // gives (101, 154, 7).
    return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(255 - id), 7};
}

// The texture pixel (B, G, R) at a coordinate in an image's tile.
cv::Vec3b texel(const TextureRenderer &renderer, std::int64_t id, const TexCoord &uv) {
    // For image 1 in a 10 x 10 grid of 1000 x 750 pixels, uv (0.5, 0.5) becomes (0.05, 0.95),
    // hence column 50 and row 37. A u of 1 or a v of 0 can land one past the last column or row,
    // so read strictly inside the tile.
    const TexCoord a = renderer.atlasCoordinates(id, uv);
    const cv::Mat &texture = renderer.getTexture();
    return texture.at<cv::Vec3b>(static_cast<int>((1.0f - a[1]) * texture.rows),
                                 static_cast<int>(a[0] * texture.cols));
}

cv::Vec3b bgr(const cv::Vec3b &rgb) {
    return {rgb[2], rgb[1], rgb[0]};
}

class TextureAtlas : public ::testing::Test {
protected:
    // Runs after the members are built, so the renderer already exists when the limit is set and
    // has to read it from parameters later. That object must therefore stay declared before the
    // renderer.
    void SetUp() override { parameters.reconstructionMaxTextureSize = 1000; }
    void add(std::int64_t id, int width = 100, int height = 75) {
        renderer->addImage(id, *solidImage(width, height, colorOf(static_cast<int>(id))));
    }

    odometry::ParametersSlam parameters;
    std::unique_ptr<TextureRenderer> renderer = TextureRenderer::create(parameters);
};

TEST_F(TextureAtlas, TilesFillTheGridThenTheGridDoubles) {
    // 100 x 75 images in a 1000 pixel atlas: 10 x 10 tiles.
    for (int id = 1; id <= 100; ++id) add(id);
    EXPECT_EQ(renderer->atlasCoordinates(1, {0.0f, 1.0f}), (TexCoord{0.0f, 1.0f}));
    // Tiles are handed out row by row from the top left. Id 12 has tile 11, in column 1 and row 1,
    // so its lower right corner lies two tiles from the left and from the top: (0.2, 0.8).
    EXPECT_EQ(renderer->atlasCoordinates(12, {1.0f, 0.0f}),
              (TexCoord{2.0f / 10, 1.0f - 2.0f / 10}));
    // Id 0 was never added and yields the zero coordinate, while 101, above every id added so far,
    // throws.
    EXPECT_EQ(renderer->atlasCoordinates(0, {0.5f, 0.5f}), (TexCoord{0.0f, 0.0f}));
    EXPECT_THROW(renderer->atlasCoordinates(101, {0.5f, 0.5f}), std::out_of_range);

    // The 101st image doubles the grid: the old tiles shrink into the top-left
    // quarter, the new one starts the block to its right.
    add(101);
    renderer->beginTexture();
    // Doubling shrinks the tiles, not the texture: 20 x 20 tiles now share the same 1000 x 750
    // pixels.
    EXPECT_EQ(renderer->getTexture().size(), cv::Size(1000, 750));
    EXPECT_EQ(renderer->atlasCoordinates(101, {0.0f, 1.0f}), (TexCoord{0.5f, 1.0f}));
    EXPECT_EQ(renderer->atlasCoordinates(12, {1.0f, 0.0f}),
              (TexCoord{2.0f / 20, 1.0f - 2.0f / 20}));
    for (int id : {1, 12, 100, 101})
        EXPECT_EQ(texel(*renderer, id, {0.5f, 0.5f}), bgr(colorOf(id))) << id;
}

TEST_F(TextureAtlas, FreedTilesAreReusedLastInFirstOut) {
    for (int id = 1; id <= 4; ++id) add(id);
    const TexCoord second = renderer->atlasCoordinates(2, {0.0f, 1.0f});
    const TexCoord third = renderer->atlasCoordinates(3, {0.0f, 1.0f});
    renderer->removeImage(2);
    renderer->removeImage(3);
    // Id 77 was never added. If removing it freed a tile, image 5 would get that one instead of
    // the tile of image 3.
    renderer->removeImage(77);
    add(5);
    add(6);
    EXPECT_EQ(renderer->atlasCoordinates(5, {0.0f, 1.0f}), third);
    EXPECT_EQ(renderer->atlasCoordinates(6, {0.0f, 1.0f}), second);
    // Adding a known id again keeps its tile and replaces the pixels.
    renderer->addImage(6, *solidImage(100, 75, colorOf(60)));
    add(7);
    EXPECT_EQ(renderer->atlasCoordinates(6, {0.0f, 1.0f}), second);
    EXPECT_NE(renderer->atlasCoordinates(7, {0.0f, 1.0f}), second);
    renderer->beginTexture();
    EXPECT_EQ(texel(*renderer, 6, {0.5f, 0.5f}), bgr(colorOf(60)));
}

TEST_F(TextureAtlas, ImagesOfAnotherSizeAreResizedIntoTheirTile) {
    add(1);
    // The first image fixed the tile at 100 x 75, so 40 x 30 has to be enlarged and 400 x 300
    // reduced.
    add(2, 40, 30);
    add(3, 400, 300);
    renderer->addImage(4, *util::Bitmap::createZeroed(100, 75, 1, util::Bitmap::DataType::UINT8));
    renderer->beginTexture();
    for (int id : {2, 3}) {
        for (const TexCoord uv :
             {TexCoord{0.02f, 0.02f}, TexCoord{0.5f, 0.5f}, TexCoord{0.98f, 0.98f}}) {
            EXPECT_EQ(texel(*renderer, id, uv), bgr(colorOf(id))) << id;
        }
    }
    EXPECT_EQ(texel(*renderer, 4, {0.5f, 0.5f}), cv::Vec3b(0, 0, 0));
}

TEST_F(TextureAtlas, InvalidImages) {
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  renderer->addImage(
                      1, *util::Bitmap::create(10, 10, 2, util::Bitmap::DataType::UINT8));
              }),
              "Tervalo error: invalid channels");
    // The first image's longer side must be below the maximum texture size.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  // 1000 equals the limit from SetUp, so the bound is exclusive. With start
                  // position 0, rfind can match only at the very beginning, which compares the
                  // prefix and leaves the rest of the message open.
                  add(1, 1000, 10);
              }).rfind("Tervalo error: x:", 0),
              0u);
}

TEST_F(TextureAtlas, NothingHappensBeforeTheFirstImage) {
    renderer->beginTexture();
    renderer->reserveColorCells(10);
    ViewCandidate view;
    view.viewId = 1;
    renderer->renderTriangle(view, {view});
    EXPECT_EQ(renderer->addColorTriangle(view), (std::array<TexCoord, 3>{}));
    EXPECT_TRUE(renderer->getTexture().empty());
}

ViewCandidate colorTriangle(const cv::Vec3b &a, const cv::Vec3b &b, const cv::Vec3b &c) {
    ViewCandidate view;
    view.colorOnly = true;
    view.weight = 1.0f;
    view.vertexColors = {{{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}}};
    return view;
}

cv::Point pixelOf(const cv::Mat &texture, const TexCoord &uv) {
    return {static_cast<int>(uv[0] * texture.cols),
            static_cast<int>((1.0f - uv[1]) * texture.rows)};
}

TEST_F(TextureAtlas, ColourCellsGoToFreeTilesFirst) {
    for (int id = 1; id <= 3; ++id) add(id);
    // Frees columns 100 to 199, which the cells have to use before a tile that was never taken,
    // such as the one at column 300.
    renderer->removeImage(2);
    renderer->reserveColorCells(3);
    renderer->beginTexture();
    const auto coordinates =
        renderer->addColorTriangle(colorTriangle({255, 0, 0}, {0, 255, 0}, {0, 0, 255}));
    const cv::Mat &texture = renderer->getTexture();
    // Tile 1 is free: its second cell (the first is skipped) starts at column 100 + 2.
    EXPECT_EQ(pixelOf(texture, coordinates[0]), cv::Point(102, 0));
    EXPECT_EQ(pixelOf(texture, coordinates[1]), cv::Point(103, 0));
    EXPECT_EQ(pixelOf(texture, coordinates[2]), cv::Point(102, 1));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 102), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 103), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 102), cv::Vec3b(255, 0, 0));
    // The fourth pixel: half the right one plus half the lower one, ties to even.
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 103), cv::Vec3b(128, 128, 0));
}

TEST_F(TextureAtlas, ColourCellsNeverShareTexelsWithEachOtherOrImages) {
    // 8 x 4 images in a 32 pixel atlas: 4 x 4 tiles of 4 x 2 cells of 2 x 2 pixels.
    parameters.reconstructionMaxTextureSize = 32;
    for (int id = 1; id <= 15; ++id) add(id, 8, 4);
    // One unused tile holds 8 cells, too few for 10: the grid doubles.
    renderer->reserveColorCells(10);
    renderer->beginTexture();
    const cv::Mat &texture = renderer->getTexture();
    ASSERT_EQ(texture.size(), cv::Size(32, 16));
    std::set<std::pair<int, int>> used;
    // After doubling, an image's tile measures 4 x 2 pixels instead of 8 x 4. All 15 * 8 = 120
    // pixels are entered first, so that a colour cell touching one of them fails below.
    for (int id = 1; id <= 15; ++id) {
        const cv::Point low = pixelOf(texture, renderer->atlasCoordinates(id, {0.0f, 1.0f}));
        for (int y = low.y; y < low.y + 2; ++y) {
            for (int x = low.x; x < low.x + 4; ++x) used.insert({x, y});
        }
    }
    for (int cell = 0; cell < 10; ++cell) {
        const cv::Vec3b color(static_cast<std::uint8_t>(10 * cell), 0, 0);
        const auto coordinates = renderer->addColorTriangle(colorTriangle(color, color, color));
        const cv::Point corner = pixelOf(texture, coordinates[0]);
        // insert reports false for a pixel already present, which catches overlap with an image or
        // an earlier cell.
        for (int y = corner.y; y < corner.y + 2; ++y) {
            for (int x = corner.x; x < corner.x + 2; ++x)
                EXPECT_TRUE(used.insert({x, y}).second) << cell;
        }
        for (const TexCoord &uv : coordinates) {
            const cv::Point p = pixelOf(texture, uv);
            EXPECT_EQ(texture.at<cv::Vec3b>(p.y, p.x), bgr(color)) << cell;
        }
    }
}

TEST_F(TextureAtlas, TrianglesAreRenderedAsTheWeightedSumOfTheirViews) {
    renderer->addImage(1, *solidImage(100, 75, {200, 0, 0}));
    renderer->addImage(2, *solidImage(100, 75, {0, 0, 200}));
    renderer->beginTexture();
    ViewCandidate target;
    target.viewId = 1;
    target.uv = {{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}}};
    ViewCandidate blue = target;
    blue.viewId = 2;
    blue.weight = 1.0f;
    renderer->renderTriangle(target, {blue});
    // The view replaces the red inside the triangle only: (0.05, 0.5) lies left of it, and image 2
    // is merely a source.
    EXPECT_EQ(texel(*renderer, 1, {0.5f, 0.4f}), cv::Vec3b(200, 0, 0));
    EXPECT_EQ(texel(*renderer, 1, {0.05f, 0.5f}), cv::Vec3b(0, 0, 200));
    EXPECT_EQ(texel(*renderer, 2, {0.5f, 0.4f}), cv::Vec3b(200, 0, 0));

    ViewCandidate red = target;
    red.weight = 0.5f;
    blue.weight = 0.5f;
    // The triangle in tile 1 is blue by now, yet the red view still contributes 0.5 * 200 of red.
    // Views are thus sampled from their images, not from the drawn texture, and the result
    // replaces the earlier one.
    renderer->renderTriangle(target, {red, blue});
    EXPECT_EQ(texel(*renderer, 1, {0.5f, 0.4f}), cv::Vec3b(100, 0, 100));
}

} // namespace
