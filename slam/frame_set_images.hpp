#ifndef TERVALO_SLAM_FRAME_SET_IMAGES_HPP
#define TERVALO_SLAM_FRAME_SET_IMAGES_HPP

// How SLAM reads the images of a key frame's tracker::FrameSet, whichever way
// the frame set carries them: the legacy image slots (when slot 0 is set) or
// the frames used for visual tracking (tracking camera i = index i). Free
// functions that only read the frame set; `scratch` is the caller's list of
// tracking frames, overwritten on each call and not to be shared between
// threads.
//
// Errors: an index above 1 in legacy mode (always, for trackingImageOf)
// throws std::out_of_range "invalid array<T, N> subscript"; a tracking-frame
// index beyond the list throws "invalid vector subscript" (sharedTrackingBitmapOf
// returns null instead).

#include <cstddef>
#include <memory>
#include <vector>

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

const util::Bitmap *trackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch);
std::shared_ptr<const tracker::Camera> trackingCameraOf(const tracker::FrameSet &frameSet, std::size_t i,
                                                        TrackingFrames &scratch);
// The depth frame of the colour/depth pair (aligned first), else of tracking
// frame 0; may be null.
std::shared_ptr<tracker::DepthFrame> depthSourceOf(const tracker::FrameSet &frameSet, TrackingFrames &scratch);
std::size_t trackingImageCount(const tracker::FrameSet &frameSet, TrackingFrames &scratch);
// Null when the tracking frame has no bitmap.
const cv::Mat *trackingImageOf(const tracker::FrameSet &frameSet, std::size_t i, TrackingFrames &scratch);
std::shared_ptr<util::Bitmap> sharedTrackingBitmapOf(const tracker::FrameSet &frameSet, std::size_t i);
// The colour original when there is one, else the tracking bitmap.
std::shared_ptr<util::Bitmap> colourImageOf(const tracker::FrameSet &frameSet, std::size_t i,
                                            TrackingFrames &scratch);
// A colour/depth pair counts even when its depth member has no depth frame.
bool hasDepth(const tracker::FrameSet &frameSet, TrackingFrames &scratch);

} // namespace slam

#endif
