/*
 * Marks tracks whose pixels lie in configured image rectangles as masked. The constructor parses
 * the setting into blocks of fractions, and `apply` scales them by the frame sizes into pixel
 * rectangles when none are cached. Later calls reuse that cache until `reset`, so frame sizes and
 * camera order must stay the same in between. Only statuses change here: masked tracks stay in the
 * list for the caller to deal with.
 */
#include "tracker/tracker_masks.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "config/parameters.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace tracker {
namespace {

// One number of the `trackerMasks` text; errors name the setting, the piece
// and the whole text (std::stod's own messages name neither).
double toDouble(const std::string &piece, const std::string &text) {
    // Counts the characters std::stod consumed; 0 stands for no number at all.
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(piece, &used);
    } catch (const std::out_of_range &) {
        throw std::out_of_range("Setting `trackerMasks`: the number `" + piece +
                                "` is out of range in \"" + text + "\".");
    } catch (const std::invalid_argument &) {
        // Falls through to the check below, so text without a number gets the same message as text
        // with trailing characters.
        used = 0;
    }
    // Blanks after the number are fine, so "0.5 " passes and "0.5x" throws. The finite test is
    // needed because std::stod also accepts "nan" and "inf".
    if (used == 0 || piece.find_first_not_of(" \t", used) != std::string::npos ||
        !std::isfinite(value)) {
        throw std::invalid_argument("Setting `trackerMasks`: `" + piece +
                                    "` is not a number in \"" + text +
                                    "\" (expected x0,y0,x1,y1 fractions, cameras separated by _).");
    }
    return value;
}

void appendRects(const Frame &frame, std::size_t camera, const std::vector<double> &numbers,
                 std::vector<MaskRect> &out) {
    // Fractions scale with the frame: for a 640x480 image, 0,0,0.5,0.25 becomes the rectangle from
    // (0, 0) to (320, 120).
    const double w = frame.getWidth();
    const double h = frame.getHeight();
    // An incomplete last group is ignored.
    for (std::size_t k = 0; k + 4 <= numbers.size(); k += 4) {
        MaskRect rect;
        // Fractions far outside [0, 1] reach beyond any image: clamped, never
        // converted out of the integer range.
        rect.x0 = util::truncateInto(w * numbers[k], INT_MIN, INT_MAX);
        rect.y0 = util::truncateInto(h * numbers[k + 1], INT_MIN, INT_MAX);
        rect.x1 = util::truncateInto(w * numbers[k + 2], INT_MIN, INT_MAX);
        rect.y1 = util::truncateInto(h * numbers[k + 3], INT_MIN, INT_MAX);
        rect.camera = camera;
        out.push_back(rect);
    }
}

bool inside(const MaskRect &rect, const Feature::Point &pixel) {
    // Pixels are cut to whole numbers and both edges belong to the rectangle: with x1 = 320, an x
    // of 320.9 is inside and 321.0 is outside.
    const int x = static_cast<int>(pixel.x);
    const int y = static_cast<int>(pixel.y);
    return rect.x0 <= x && x <= rect.x1 && rect.y0 <= y && y <= rect.y1;
}

} // namespace

TrackerMasks::TrackerMasks(const odometry::Parameters &parameters) : parameters(parameters) {
    const std::string &text = parameters.tracker.trackerMasks;
    if (!text.empty()) {
        // A single underscore anywhere makes the blocks per camera, in frame order; without one,
        // the only block applies to every camera.
        perCamera = text.find('_') != std::string::npos;
        for (const std::string &block : util::parseList<std::string>(
                 text, '_', [](const std::string &piece) { return piece; })) {
            blocks.push_back(util::parseList<double>(
                block, ',', [&text](const std::string &piece) { return toDouble(piece, text); }));
        }
    } else if (parameters.tracker.trackerMaskRectangles.size() >= 2) {
        // The numeric list counts only when the text setting is empty, and serves as one block.
        blocks.push_back(parameters.tracker.trackerMaskRectangles);
    }
}

void TrackerMasks::compute(const std::vector<const Frame *> &frames,
                           std::vector<MaskRect> &out) const {
    out.clear();
    // Surplus blocks or cameras are ignored: with three frames and two blocks, the third camera
    // gets no mask.
    const std::size_t blockCount = perCamera ? std::min(frames.size(), blocks.size())
                                             : blocks.size();
    for (std::size_t i = 0; i < blockCount; ++i) {
        const std::size_t first = perCamera ? i : 0;
        const std::size_t last = perCamera ? i + 1 : frames.size();
        for (std::size_t j = first; j < last; ++j) {
            if (!frames[j]) {
                util::warn("Failed to set tracker masks for camera %zu.", j);
                // Skips this camera only; the others still get their rectangles.
                continue;
            }
            appendRects(*frames[j], j, blocks[i], out);
        }
    }
}

void TrackerMasks::apply(const std::vector<const Frame *> &frames, std::vector<Feature> &tracks) {
    if (!ready) {
        compute(frames, rects);
        ready = true;
    }
    const bool keepMono = parameters.tracker.keepMonoTracks;
    for (const MaskRect &rect : rects) {
        // Compared with the records' signed camera indices, where the -1 of a missing second view
        // matches no camera.
        const auto camera = static_cast<std::int32_t>(rect.camera);
        for (Feature &track : tracks) {
            // A masked first view takes the second view with it, wherever that one lies.
            if (track.cameraIndex == camera && inside(rect, track.pixel)) {
                track.status = Feature::STATUS_MASKED;
                track.stereoStatus = Feature::STATUS_MASKED;
            } else if (track.stereoCameraIndex == camera && inside(rect, track.stereoPixel)) {
                // A masked second view ends the whole track only when mono tracks are not kept;
                // otherwise the first view keeps its status.
                if (!keepMono) track.status = Feature::STATUS_MASKED;
                track.stereoStatus = Feature::STATUS_MASKED;
            }
        }
    }
}

// Drops the scaled rectangles but keeps the parsed blocks, so the next `apply` rescales them to
// the frames it is given without reading the setting again.
void TrackerMasks::reset() {
    ready = false;
    rects.clear();
}

} // namespace tracker
