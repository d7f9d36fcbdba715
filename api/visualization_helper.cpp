/*
 * Draws camera and depth images into one picture per call and records the rectangle of each source
 * in it. Two-image pictures go through visualizeStereo, which visualizeRgbd also uses once colour
 * and depth have one size and type; frame sets get a grid, and visualizeDepth joins its panels
 * itself. The compositions share layout, whose size and type createVideoRenderTarget hands on, so
 * one composition must come first. Some paths set layout on each call, others only while it is
 * empty. The working matrices persist between calls, so code that fills one only in part clears it
 * first.
 */
#include "api/visualization_helper.hpp"

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/session_settings.hpp"
#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace api {
namespace {

using Record = VisualizationHelper::Record;

// metres x 63.75: 4 m and more are white.
void depthToGrey(const cv::Mat &depth, double depthScale, cv::Mat &grey) {
    // The conversion rounds and saturates to 0..255. With a depthScale of 0.001, a raw 1000 is 1 m
    // and gives 64, while 5000 would be 318.75 and becomes 255; a raw 0 is black.
    depth.convertTo(grey, CV_8U, depthScale * 63.75, 0.0);
}

// The frame's own size: as given by its producer, else its bitmap's.
cv::Size frameSize(const tracker::Frame &frame) {
    // Both given dimensions must be positive, otherwise the pair is ignored as a whole. A frame
    // with neither a given size nor a bitmap counts as 0 x 0: it does not enlarge the grid cells
    // and nothing of it is drawn.
    if (frame.getGivenWidth() > 0 && frame.getGivenHeight() > 0) {
        return {frame.getGivenWidth(), frame.getGivenHeight()};
    }
    if (frame.bitmap) return {frame.bitmap->getWidth(), frame.bitmap->getHeight()};
    return {0, 0};
}

void toBgr(const cv::Mat &source, cv::Mat &out) {
    switch (source.channels()) {
    case 1: cv::cvtColor(source, out, cv::COLOR_GRAY2BGR); break;
    case 4: cv::cvtColor(source, out, cv::COLOR_BGRA2BGR); break;
    default: source.copyTo(out); break;
    }
}

void toBgra(const cv::Mat &source, cv::Mat &out) {
    switch (source.channels()) {
    case 1: cv::cvtColor(source, out, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(source, out, cv::COLOR_BGR2BGRA); break;
    default: source.copyTo(out); break;
    }
}

class VisualizationHelperImplementation final : public VisualizationHelper {
public:
    VisualizationHelperImplementation(int width, int height,
                                      const odometry::Parameters &parameters)
        : W(width), H(height), parameters(parameters) {}

    std::unique_ptr<util::Bitmap> createVideoRenderTarget() override {
        if (layout.empty()) {
            util::throwError("The VIDEO visualization render target must not be created before "
                             "first output from VIO API.");
        }
        return util::Bitmap::createLike(layout);
    }

    Record visualizeMono(const std::shared_ptr<util::Bitmap> &image) override {
        TERVALO_CHECK(image);
        const cv::Mat &mat = image->asMat();
        // Only the size and type of this matrix matter, so its pixels stay unset. It has four
        // channels whatever the image has, while the record keeps the image's own type.
        if (layout.empty()) layout.create(mat.rows, mat.cols, CV_8UC4);
        Record record = std::make_unique<odometry::FrameVisualization>();
        record->regions = {cv::Rect(0, 0, W, H)};
        mat.copyTo(record->image);
        return record;
    }

    Record visualizeStereo(const std::shared_ptr<util::Bitmap> &first,
                           const std::shared_ptr<util::Bitmap> &second) override {
        TERVALO_CHECK(first && second);
        Record record = std::make_unique<odometry::FrameVisualization>();
        // Deep copies, because the concatenation below may write into the layout's memory and must
        // not overwrite pixels it still has to read if an input shares it.
        const cv::Mat a = first->asMat().clone();
        const cv::Mat b = second->asMat().clone();
        // Shares the layout's memory, so a picture of its size is drawn into it.
        cv::Mat picture = layout;
        record->regions.resize(2);
        // The second modulo step brings negative rotations into 0..3: -1 % 4 is -1 in C++, and (-1
        // + 4) % 4 gives 3. In each mode regions[0] belongs to the first image wherever it lands;
        // in mode 1, for example, it lies below the second one, at y = H.
        const int mode = ((parameters.odometry.visualizationRotation % 4) + 4) % 4;
        switch (mode) {
        case 0:
            cv::hconcat(a, b, picture);
            record->regions[0] = {0, 0, W, H};
            record->regions[1] = {W, 0, W, H};
            break;
        case 1:
            cv::vconcat(b, a, picture);
            record->regions[0] = {0, H, W, H};
            record->regions[1] = {0, 0, W, H};
            break;
        case 2:
            cv::hconcat(b, a, picture);
            record->regions[0] = {W, 0, W, H};
            record->regions[1] = {0, 0, W, H};
            break;
        default:
            cv::vconcat(a, b, picture);
            record->regions[0] = {0, 0, W, H};
            record->regions[1] = {0, H, W, H};
            break;
        }
        // A picture of the layout's size and type was already drawn into its memory; one of
        // another size got new memory and leaves the layout as it was. The record receives its own
        // copy either way.
        if (layout.empty()) layout = picture;
        picture.copyTo(record->image);
        return record;
    }

    Record visualizeFrameSet(const tracker::FrameSet &frameSet) override {
        std::vector<const tracker::Frame *> frames;
        // Trackable frames take precedence; the whole set is shown only when that selection yields
        // nothing.
        if (frameSet.hasAnyTrackableFrames()) frameSet.getVioFrames(frames);
        if (frames.empty()) {
            for (const auto &frame : frameSet.frames) frames.push_back(frame.get());
        }
        const std::size_t n = frames.size();
        // The four grid tables below have nine entries each, so a larger count would read past
        // their ends.
        if (n < 1 || n > 9) throw std::out_of_range("invalid vector subscript");
        int maxW = 0;
        int maxH = 0;
        for (const tracker::Frame *frame : frames) {
            if (!frame) continue;
            const cv::Size size = frameSize(*frame);
            maxW = std::max(maxW, size.width);
            maxH = std::max(maxH, size.height);
        }
        // The first two tables are indexed by the frame count minus one, the cell tables by the
        // frame's index, so a frame keeps its cell however many follow. Five frames of 640 x 480
        // give 3 x 2 cells, a 1920 x 960 picture, with the fifth frame at (1280, 0) and the sixth
        // cell black.
        static const int COLUMNS[] = {1, 2, 2, 2, 3, 3, 3, 3, 3};
        static const int ROWS[] = {1, 1, 2, 2, 2, 2, 3, 3, 3};
        static const int CELL_COLUMN[] = {0, 1, 0, 1, 2, 2, 0, 1, 2};
        static const int CELL_ROW[] = {0, 0, 1, 1, 0, 1, 2, 2, 2};
        Record record = std::make_unique<odometry::FrameVisualization>();
        record->image = cv::Mat::zeros(maxH * ROWS[n - 1], maxW * COLUMNS[n - 1], CV_8UC3);
        for (std::size_t i = 0; i < n; ++i) {
            const cv::Point origin(maxW * CELL_COLUMN[i], maxH * CELL_ROW[i]);
            const tracker::Frame *frame = frames[i];
            if (!frame) {
                // A null frame still gets a region, the size of a full cell, so that regions and
                // frames keep the same indices.
                record->regions.emplace_back(origin.x, origin.y, maxW, maxH);
                continue;
            }
            const cv::Size size = frameSize(*frame);
            const cv::Rect region(origin, size);
            const std::shared_ptr<util::Bitmap> &bitmap =
                frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
            if (bitmap && !bitmap->isEmpty()) {
                const cv::Mat &source = bitmap->asMat();
                cv::Mat drawn;
                if (frame->isDepth()) {
                    cv::Mat grey;
                    depthToGrey(source, frame->getDepthScale(), grey);
                    cv::cvtColor(grey, drawn, cv::COLOR_GRAY2BGR);
                } else {
                    toBgr(source, drawn);
                }
                // Within the cell of the largest frame.
                const cv::Rect target = region & cv::Rect(origin, drawn.size());
                // The overlap of region and image is copied from the image's top-left corner: a
                // larger image is cropped and a smaller one leaves the rest black.
                drawn(cv::Rect(0, 0, target.width, target.height))
                    .copyTo(record->image(target));
            }
            record->regions.push_back(region);
        }
        // Shares its pixels with the returned picture; no copy is made. The layout follows the
        // mosaic on each call.
        layout = record->image;
        return record;
    }

    Record visualizeRgbd(const cv::Mat &color, const cv::Mat &depth, double depthScale,
                         bool aligned) override {
        TERVALO_CHECK(parameters.tracker.useStereo);
        TERVALO_CHECK(!color.empty());
        TERVALO_CHECK(!depth.empty());
        const cv::Mat *colorSource = &color;
        if (aligned && color.size() == depth.size()) {
            depthToGrey(depth, depthScale, grey);
        } else {
            // Both images go into the top-left corner of canvases large enough for either, without
            // scaling. Colour of 640 x 480 with depth of 320 x 240 gives two 640 x 480 canvases,
            // the depth filling the upper left quarter of its own.
            const cv::Size size(std::max(color.cols, depth.cols), std::max(color.rows, depth.rows));
            grey.create(size, CV_8UC1);
            // create() keeps the old memory when the size is unchanged, so without clearing, the
            // previous depth would show around a smaller one.
            grey.setTo(0);
            cv::Mat converted;
            toBgr(color, converted);
            colorCanvas.create(size, CV_8UC3);
            colorCanvas.setTo(0);
            cv::Mat depthGrey;
            depthToGrey(depth, depthScale, depthGrey);
            depthGrey.copyTo(grey(cv::Rect(0, 0, depth.cols, depth.rows)));
            converted.copyTo(colorCanvas(cv::Rect(0, 0, color.cols, color.rows)));
            colorSource = &colorCanvas;
        }
        // Both panels become four-channel images, since concatenation needs equal types.
        toBgra(*colorSource, colorImage);
        cv::cvtColor(grey, secondColorImage, cv::COLOR_GRAY2BGRA);
        Record record = visualizeStereo(util::Bitmap::createReference(colorImage),
                                        util::Bitmap::createReference(secondColorImage));
        record->regions.resize(2);
        // Aligned depth is still drawn as the second panel, but its rectangle is reported as
        // empty.
        if (aligned) record->regions[1] = cv::Rect(0, 0, 0, 0);
        return record;
    }

    Record visualizeDepth(const cv::Mat &depth, double depthScale, bool aligned,
                          const std::shared_ptr<util::Bitmap> &first,
                          const std::shared_ptr<util::Bitmap> &second) override {
        if (baseCanvas.empty()) baseCanvas = cv::Mat::zeros(H, W, CV_8UC3);
        Record record = std::make_unique<odometry::FrameVisualization>();
        if (depth.empty()) {
            // With no depth the black panel itself is the picture: record and layout share the
            // pixels of baseCanvas.
            record->image = baseCanvas;
            layout = baseCanvas;
            record->regions.emplace_back(0, 0, W, H);
            return record;
        }
        if (aligned && depth.rows == H && depth.cols == W) {
            depthToGrey(depth, depthScale, grey);
        } else {
            // The crop note depends on this allocation, so later calls that find grey already
            // allocated do not repeat it.
            if (grey.empty()) {
                grey.create(H, W, CV_8UC1);
                if (depth.rows > H || depth.cols > W) {
                    util::warn("NOTE: depth image is cropped in visualization\n");
                }
            }
            grey.setTo(0);
            // Crops without scaling: for a 640 x 480 panel, an 800 x 600 depth keeps its upper
            // left 640 x 480. The limits include grey's own size because visualizeRgbd uses the
            // same matrix and may have left it with other dimensions.
            const cv::Rect corner(0, 0, std::min({W, depth.cols, grey.cols}),
                                  std::min({H, depth.rows, grey.rows}));
            cv::Mat part;
            depthToGrey(depth(corner), depthScale, part);
            part.copyTo(grey(corner));
        }
        if (!parameters.tracker.useStereo) {
            cv::cvtColor(grey, record->image, cv::COLOR_GRAY2BGR);
            // baseCanvas stands for the picture here, being a W x H matrix of the same
            // three-channel type.
            layout = baseCanvas;
            record->regions.emplace_back(0, 0, W, H);
            return record;
        }
        cv::cvtColor(grey, colorImage, cv::COLOR_GRAY2BGR);
        record->regions.resize(2);
        record->regions[0] = {0, 0, W, H};
        record->regions[1] = {W, 0, W, H};
        if (!FEATURE_INPUT_IMAGES) {
            // The layout may still share baseCanvas's pixels from an earlier call without depth.
            // The doubled width makes hconcat allocate new memory, so the black panel stays
            // untouched.
            cv::hconcat(colorImage, baseCanvas, layout);
            layout.copyTo(record->image);
            return record;
        }
        cv::hconcat(colorImage, baseCanvas, topStrip);
        record->regions.resize(4);
        record->regions[2] = {0, H, W, H};
        record->regions[3] = {W, H, W, H};
        if (bottomStrip.empty()) bottomStrip = cv::Mat::zeros(H, 2 * W, CV_8UC3);
        // Without both images the strip keeps the pair of an earlier call, or stays black if there
        // was none.
        if (first && second) {
            cv::hconcat(first->asMat(), second->asMat(), bottomPair);
            cv::cvtColor(bottomPair, bottomStrip, cv::COLOR_GRAY2BGR);
        }
        cv::Mat picture;
        if (!layout.empty() && layout.rows == topStrip.rows + bottomStrip.rows &&
            layout.cols == topStrip.cols && layout.type() == topStrip.type()) {
            picture = layout;
        }
        cv::vconcat(topStrip, bottomStrip, picture);
        picture.copyTo(record->image);
        if (layout.empty()) layout = picture;
        return record;
    }

private:
    const int W;
    const int H;
    // Read anew on each call, so a changed rotation or stereo switch takes effect with the next
    // picture.
    const odometry::Parameters &parameters;
    // Empty until the first composition. It may share pixels with a returned picture or with
    // baseCanvas, so check that before writing into it.
    cv::Mat layout;
    cv::Mat grey;
    cv::Mat colorImage;
    cv::Mat colorCanvas;
    cv::Mat secondColorImage;
    // Stays black once made: it serves as the blank panel beside the depth.
    cv::Mat baseCanvas;
    cv::Mat bottomStrip;
    cv::Mat topStrip;
    cv::Mat bottomPair;
};

} // namespace

std::unique_ptr<VisualizationHelper>
VisualizationHelper::create(int width, int height, const odometry::Parameters &parameters) {
    return std::make_unique<VisualizationHelperImplementation>(width, height, parameters);
}

} // namespace api
