#ifndef TERVALO_TRACKER_DEPTH_FRAME_FACTORY_HPP
#define TERVALO_TRACKER_DEPTH_FRAME_FACTORY_HPP

// tracker::DepthFrameFactory: stereo depth frames for frame pairs. A pair that
// is already rectified (its first frame carries a disparity-to-point matrix)
// is matched as it is; any other stereo pair is first resampled into a
// rectified pair of the factory's own (rectification made for the first
// pair's cameras and kept). Owns the rectification, the stereo disparity and
// the "depth frame" pool; the depth frames it attaches to frames return to
// the pool when released and must be released before the factory is
// destroyed. One thread at a time.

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
    // frames[1] are a colour pair (both with bitmaps and cameras, neither a
    // depth frame, frames[0] without a depth frame yet); otherwise nothing
    // changes. The depth frame answers at frames[0]'s pixels and its points
    // are in frames[0]'s camera coordinates. A pair of another size or format
    // than the first throws std::runtime_error; a pair that cannot be
    // rectified (no baseline, stereo off) gets no depth, with one warning.
    virtual void addStereoDepth(std::vector<Frame *> frames) = 0;

    // `parameters` must outlive the factory.
    static std::unique_ptr<DepthFrameFactory> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
