#ifndef TERVALO_API_MAPPING_FRAME_SET_WRAPPER_HPP
#define TERVALO_API_MAPPING_FRAME_SET_WRAPPER_HPP

// slam::FrameSetWrapper: the mapper's public frame set of one key frame (the
// primary, secondary, RGB and depth frames of its input frame set) with the
// two public queries: depth re-projected into another frame's camera and
// undistorted frames. The mapper owns one wrapper per key frame and gives each
// output a clone (new frames sharing bitmaps, cameras and the caches); the
// queries may be called from any thread, the per-camera tables being built
// under their cache's lock.

#include <memory>

#include "api/mapping/camera_cache.hpp"
#include "slam/map/key_frame_side_records.hpp"
#include "tervalo/mapping.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class FrameSetWrapper : public tervalo::mapping::FrameSet {
public:
    // Frames start with zero pose and velocity and no features or markers;
    // the depth frame takes the depth source's scale, every other -1.
    FrameSetWrapper(const tracker::FrameSet &frameSet,
                    std::shared_ptr<const tervalo::Camera> primaryCamera,
                    std::shared_ptr<const tervalo::Camera> secondaryCamera,
                    std::shared_ptr<const tervalo::Camera> depthCamera, bool depthAlignedToPrimary,
                    std::shared_ptr<AlignerCache> alignerCache,
                    std::shared_ptr<UndistorterCache> undistorterCache,
                    const KeyFrameMotion &motion);

    // Errors: "getAlignedDepthFrame called with null target" (also for a
    // target without image) and "getAlignedDepthFrame called with null depth frame".
    std::shared_ptr<tervalo::mapping::Frame>
    getAlignedDepthFrame(std::shared_ptr<const tervalo::mapping::Frame> target) override;
    // Error: "getUndistortedFrame called with null distortedFrame".
    std::shared_ptr<tervalo::mapping::Frame>
    getUndistortedFrame(std::shared_ptr<const tervalo::mapping::Frame> distortedFrame) override;

    // Each frame copied (same camera, image, pose; own feature and marker
    // lists); flag, caches and motion shared.
    std::shared_ptr<FrameSetWrapper> clone() const;

    // The key frame's motion, in its own coordinates.
    const KeyFrameMotion &getMotion() const { return motion; }

private:
    FrameSetWrapper() = default;

    bool depthAlignedToPrimary = false;
    std::shared_ptr<AlignerCache> alignerCache;
    std::shared_ptr<UndistorterCache> undistorterCache;
    KeyFrameMotion motion;
};

} // namespace slam

#endif
