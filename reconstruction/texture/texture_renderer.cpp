/*
 * Packs images into equal tiles of one matrix, `atlas`, and composes the mesh texture in a second
 * matrix of the same size, `output`. Blended triangles read from the first and write to the
 * second, so one re-rendered face never feeds into another. Colour cells go into tiles without an
 * image, found by two cursors that beginTexture resets. Images are added and removed first, then
 * come reserveColorCells, beginTexture and the triangles: growing the grid rescales the tiles and
 * replaces `output`, so atlas coordinates taken before it no longer fit.
 */
#include "reconstruction/texture/texture_renderer.hpp"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_map.h>
#include <opencv2/imgproc.hpp>

#include "config/generated_parameter_blocks.hpp"
#include "tervalo/bitmap.hpp"
#include "util/error.hpp"

namespace reconstruction {
namespace {

// min(255, round(a / 2) + round(b / 2)) per channel, ties to even: the fourth
// pixel of a 2 x 2 colour cell from its right and lower neighbours.
cv::Vec3b fourthCellPixel(const cv::Vec3b &right, const cv::Vec3b &lower) {
    cv::Vec3b result;
    for (int c = 0; c < 3; ++c) {
        // Two values of 255 halve to 127.5 and each rounds to 128, so the sum of 256 needs the
        // limit below to fit in eight bits.
        const double sum = std::nearbyint(0.5 * right[c]) + std::nearbyint(0.5 * lower[c]);
        result[c] = static_cast<std::uint8_t>(std::min(255.0, sum));
    }
    return result;
}

cv::Vec3b bgrOf(const std::array<std::uint8_t, 3> &rgb) {
    return {rgb[2], rgb[1], rgb[0]};
}

} // namespace

class TextureRendererImpl : public TextureRenderer {
public:
    explicit TextureRendererImpl(const odometry::ParametersSlam &parameters)
        : parameters(parameters) {}

    void addImage(std::int64_t id, tervalo::Bitmap &image) override {
        // A local matrix: a 3-channel image is used in place, as a view of the bitmap.
        cv::Mat converted;
        // Converting comes before choosing a tile, so an unsupported channel count throws with the
        // tile bookkeeping unchanged.
        toBgr(image.asOpenCV(true), converted);
        int tile;
        const auto known = tileOfId.find(id);
        if (known != tileOfId.end()) {
            tile = known->second;
        } else if (freeTiles.empty()) {
            // Without an atlas both sides are 0, so the first image takes this path too. Growth
            // keeps the count: after a full 2 x 2 grid the next image gets tile 4 of the 4 x 4
            // grid.
            if (tileCount >= tilesPerSide * tilesPerSide) allocateAtlas(converted);
            tile = tileCount++;
        } else {
            tile = freeTiles.back();
            freeTiles.pop_back();
        }
        tileOfId[id] = tile;
        cv::Mat destination = atlas(tileRect(tile));
        if (converted.size() == destination.size()) {
            converted.copyTo(destination);
        } else {
            cv::resize(converted, destination, destination.size(), 0, 0, cv::INTER_LINEAR);
        }
    }

    void removeImage(std::int64_t id) override {
        const auto it = tileOfId.find(id);
        if (it == tileOfId.end()) return;
        freeTiles.push_back(it->second);
        tileOfId.erase(it);
    }

    TexCoord atlasCoordinates(std::int64_t id, const TexCoord &uv) const override {
        if (id == 0) return {0.0f, 0.0f};
        const auto [tx, ty] = tilePosition(tileOfId.at(id));
        const auto n = static_cast<float>(tilesPerSide);
        // Rows run downward while v runs upward, so v is flipped inside the tile and again for the
        // atlas. With two tiles per side, tile (1, 0) and uv (0.5, 0.25) give u = 1.5 / 2 = 0.75
        // and v = 1 - 0.75 / 2 = 0.625.
        return {(static_cast<float>(tx) + uv[0]) / n,
                1.0f - ((1.0f - uv[1]) + static_cast<float>(ty)) / n};
    }

    void beginTexture() override {
        colorTileCursor = 0;
        colorCellCursor = 0;
        if (hasAtlas()) atlas.copyTo(output);
    }

