#ifndef TERVALO_TRACKER_IMAGE_COMPARISON_HPP
#define TERVALO_TRACKER_IMAGE_COMPARISON_HPP

// Free functions over OpenCV images: whether a new optical-flow pyramid shows
// a different (and textured) image, whether two images are equal within a
// tolerance, matching brightness and contrast to a reference, and rotating by
// quarter turns. Pure functions of their arguments; any thread.

#include <vector>

namespace cv {
class Mat;
}

namespace tracker {

// Pyramids in OpenCV's optical-flow layout with derivatives (level image,
// derivative image, ...). False when both the coarsest and the full-size
// images are equal within `tolerance`; otherwise true, except that with
// `checkGradient` a `b` whose coarsest level has a mean |dx| + |dy| below
// `gradientThreshold` (a flat image) also gives false.
bool pyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b,
                    double tolerance, double gradientThreshold, bool checkGradient);

// Same size and type, and either the same pixels or (tolerance > 0) an L1
// difference below rows * cols * tolerance. With tolerance <= 0 every
// element must be equal.
bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance);

// Moves the mean and standard deviation of the 8-bit one-channel `image`
// towards those of `reference` (first channel) by `strength` (0 unchanged,
// 1 equal), in place.
void matchIntensity(const cv::Mat &reference, cv::Mat &image, double strength);

// `destination` := `source` (8-bit one channel) with its mean and standard
// deviation moved towards the targets by `strength`. A flat source keeps its
// contrast and only moves its mean. std::runtime_error for other image types.
void matchMeanAndDeviation(const cv::Mat &source, cv::Mat &destination, double targetMean,
                           double targetDeviation, double strength);

// Rotates clockwise by `quarterTurns` (negative: counter-clockwise; any
// multiple of 4 copies). Source and destination may be the same image.
void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns);

} // namespace tracker

#endif
