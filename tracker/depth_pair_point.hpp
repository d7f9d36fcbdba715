#ifndef TERVALO_TRACKER_DEPTH_PAIR_POINT_HPP
#define TERVALO_TRACKER_DEPTH_PAIR_POINT_HPP

// The 3-D points of the features of a depth pair: an intensity frame whose
// partner is a depth image (aligned with it or from a separate depth
// camera) carrying its tracker::DepthFrame. A depth pair has no stereo
// baseline to triangulate with (an aligned one has none at all): the depth
// image gives each feature's point. Pure functions over frames that are
// only read; any thread that may read them.

#include <Eigen/Core>

namespace tracker {

class Frame;

// Whether `second` is the depth frame of a depth pair.
bool isDepthPairFrame(const Frame *second);

// The depth (z in the first camera's coordinates) that the depth frame of
// `second` gives at `pixel` of the pair's first frame `first`; false
// without depth there.
bool depthPairDepth(const Frame &first, const Frame &second, const Eigen::Vector2d &pixel,
                    double &depth);

} // namespace tracker

#endif