    void reserveColorCells(std::int32_t count) override {
        if (count <= 0 || !hasAtlas()) return;
        while (true) {
            const int tileWidth = atlas.cols / tilesPerSide;
            const int tileHeight = atlas.rows / tilesPerSide;
            // tileCount includes freed tiles, so they are added back. A full 2 x 2 grid of 64 x 48
            // tiles has no room; one doubling leaves 12 unused tiles of 32 x 24 pixels with 16 *
            // 12 = 192 cells each, 2304 in all.
            const std::int64_t unusedTiles = static_cast<std::int64_t>(freeTiles.size()) +
                                             std::int64_t{tilesPerSide} * tilesPerSide - tileCount;
            const std::int64_t room = unusedTiles * (tileWidth / 2) * (tileHeight / 2);
            // A texture's first cell stays unused (the cursor advances before use).
            if (room > count) return;
            // Tiles below 2 x 2 pixels hold no cell: growing cannot help any more.
            if (atlas.cols / (2 * tilesPerSide) < 2 || atlas.rows / (2 * tilesPerSide) < 2) return;
            growAtlas();
        }
    }

    // Each view's source triangle is warped affinely onto the target's bounding box, scaled by its
    // weight and summed in scratch images; only the pixels under the target triangle's mask then
    // reach the output.
    void renderTriangle(const ViewCandidate &target,
                        const std::vector<ViewCandidate> &views) override {
        if (!hasAtlas() || output.empty()) return;
        if (swatch.empty()) swatch = cv::Mat::zeros(2, 2, CV_8UC3);
        std::array<cv::Point2f, 3> targetCorners;
        for (int k = 0; k < 3; ++k) targetCorners[k] = atlasPixel(target.viewId, target.uv[k]);
        // atlasPixel clamps the corners, which keeps this box inside the output, as the final copy
        // requires.
        const cv::Rect region =
            cv::boundingRect(std::vector<cv::Point2f>(targetCorners.begin(), targetCorners.end()));
        if (region.width <= 0 || region.height <= 0) return;
        if (render.empty() || render.cols < region.width || render.rows < region.height) {
            render.create(std::max(region.height, std::max(render.rows, 1)),
                          std::max(region.width, std::max(render.cols, 1)), CV_8UC3);
            accumulator = render.clone();
            mask.create(render.size(), CV_8UC3);
        }
        std::array<cv::Point, 3> targetPixels;
        for (int k = 0; k < 3; ++k) {
            targetCorners[k] -=
                cv::Point2f(static_cast<float>(region.x), static_cast<float>(region.y));
            targetPixels[k] = cv::Point(static_cast<int>(targetCorners[k].x),
                                        static_cast<int>(targetCorners[k].y));
        }
        const cv::Rect local(0, 0, region.width, region.height);
        cv::Mat renderRegion = render(local);
        cv::Mat accumulatorRegion = accumulator(local);
        cv::Mat maskRegion = mask(local);
        accumulatorRegion.setTo(cv::Scalar::all(0));
        maskRegion.setTo(cv::Scalar::all(0));
        cv::fillConvexPoly(maskRegion, targetPixels.data(), 3, cv::Scalar(1, 1, 1), cv::LINE_8);
        for (const ViewCandidate &view : views) {
            for (int i = 0; i < 3; ++i)
                swatch.at<cv::Vec3b>(i / 2, i % 2) = bgrOf(view.vertexColors[i]);
            swatch.at<cv::Vec3b>(1, 1) =
                fourthCellPixel(swatch.at<cv::Vec3b>(0, 1), swatch.at<cv::Vec3b>(1, 0));
            std::array<cv::Point2f, 3> sourceCorners;
            for (int k = 0; k < 3; ++k) sourceCorners[k] = atlasPixel(view.viewId, view.uv[k]);
            const cv::Rect source = cv::boundingRect(
                std::vector<cv::Point2f>(sourceCorners.begin(), sourceCorners.end()));
            if (source.width <= 0 || source.height <= 0) {
                // Leaving before the final copy means one such view drops the whole blend, and the
                // target keeps the pixels it already had in the output.
                util::warn("empty src rect");
                return;
            }
            for (cv::Point2f &corner : sourceCorners) {
                corner -= cv::Point2f(static_cast<float>(source.x), static_cast<float>(source.y));
            }
            cv::Mat sourceImage;
            if (view.colorOnly) {
                sourceImage = swatch;
                sourceCorners = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
            } else {
                sourceImage = atlas(source & cv::Rect(0, 0, atlas.cols, atlas.rows));
            }
            const cv::Mat transform =
                cv::getAffineTransform(sourceCorners.data(), targetCorners.data());
            // Bilinear sampling near the edge of the crop or swatch reaches past it; reflection
            // supplies those pixels instead of black.
            cv::warpAffine(sourceImage, renderRegion, transform, local.size(), cv::INTER_LINEAR,
                           cv::BORDER_REFLECT_101);
            // Each view is rounded to eight bits and the sum saturates at 255. Nothing is
            // normalised: values 200 and 100 with weights 0.75 and 0.25 give 150 + 25 = 175, while
            // weights summing to less than 1 darken the face.
            renderRegion.convertTo(renderRegion, CV_8UC3, view.weight);
            cv::add(accumulatorRegion, renderRegion, accumulatorRegion);
        }
        accumulatorRegion.copyTo(output(region), maskRegion);
    }

