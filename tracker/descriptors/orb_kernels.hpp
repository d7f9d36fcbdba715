#ifndef TERVALO_TRACKER_ORB_KERNELS_HPP
#define TERVALO_TRACKER_ORB_KERNELS_HPP

// The building blocks of the own ORB detector: the binary-test sampling
// pattern, the circular patch, the split of a feature budget over pyramid
// levels, the keypoint orientation and the 256-bit descriptor of one keypoint.
// Pure functions over caller data; any thread.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace slam {

constexpr int ORB_DESCRIPTOR_BYTES = 32;
constexpr int ORB_PATCH_RADIUS = 15;
// Keypoints whose rounded position is closer to a level's border are dropped,
// so that the rotated pattern and the orientation patch stay inside the level.
constexpr int ORB_BORDER = 19;

// The standard 31x31 ORB sampling pattern: 256 binary tests, each two points
// (x1, y1, x2, y2) relative to the keypoint, in pixels.
const std::array<std::array<std::int8_t, 4>, 256> &orbSamplingPattern();

// Half-width of each row v = 0..15 of the circular patch of radius 15 (the
// 17th element is scratch of the construction and not used).
std::array<int, 17> orbPatchHalfWidths();

// Feature budget per level for levels of (columns, rows): levels 1 and up get
// their share of the pixels (single precision, truncated); level 0 gets the rest.
std::vector<int> orbLevelBudgets(const std::vector<std::pair<int, int>> &levelSizes, int budget);

// Orientation in degrees [0, 360) of the intensity centroid of the circular
// patch around pixel (x, y), which must lie at least 15 pixels inside `level`.
float orbIntensityAngle(const cv::Mat &level, int x, int y, const std::array<int, 17> &halfWidths);

// The 32 descriptor bytes of a keypoint at pixel (x, y) of a blurred 8-bit
// level, the pattern rotated by `angleDegrees`; bit k of byte j is 1 when
// the first point of test 8j + k is darker than its second. (x, y) must lie
// at least 19 pixels inside the level.
void orbDescribe(const cv::Mat &blurred, int x, int y, float angleDegrees, std::uint8_t *out);

} // namespace slam

#endif
