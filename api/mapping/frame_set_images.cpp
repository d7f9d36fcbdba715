/*
 * Picks frames and bitmaps out of one input frame set by the role they play. Look-ups by tracking
 * index go through trackingFrame, which answers null past the end of the list; the callers pass
 * that null on, or turn it into false, instead of failing. The depth source prefers an explicit
 * colour/depth pair and falls back on tracking frame 0.
 */
#include "api/mapping/frame_set_images.hpp"

#include <Eigen/Dense>

#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

namespace slam::frame_set_images {
namespace {

const tracker::Frame *trackingFrame(const tracker::FrameSet &frameSet, std::size_t i) {
    std::vector<const tracker::Frame *> frames;
    frameSet.getVioFrames(frames);
    return i < frames.size() ? frames[i] : nullptr;
}

} // namespace

std::shared_ptr<util::Bitmap> trackingBitmap(const tracker::FrameSet &frameSet, std::size_t i) {
    const tracker::Frame *frame = trackingFrame(frameSet, i);
    return frame ? frame->bitmap : nullptr;
}

std::shared_ptr<util::Bitmap> secondaryBitmap(const tracker::FrameSet &frameSet) {
    const tracker::Frame *frame = trackingFrame(frameSet, 1);
    // The depth member of a colour/depth pair tracks too, but it is the depth role.
    if (!frame || frame->isDepth()) return nullptr;
    return frame->bitmap;
}

std::shared_ptr<util::Bitmap> colourImage(const tracker::FrameSet &frameSet) {
    const tracker::Frame *frame = trackingFrame(frameSet, 0);
    if (!frame) return nullptr;
    return frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
}

const tracker::Frame *depthSourceFrame(const tracker::FrameSet &frameSet) {
    if (frameSet.hasAlignedDepthPair()) return frameSet.getAlignedDepthPair().second;
    if (frameSet.hasUnalignedDepthPair()) return frameSet.getUnalignedDepthPair().second;
    return trackingFrame(frameSet, 0);
}

std::shared_ptr<tracker::DepthFrame> depthSource(const tracker::FrameSet &frameSet) {
    const tracker::Frame *frame = depthSourceFrame(frameSet);
    return frame ? frame->depthFrame : nullptr;
}

// The inverse of the frame's extrinsics leads from its camera into the common space, and the first
// frame's extrinsics lead from there into the first camera. With identity for the first and a
// shift of x by -0.1 for the frame, out shifts x by +0.1. On false, out is left as it was.
bool cameraToFirst(const tracker::FrameSet &frameSet, const tracker::Frame &frame, Eigen::Matrix4d &out) {
    const tracker::Frame *first = trackingFrame(frameSet, 0);
    if (!first) return false;
    // General inverse: the transforms come from the calibration as given.
    out = first->getExtrinsics() * frame.getExtrinsics().inverse();
    return true;
}

} // namespace slam::frame_set_images
