/*
 * Sorts the bitmaps of one input frame set into the four public frames and answers the two queries
 * on them. The constructor leaves a role null when its source is missing, so code using the frames
 * must test for null. Both queries check their input, take a per-camera table from a shared cache
 * and let it produce the new frame; depth already in the target's geometry skips the table. Clones
 * share the caches, so a table built through one serves the others.
 */
#include "api/mapping/frame_set_wrapper.hpp"

#include <Eigen/Dense>
#include <utility>

#include "api/mapping/aligner.hpp"
#include "api/matrix_conversion.hpp"
#include "api/mapping/undistorter.hpp"
#include "slam/frame_set_images.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using tervalo::mapping::Frame;

std::shared_ptr<Frame> makeFrame(std::shared_ptr<util::Bitmap> image,
                                 std::shared_ptr<const tervalo::Camera> camera) {
    auto frame = std::make_shared<Frame>();
    frame->image = std::move(image);
    frame->cameraPose.camera = std::move(camera);
    return frame;
}

std::shared_ptr<Frame> copyOf(const std::shared_ptr<Frame> &frame) {
    return frame ? std::make_shared<Frame>(*frame) : nullptr;
}

bool isOneByteFormat(tervalo::ColorFormat format) {
    // A throwaway 1x1 bitmap answers for the format, so the result follows util::Bitmap's own
    // element sizes.
    std::unique_ptr<util::Bitmap> probe = util::Bitmap::createZeroedWithFormat(1, 1, format);
    return probe->getElementSize() == 1;
}

} // namespace

FrameSetWrapper::FrameSetWrapper(const tracker::FrameSet &frameSet,
                                 std::shared_ptr<const tervalo::Camera> primaryCamera,
                                 std::shared_ptr<const tervalo::Camera> secondaryCamera,
                                 std::shared_ptr<const tervalo::Camera> depthCamera,
                                 bool depthAlignedToPrimary,
                                 std::shared_ptr<AlignerCache> alignerCache,
                                 std::shared_ptr<UndistorterCache> undistorterCache,
                                 const KeyFrameMotion &motion)
    : depthAlignedToPrimary(depthAlignedToPrimary), alignerCache(std::move(alignerCache)),
      undistorterCache(std::move(undistorterCache)), motion(motion) {
    // Tracking frames only; a frame the set does not have leaves its role empty.
    TrackingFrames scratch;
    const tracker::Frame *firstFrame = findTrackingFrame(frameSet, 0, scratch);
    std::shared_ptr<util::Bitmap> first = firstFrame ? firstFrame->bitmap : nullptr;
    // The image is copied, not moved, because the secondary image is compared with it below.
    if (first) primaryFrame = makeFrame(first, primaryCamera);
    if (std::shared_ptr<util::Bitmap> colour = firstFrame ? colourImageOfFrame(*firstFrame) : nullptr) {
        rgbFrame = makeFrame(std::move(colour), primaryCamera);
    }
    // A stereo depth frame holds a disparity image, not depth: its points reach
    // the key frame as its cloud instead.
    const std::shared_ptr<tracker::DepthFrame> depth = findDepthSource(frameSet, scratch);
    // INT16 marks disparity. A depth source without a bitmap does not count as disparity, so it
    // still gets a depth frame, with a null image that getAlignedDepthFrame rejects.
    const bool disparity =
        depth && depth->getDepthBitmap() && depth->getDepthBitmap()->getDataType() == util::Bitmap::DataType::INT16;
    if (depth && !disparity) {
        depthFrame = makeFrame(depth->getDepthBitmap(), std::move(depthCamera));
        depthFrame->depthScale = depth->getDepthScale();
    }
    // The depth member of a colour/depth pair tracks too, but it has the depth role.
    const tracker::Frame *secondFrame = findTrackingFrame(frameSet, 1, scratch);
    std::shared_ptr<util::Bitmap> second = secondFrame && !secondFrame->isDepth() ? secondFrame->bitmap : nullptr;
    // When both tracking frames hold the same bitmap object, the secondary role stays empty rather
    // than repeat the primary image.
    if (second && second != first) secondaryFrame = makeFrame(std::move(second), std::move(secondaryCamera));
}

