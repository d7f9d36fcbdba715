#ifndef TERVALO_SLAM_FRAME_SET_IMAGES_HPP
#define TERVALO_SLAM_FRAME_SET_IMAGES_HPP

// How SLAM and the mapper read the images of a key frame's tracker::FrameSet.
// Free functions that only read the frame set; `scratch` is the caller's
// list of tracking frames, overwritten on each call and not to be shared
// between threads.
//
// Two views of the same selection (tracking camera i = tracking frame i; the
// depth source is the depth member of the aligned colour/depth pair, else of
// the unaligned pair, else tracking frame 0; a colour image is a frame's
// colour copy, else its bitmap):
// - The SLAM step's accessors (...Of) read the legacy image slots when slot 0
//   is set, else the tracking frames. Errors: an index above 1 in legacy mode
//   (always, for trackingImageOf) throws std::out_of_range "invalid array<T,
//   N> subscript"; a tracking-frame index beyond the list throws "invalid
//   vector subscript" (sharedTrackingBitmapOf returns null instead).
// - The mapper's look-ups (find...) read the tracking frames only and return
//   null for a frame the set does not have.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "util/se3.hpp"

namespace cv {
class Mat;
}
namespace tracker {
class Camera;
class DepthFrame;
class Frame;
class FrameSet;
}
namespace util {
class Bitmap;
}

namespace slam {

using TrackingFrames = std::vector<const tracker::Frame *>;

// Any tracking camera, also beyond the two legacy slots when the frame set has none.
const util::Bitmap *trackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch);
std::shared_ptr<const tracker::Camera> trackingCameraOf(const tracker::FrameSet &frameSet, std::size_t i,
                                                        TrackingFrames &scratch);
// May be null (also for a colour/depth pair whose depth member has no depth frame).
std::shared_ptr<tracker::DepthFrame> depthSourceOf(const tracker::FrameSet &frameSet, TrackingFrames &scratch);
std::size_t trackingImageCount(const tracker::FrameSet &frameSet, TrackingFrames &scratch);
// Null when the tracking frame has no bitmap.
const cv::Mat *trackingImageOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch);
std::shared_ptr<util::Bitmap> sharedTrackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i);
std::shared_ptr<util::Bitmap> colourImageOf(const tracker::FrameSet &frameSet, std::size_t i,
                                            TrackingFrames &scratch);
// A colour/depth pair counts even when its depth member has no depth frame.
bool hasDepth(const tracker::FrameSet &frameSet, TrackingFrames &scratch);

const tracker::Frame *findTrackingFrame(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch);
const tracker::Frame *findDepthSourceFrame(const tracker::FrameSet &frameSet, TrackingFrames &scratch);
// The depth frame attached to findDepthSourceFrame's frame.
std::shared_ptr<tracker::DepthFrame> findDepthSource(const tracker::FrameSet &frameSet, TrackingFrames &scratch);
std::shared_ptr<util::Bitmap> colourImageOfFrame(const tracker::Frame &frame);
// From `frame`'s camera coordinates into tracking frame 0's, by the frames'
// camera transforms; empty without tracking frame 0.
std::optional<util::SE3> cameraToFirstTrackingFrame(const tracker::FrameSet &frameSet, const tracker::Frame &frame,
                                                    TrackingFrames &scratch);

} // namespace slam

#endif