    std::array<TexCoord, 3> addColorTriangle(const ViewCandidate &view) override {
        std::array<TexCoord, 3> coordinates{};
        if (!hasAtlas()) return coordinates;
        const cv::Point cell = nextColorCell();
        const auto cols = static_cast<float>(output.cols);
        const auto rows = static_cast<float>(output.rows);
        for (int i = 0; i < 3; ++i) {
            const int x = cell.x + i % 2;
            const int y = cell.y + i / 2;
            output.at<cv::Vec3b>(y, x) = bgrOf(view.vertexColors[i]);
            // The half pixel aims at pixel centres, so a corner samples its own colour unmixed. In
            // a 100 x 100 output, a cell at (4, 6) puts corner 1 at pixel (5, 6) and its
            // coordinate at (0.055, 0.935).
            coordinates[i] = {(static_cast<float>(x) + 0.5f) / cols,
                              1.0f - (static_cast<float>(y) + 0.5f) / rows};
        }
        // The triangle's long edge passes midway between the four pixels, where bilinear filtering
        // weighs them equally, so the pixel beyond that edge needs a matching colour too.
        output.at<cv::Vec3b>(cell.y + 1, cell.x + 1) = fourthCellPixel(
            output.at<cv::Vec3b>(cell.y, cell.x + 1), output.at<cv::Vec3b>(cell.y + 1, cell.x));
        return coordinates;
    }

    const cv::Mat &getTexture() const override { return output; }

private:
    bool hasAtlas() const { return tilesPerSide > 0; }

    static void toBgr(const cv::Mat &image, cv::Mat &out) {
        switch (image.channels()) {
        case 3:
            out = image;
            break;
        case 1:
            cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
            break;
        case 4:
            cv::cvtColor(image, out, cv::COLOR_BGRA2BGR);
            break;
        default:
            util::throwError("invalid channels");
        }
    }

    // Tiles fill the first atlas's c x c grid row by row; blocks of c x c tiles
    // added by growth follow in Morton order, so a tile keeps its place
    // relative to the atlas when the grid doubles.
    std::pair<int, int> tilePosition(int tile) const {
        // Growth doubles both numbers, so c stays the side of the first grid. With c = 2, tile 6
        // is entry 2 of block 1; that block sits at (1, 0), so the tile is at (2, 1).
        const int c = tilesPerSide / level;
        const int block = tile / (c * c);
        const int inBlock = tile % (c * c);
        int blockX = 0, blockY = 0;
        // Even bits of the block number form blockX and odd bits blockY; stopping at k = 16 keeps
        // the shifts below 32.
        for (int k = 0; k < 16 && (block >> (2 * k)) != 0; ++k) {
            blockX |= ((block >> (2 * k)) & 1) << k;
            blockY |= ((block >> (2 * k + 1)) & 1) << k;
        }
        return {inBlock % c + c * blockX, inBlock / c + c * blockY};
    }

    cv::Rect tileRect(int tile) const {
        const int tileWidth = atlas.cols / tilesPerSide;
        const int tileHeight = atlas.rows / tilesPerSide;
        const auto [tx, ty] = tilePosition(tile);
        return {tx * tileWidth, ty * tileHeight, tileWidth, tileHeight};
    }

