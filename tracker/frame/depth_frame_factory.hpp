#ifndef TERVALO_TRACKER_DEPTH_FRAME_FACTORY_HPP
#define TERVALO_TRACKER_DEPTH_FRAME_FACTORY_HPP

// tracker::DepthFrameFactory: stereo depth frames for rectified frame pairs.
// Owns the stereo disparity (made for the first pair's size) and the
// "depth frame" pool; the depth frames it attaches to frames return to the
// pool when released and must be released before the factory is destroyed.
// One thread at a time.

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class DepthFrameFactory {
public:
    virtual ~DepthFrameFactory();
    // Attaches a disparity depth frame to frames[0] when frames[0] and
    // frames[1] are a rectified colour pair (both with bitmaps, neither a
    // depth frame, frames[0] with a non-zero disparity-to-point matrix and no
    // depth frame yet); otherwise nothing changes. A pair of another size or
    // format than the first throws std::runtime_error.
    virtual void addStereoDepth(std::vector<Frame *> frames) = 0;

    // `parameters` must outlive the factory.
    static std::unique_ptr<DepthFrameFactory> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
