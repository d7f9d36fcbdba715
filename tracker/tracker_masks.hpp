#ifndef TERVALO_TRACKER_TRACKER_MASKS_HPP
#define TERVALO_TRACKER_TRACKER_MASKS_HPP

// tracker::TrackerMasks: rectangles of camera images in which no track may
// live. The settings (trackerMasks text, else trackerMaskRectangles) are
// parsed when the masks are created, so a typo fails on the caller's thread
// before any tracking; the pixel rectangles are computed on the first
// application and kept until reset. Owned by a tracker and used by one
// thread at a time.

#include <cstddef>
#include <vector>

#include "tracker/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

// All bounds inclusive, in pixels; camera is a position in the tracked-frame list.
struct MaskRect {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    std::size_t camera = 0;
};

class TrackerMasks {
public:
    // Throws std::invalid_argument for a piece of the mask text that is not a
    // number (an empty piece between commas included) and std::out_of_range
    // for one out of range. The parameters must outlive the masks.
    explicit TrackerMasks(const odometry::Parameters &parameters);

    // The rectangles for the tracked frames, fractions scaled by each frame's
    // size. A null frame that a block applies to gets none (with a warning).
    void compute(const std::vector<const Frame *> &frames, std::vector<MaskRect> &out) const;

    // Computes the rectangles on the first call after creation or reset, then
    // marks every view inside a rectangle of its camera with status 9: the
    // whole track, or only the second view when keepMonoTracks is on.
    void apply(const std::vector<const Frame *> &frames, std::vector<Feature> &tracks);

    bool isReady() const { return ready; }
    const std::vector<MaskRect> &rectangles() const { return rects; }
    // The next apply computes the rectangles again.
    void reset();

private:
    const odometry::Parameters &parameters;
    // Numbers of each block; with perCamera off the single block is for every camera.
    std::vector<std::vector<double>> blocks;
    bool perCamera = false;
    bool ready = false;
    std::vector<MaskRect> rects;
};

} // namespace tracker

#endif