std::shared_ptr<FrameSetWrapper> FrameSetWrapper::clone() const {
    // The default constructor is private and std::make_shared cannot reach it, hence the plain
    // new.
    std::shared_ptr<FrameSetWrapper> copy(new FrameSetWrapper());
    copy->primaryFrame = copyOf(primaryFrame);
    copy->secondaryFrame = copyOf(secondaryFrame);
    copy->rgbFrame = copyOf(rgbFrame);
    copy->depthFrame = copyOf(depthFrame);
    copy->depthAlignedToPrimary = depthAlignedToPrimary;
    copy->alignerCache = alignerCache;
    copy->undistorterCache = undistorterCache;
    copy->motion = motion;
    return copy;
}

std::shared_ptr<Frame> FrameSetWrapper::getAlignedDepthFrame(std::shared_ptr<const Frame> target) {
    // The table is sized from the target's image: a target without one is as unusable as none.
    if (!target || !target->image) util::throwError("getAlignedDepthFrame called with null target");
    if (!depthFrame || !depthFrame->image) {
        util::throwError("getAlignedDepthFrame called with null depth frame");
    }
    const std::shared_ptr<const tervalo::Camera> &camera = target->cameraPose.camera;
    const tervalo::Bitmap &depthImage = *depthFrame->image;
    const tervalo::Bitmap &targetImage = *target->image;
    // Depth that already sits on the target's pixel grid is returned as the wrapper's own frame,
    // not as a copy. All the conditions must hold: aligned 320x240 depth for a 640x480 target
    // still goes through the aligner.
    if (depthAlignedToPrimary && camera == depthFrame->cameraPose.camera &&
        targetImage.getWidth() == depthImage.getWidth() &&
        targetImage.getHeight() == depthImage.getHeight()) {
        return depthFrame;
    }
    // This comes after the shortcut, where two null cameras compare as equal; from here on the
    // camera is the cache key.
    if (!camera) util::throwError("getAlignedDepthFrame called with null target");
    // The lambda runs inside get, under the cache's mutex, so its references to locals stay valid,
    // but it must not call the same cache or it would deadlock. If it throws, nothing is stored
    // and the next request builds again.
    std::shared_ptr<const Aligner> aligner = alignerCache->get(camera, [&] {
        Eigen::Matrix4d depthToTarget = Eigen::Matrix4d::Identity();
        if (!depthAlignedToPrimary) {
            // The depth pose leads into the common space and the inverse of the target pose leads
            // from there into the target camera. With pure shifts of x by 1.05 for depth and 1.00
            // for the target, points move by 0.05. Aligned depth keeps the identity.
            depthToTarget = api::fromRowMajor(target->cameraPose.pose.asMatrix()).inverse() *
                            api::fromRowMajor(depthFrame->cameraPose.pose.asMatrix());
        }
        return std::make_shared<const Aligner>(depthFrame->cameraPose.camera, api::toRowMajor(depthToTarget),
                                               targetImage.getWidth(), targetImage.getHeight(),
                                               depthImage.getWidth(), depthImage.getHeight());
    });
    return aligner->align(*target, *depthFrame);
}

std::shared_ptr<Frame> FrameSetWrapper::getUndistortedFrame(std::shared_ptr<const Frame> distortedFrame) {
    // The camera is required because it is both the cache key and an input of the table.
    if (!distortedFrame || !distortedFrame->image || !distortedFrame->cameraPose.camera) {
        util::throwError("getUndistortedFrame called with null distortedFrame");
    }
    const tervalo::Bitmap &image = *distortedFrame->image;
    std::shared_ptr<const Undistorter> undistorter =
        undistorterCache->get(distortedFrame->cameraPose.camera, [&] {
            return std::make_shared<const Undistorter>(distortedFrame->cameraPose.camera,
                                                       image.getWidth(), image.getHeight(),
                                                       isOneByteFormat(image.getColorFormat()));
        });
    return undistorter->undistort(distortedFrame);
}

} // namespace slam
