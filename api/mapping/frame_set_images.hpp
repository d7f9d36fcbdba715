#ifndef TERVALO_API_MAPPING_FRAME_SET_IMAGES_HPP
#define TERVALO_API_MAPPING_FRAME_SET_IMAGES_HPP

// The images of an input frame set in the roles the mapper gives them:
// tracking image i, the colour image of tracking frame 0, the depth source.
// Only reads the frame set; callable from any thread that may read it.

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace tracker {
class DepthFrame;
class Frame;
class FrameSet;
}
namespace util {
class Bitmap;
}

namespace slam::frame_set_images {

// The bitmap of tracking frame i; null when there is no such frame or image.
std::shared_ptr<util::Bitmap> trackingBitmap(const tracker::FrameSet &frameSet, std::size_t i);
// The bitmap of tracking frame 1 unless that frame is a depth frame.
std::shared_ptr<util::Bitmap> secondaryBitmap(const tracker::FrameSet &frameSet);
// Tracking frame 0's colour copy when it keeps one, else its bitmap.
std::shared_ptr<util::Bitmap> colourImage(const tracker::FrameSet &frameSet);
// The frame carrying the depth source: the depth member of the aligned
// colour/depth pair, else of the unaligned pair, else tracking frame 0; may be null.
const tracker::Frame *depthSourceFrame(const tracker::FrameSet &frameSet);
// The depth frame attached to depthSourceFrame; may be null.
std::shared_ptr<tracker::DepthFrame> depthSource(const tracker::FrameSet &frameSet);
// Transform from tracking frame i's camera coordinates into tracking frame
// 0's, from the frames' camera transforms; false when either frame is missing.
bool cameraToFirst(const tracker::FrameSet &frameSet, const tracker::Frame &frame, Eigen::Matrix4d &out);

} // namespace slam::frame_set_images

#endif