    void allocateAtlas(const cv::Mat &image) {
        if (hasAtlas()) {
            growAtlas();
            return;
        }
        const unsigned longer = static_cast<unsigned>(std::max(image.cols, image.rows));
        TERVALO_CHECK(longer > 0 && longer < parameters.reconstructionMaxTextureSize);
        // A limit of 4096 and a 1000 x 750 image give 4 tiles per side and a 4000 x 3000 atlas.
        // Later images are stretched to this tile shape.
        tilesPerSide = static_cast<int>(parameters.reconstructionMaxTextureSize / longer);
        atlas = cv::Mat::zeros(tilesPerSide * image.rows, tilesPerSide * image.cols, CV_8UC3);
        output = atlas.clone();
    }

    // Doubles the grid: the atlas keeps its pixel size and shrinks into its
    // top-left quarter.
    void growAtlas() {
        level *= 2;
        tilesPerSide *= 2;
        // This buffer becomes the new atlas, so the three quarters outside the shrunken copy must
        // start black. After the swap, `output` holds the old full-scale atlas until the next
        // beginTexture.
        output.setTo(cv::Scalar::all(0));
        cv::resize(atlas, output(cv::Rect(0, 0, atlas.cols / 2, atlas.rows / 2)),
                   cv::Size(atlas.cols / 2, atlas.rows / 2), 0, 0, cv::INTER_LINEAR);
        cv::swap(atlas, output);
    }

    // The pixel of a coordinate in an image's tile, clamped into the atlas.
    cv::Point2f atlasPixel(std::int64_t id, const TexCoord &uv) const {
        const TexCoord a = atlasCoordinates(id, uv);
        float x = static_cast<float>(atlas.cols) * a[0];
        float y = (1.0f - a[1]) * static_cast<float>(atlas.rows) - 1.0f;
        x = std::min(std::max(x, 0.0f), static_cast<float>(atlas.cols - 1));
        y = std::min(std::max(y, 0.0f), static_cast<float>(atlas.rows - 1));
        return {x, y};
    }

    // The top-left pixel of the next 2 x 2 colour cell: first in the free
    // tiles, then in the tiles never handed out.
    cv::Point nextColorCell() {
        const int tileWidth = atlas.cols / tilesPerSide;
        const int tileHeight = atlas.rows / tilesPerSide;
        const int cellsPerRow = tileWidth / 2;
        const int cellsPerTile = cellsPerRow * (tileHeight / 2);
        if (cellsPerTile == 0) return {0, 0};
        // With four cells per tile the cursor runs 1, 2, 3 in the first tile, then moves to cell 0
        // of the next.
        if (colorCellCursor >= cellsPerTile - 1) {
            ++colorTileCursor;
            colorCellCursor = 0;
        } else {
            ++colorCellCursor;
        }
        const int freeCount = static_cast<int>(freeTiles.size());
        // With freeTiles {5, 2} and tileCount 7, the tiles visited are 5, 2, 7, 8. The cursor
        // indexes the live list, so images must not be added or removed while a texture is being
        // filled.
        const int tile = colorTileCursor < freeCount ? freeTiles[colorTileCursor]
                                                     : tileCount + (colorTileCursor - freeCount);
        // Only when reserveColorCells could not make room.
        if (tile >= tilesPerSide * tilesPerSide) return {0, 0};
        const auto [tx, ty] = tilePosition(tile);
        return {tx * tileWidth + 2 * (colorCellCursor % cellsPerRow),
                ty * tileHeight + 2 * (colorCellCursor / cellsPerRow)};
    }

    const odometry::ParametersSlam &parameters;
    int level = 1;
    int tilesPerSide = 0;
    // Tiles handed out so far, freed ones included; it never falls.
    int tileCount = 0;
    absl::flat_hash_map<std::int64_t, int> tileOfId;
    // Reused last in, first out.
    std::vector<int> freeTiles;
    cv::Mat atlas;
    cv::Mat output;
    int colorTileCursor = 0;
    int colorCellCursor = 0;
    // Scratch images, kept to avoid allocating per call.
    cv::Mat swatch, render, accumulator, mask;
};

std::unique_ptr<TextureRenderer>
TextureRenderer::create(const odometry::ParametersSlam &parameters) {
    return std::make_unique<TextureRendererImpl>(parameters);
}

} // namespace reconstruction
