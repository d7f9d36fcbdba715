/*
 * Estimates how much brighter one image pyramid is than another by sampling paired points
 * bilinearly and taking the median of the target/source ratios. Both public functions hand their
 * points to the same template and differ in the second point list and in which pairs they admit. A
 * result starts with gain 1 and infinite error and keeps both when levels, pixel type or pair
 * count do not suffice, so the significance test then fails.
 */
#include "tracker/flow_gain.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "tracker/frame/image_pyramid.hpp"

namespace tracker {
namespace {

constexpr int GAIN_LEVEL = 2;
constexpr double DARKEST = 16.0;
constexpr int FEWEST = 20;
constexpr double SIGNIFICANCE = 3.0;
// The median's standard error over the median absolute deviation: the
// deviation's normal scale (1.4826) times the median's efficiency loss
// (sqrt(pi / 2)).
constexpr double MEDIAN_ERROR_PER_DEVIATION = 1.4826 * 1.2533;

// Bilinear intensity at a level's pixel coordinates; negative outside the
// level's interpolation area (and for NaN).
double intensityAt(const cv::Mat &image, float x, float y) {
    // The strict upper bounds leave room for the right and lower neighbours: with 160 columns x
    // stays below 159, so x0 is at most 158 and a[1] reads column 159.
    if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(image.cols - 1) &&
          y < static_cast<float>(image.rows - 1))) {
        return -1.0;
    }
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const double fx = x - static_cast<float>(x0);
    const double fy = y - static_cast<float>(y0);
    const std::uint8_t *a = image.ptr<std::uint8_t>(y0) + x0;
    const std::uint8_t *b = image.ptr<std::uint8_t>(y0 + 1) + x0;
    return (1.0 - fy) * ((1.0 - fx) * a[0] + fx * a[1]) + fy * ((1.0 - fx) * b[0] + fx * b[1]);
}

// Reorders `values` and needs at least one. An even count yields the upper middle: of 20 values,
// the 11th smallest.
double median(std::vector<double> &values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

} // namespace

bool FlowGain::isMeasured() const { return points >= FEWEST; }

bool FlowGain::isSignificant(double threshold) const {
    const double change = std::abs(gain - 1.0);
    return isMeasured() && change > threshold && change > SIGNIFICANCE * standardError;
}

namespace {

// The median ratio and its standard error over the pairs `use` admits.
template <typename Use>
FlowGain measureAt(const ImagePyramid &source, const ImagePyramid &target,
                   const std::vector<Feature::Point> &sourcePoints,
                   const std::vector<Feature::Point> &targetPoints, std::size_t n, Use use) {
    FlowGain result;
    // Level images sit at the even places, each followed by its derivatives.
    const std::vector<cv::Mat> &from = source.imageLevels();
    const std::vector<cv::Mat> &to = target.imageLevels();
    // Rounding up counts a last image without derivatives: 5 or 6 entries both give 3 levels.
    const int levels = static_cast<int>(std::min(from.size(), to.size()) + 1) / 2;
    if (levels == 0) return result;
    const int level = std::min(GAIN_LEVEL, levels - 1);
    const cv::Mat &fromImage = from[static_cast<std::size_t>(2 * level)];
    const cv::Mat &toImage = to[static_cast<std::size_t>(2 * level)];
    if (fromImage.type() != CV_8UC1 || toImage.type() != CV_8UC1) return result;
    const float scale = 1.0f / static_cast<float>(1 << level);

    std::vector<double> ratios;
    // Clamping only lowers n, so `use` is never asked for an index past the caller's count.
    n = std::min({n, sourcePoints.size(), targetPoints.size()});
    ratios.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!use(i)) continue;
        const Feature::Point &p = sourcePoints[i];
        const Feature::Point &q = targetPoints[i];
        const double a = intensityAt(fromImage, p.x * scale, p.y * scale);
        const double b = intensityAt(toImage, q.x * scale, q.y * scale);
        // The source test also drops the -1 of an outside point and keeps the divisor at 16 or
        // more. A dark target stays, since it is a valid ratio.
        if (a < DARKEST || b < 0.0) continue;
        ratios.push_back(b / a);
    }
    result.points = static_cast<int>(ratios.size());
    if (result.points < FEWEST) return result;
    result.gain = median(ratios);
    // Overwrites the ratios with their distances from the gain, so the gain must be taken first.
    for (double &ratio : ratios) ratio = std::abs(ratio - result.gain);
    const double deviation = median(ratios);
    // A deviation of 0.05 over 100 pairs gives about 1.858 * 0.05 / 10 = 0.0093.
    result.standardError =
        MEDIAN_ERROR_PER_DEVIATION * deviation / std::sqrt(static_cast<double>(result.points));
    return result;
}

} // namespace

FlowGain measureFlowGain(const ImagePyramid &source, const ImagePyramid &target,
                         const std::vector<Feature::Point> &sourcePoints,
                         const std::vector<Feature::Point> &targetPoints,
                         const std::vector<int> &statuses) {
    return measureAt(source, target, sourcePoints, targetPoints, statuses.size(),
                     [&](std::size_t i) { return statuses[i] == Feature::STATUS_TRACKED; });
}

FlowGain measureFlowGainAtStarts(const ImagePyramid &source, const ImagePyramid &target,
                                 const std::vector<Feature::Point> &sourcePoints,
                                 const std::vector<Feature::Point> &startPoints) {
    return measureAt(source, target, sourcePoints, startPoints, sourcePoints.size(),
                     [](std::size_t) { return true; });
}

} // namespace tracker
