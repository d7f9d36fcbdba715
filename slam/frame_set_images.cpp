/*
 * Selects, for SLAM and the mapper, which bitmap, camera or depth frame of a frame set to use. The
 * accessors ending in Of first test the legacy slots and otherwise go through trackingFrame, which
 * turns an index beyond the list into an exception, while the find functions report the same case
 * as null. Both routes end in findTrackingFrame, which refills the caller's scratch list, so a
 * list kept from an earlier call does not survive the next one. Raw pointers returned here own
 * nothing and are good only as long as the image or frame behind them lives.
 */
#include "slam/frame_set_images.hpp"

#include <stdexcept>

#include <Eigen/Dense>

#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace slam {
namespace {

// Slot 0 alone decides the mode: a set with only slot 1 filled is read through its tracking
// frames.
bool legacy(const tracker::FrameSet &frameSet) { return frameSet.legacyImages[0] != nullptr; }

bool hasDepthPair(const tracker::FrameSet &frameSet) {
    return frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair();
}

void checkSlot(std::size_t i) {
    if (i > 1) throw std::out_of_range("invalid array<T, N> subscript");
}

// In legacy mode an empty slot 1 raises the same exception as an index of 2 or more, so callers
// cannot tell the two apart.
const tracker::Image &slot(const tracker::FrameSet &frameSet, std::size_t i) {
    checkSlot(i);
    if (!frameSet.legacyImages[i]) throw std::out_of_range("invalid array<T, N> subscript");
    return *frameSet.legacyImages[i];
}

// Tracking frame i, which must exist in the list (its entry may be null).
const tracker::Frame *trackingFrame(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch) {
    // The look-up must come first, because it fills scratch. Its null means either a null entry or
    // an index past the end, and the size test afterwards makes only the second an error.
    const tracker::Frame *frame = findTrackingFrame(frameSet, i, scratch);
    if (i >= scratch.size()) throw std::out_of_range("invalid vector subscript");
    return frame;
}

} // namespace

const tracker::Frame *findTrackingFrame(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch) {
    frameSet.getVioFrames(scratch);
    return i < scratch.size() ? scratch[i] : nullptr;
}

const tracker::Frame *findDepthSourceFrame(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    // The order is the priority: with both kinds of pair present, the aligned one wins. The second
    // member of a pair is its depth frame.
    if (frameSet.hasAlignedDepthPair()) return frameSet.getAlignedDepthPair().second;
    if (frameSet.hasUnalignedDepthPair()) return frameSet.getUnalignedDepthPair().second;
    return findTrackingFrame(frameSet, 0, scratch);
}

std::shared_ptr<tracker::DepthFrame> findDepthSource(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    const tracker::Frame *frame = findDepthSourceFrame(frameSet, scratch);
    return frame ? frame->depthFrame : nullptr;
}

std::shared_ptr<util::Bitmap> colourImageOfFrame(const tracker::Frame &frame) {
    return frame.colorBitmap ? frame.colorBitmap : frame.bitmap;
}

std::optional<util::SE3> cameraToFirstTrackingFrame(const tracker::FrameSet &frameSet, const tracker::Frame &frame,
                                                    TrackingFrames &scratch) {
    // The extrinsics take shared coordinates into a camera's, so the product reads right to left:
    // out of the given camera by the inverse, then into camera 0. For tracking frame 0 itself the
    // result is the identity, up to rounding.
    const tracker::Frame *first = findTrackingFrame(frameSet, 0, scratch);
    if (!first) return std::nullopt;
    // General inverse: the transforms come from the calibration as given.
    return util::SE3::fromMatrix(first->getExtrinsics() * frame.getExtrinsics().inverse());
}

const util::Bitmap *trackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch) {
    if (legacy(frameSet)) return &slot(frameSet, i).getBitmap();
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    return frame ? frame->bitmap.get() : nullptr;
}

// Cameras have no legacy route, so this reads the tracking frames even when slot 0 is set.
std::shared_ptr<const tracker::Camera> trackingCameraOf(const tracker::FrameSet &frameSet, std::size_t i,
                                                        TrackingFrames &scratch) {
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    return frame ? frame->camera : nullptr;
}

// When neither pair is present, the call to trackingFrame is made only for its exception and its
// result is dropped. Without it an empty list would quietly give null, since findDepthSource does
// not throw for a missing frame.
std::shared_ptr<tracker::DepthFrame> depthSourceOf(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    if (legacy(frameSet)) return frameSet.legacyImages[0]->getDepthFrame();
    // Without a colour/depth pair the source is tracking frame 0, which must exist.
    if (!hasDepthPair(frameSet)) trackingFrame(frameSet, 0, scratch);
    return findDepthSource(frameSet, scratch);
}

std::size_t trackingImageCount(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    // Slot 0 is known to be set here, so the count is 2 with slot 1 filled and 1 without. In the
    // other mode null entries of the list count too.
    if (legacy(frameSet)) return frameSet.legacyImages[1] ? 2 : 1;
    frameSet.getVioFrames(scratch);
    return scratch.size();
}

const cv::Mat *trackingImageOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch) {
    checkSlot(i);
    // Unlike trackingBitmapOf, an empty legacy slot 1 does not throw here: control falls through
    // to tracking frame 1, which throws only if the list is too short.
    if (legacy(frameSet) && frameSet.legacyImages[i]) return &frameSet.legacyImages[i]->getBitmap().asMat();
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    return frame && frame->bitmap ? &frame->bitmap->asMat() : nullptr;
}

std::shared_ptr<util::Bitmap> sharedTrackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i) {
    if (legacy(frameSet)) {
        checkSlot(i);
        return frameSet.legacyImages[i] ? frameSet.legacyImages[i]->getSharedBitmap() : nullptr;
    }
    // A local list replaces the caller's scratch, at the price of an allocation when there are
    // frames to list.
    TrackingFrames frames;
    const tracker::Frame *frame = findTrackingFrame(frameSet, i, frames);
    return frame ? frame->bitmap : nullptr;
}

std::shared_ptr<util::Bitmap> colourImageOf(const tracker::FrameSet &frameSet, std::size_t i,
                                            TrackingFrames &scratch) {
    if (legacy(frameSet)) return slot(frameSet, i).getColorBitmap();
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    return frame ? colourImageOfFrame(*frame) : nullptr;
}

bool hasDepth(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    if (legacy(frameSet)) return frameSet.legacyImages[0]->hasDepth();
    if (hasDepthPair(frameSet)) return true;
    const tracker::Frame *frame = trackingFrame(frameSet, 0, scratch);
    return frame && frame->depthFrame != nullptr;
}

} // namespace slam
