#include "slam/frame_set_images.hpp"

#include <stdexcept>

#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace slam {
namespace {

bool legacy(const tracker::FrameSet &frameSet) { return frameSet.legacyImages[0] != nullptr; }

void checkSlot(std::size_t i) {
    if (i > 1) throw std::out_of_range("invalid array<T, N> subscript");
}

const tracker::Image &slot(const tracker::FrameSet &frameSet, std::size_t i) {
    checkSlot(i);
    if (!frameSet.legacyImages[i]) throw std::out_of_range("invalid array<T, N> subscript");
    return *frameSet.legacyImages[i];
}

const tracker::Frame *trackingFrame(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch) {
    frameSet.getVioFrames(scratch);
    if (i >= scratch.size()) throw std::out_of_range("invalid vector subscript");
    return scratch[i];
}

} // namespace

const util::Bitmap *trackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch) {
    if (legacy(frameSet)) return &slot(frameSet, i).getBitmap();
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    return frame ? frame->bitmap.get() : nullptr;
}

std::shared_ptr<const tracker::Camera> trackingCameraOf(const tracker::FrameSet &frameSet, std::size_t i,
                                                        TrackingFrames &scratch) {
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    return frame ? frame->camera : nullptr;
}

std::shared_ptr<tracker::DepthFrame> depthSourceOf(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    if (legacy(frameSet)) return frameSet.legacyImages[0]->getDepthFrame();
    if (frameSet.hasAlignedDepthPair()) {
        const tracker::Frame *depth = frameSet.getAlignedDepthPair().second;
        return depth ? depth->depthFrame : nullptr;
    }
    if (frameSet.hasUnalignedDepthPair()) {
        const tracker::Frame *depth = frameSet.getUnalignedDepthPair().second;
        return depth ? depth->depthFrame : nullptr;
    }
    const tracker::Frame *frame = trackingFrame(frameSet, 0, scratch);
    return frame ? frame->depthFrame : nullptr;
}

std::size_t trackingImageCount(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    if (legacy(frameSet)) return frameSet.legacyImages[1] ? 2 : 1;
    frameSet.getVioFrames(scratch);
    return scratch.size();
}

const cv::Mat *trackingImageOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch) {
    checkSlot(i);
    if (legacy(frameSet) && frameSet.legacyImages[i]) return &frameSet.legacyImages[i]->getBitmap().asMat();
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    return frame && frame->bitmap ? &frame->bitmap->asMat() : nullptr;
}

std::shared_ptr<util::Bitmap> sharedTrackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i) {
    if (legacy(frameSet)) {
        checkSlot(i);
        return frameSet.legacyImages[i] ? frameSet.legacyImages[i]->getSharedBitmap() : nullptr;
    }
    TrackingFrames frames;
    frameSet.getVioFrames(frames);
    if (i >= frames.size() || !frames[i]) return nullptr;
    return frames[i]->bitmap;
}

std::shared_ptr<util::Bitmap> colourImageOf(const tracker::FrameSet &frameSet, std::size_t i,
                                            TrackingFrames &scratch) {
    if (legacy(frameSet)) return slot(frameSet, i).getColorBitmap();
    const tracker::Frame *frame = trackingFrame(frameSet, i, scratch);
    if (!frame) return nullptr;
    return frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
}

bool hasDepth(const tracker::FrameSet &frameSet, TrackingFrames &scratch) {
    if (legacy(frameSet)) return frameSet.legacyImages[0]->hasDepth();
    if (frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair()) return true;
    const tracker::Frame *frame = trackingFrame(frameSet, 0, scratch);
    return frame && frame->depthFrame != nullptr;
}

} // namespace slam
