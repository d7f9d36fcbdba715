#ifndef TERVALO_TRACKER_IMAGE_INTENSITY_HPP
#define TERVALO_TRACKER_IMAGE_INTENSITY_HPP

// Intensity and orientation helpers over OpenCV images for the input
// filters: matching the brightness and contrast of an image to a reference,
// and rotating an image by quarter turns. Pure functions of their arguments;
// any thread.

namespace cv {
class Mat;
}

namespace tracker {

// Moves the mean and standard deviation of the 8-bit one-channel `image`
// towards those of `reference` (first channel) by `strength` (0 unchanged,
// 1 equal), in place.
void matchIntensity(const cv::Mat &reference, cv::Mat &image, double strength);

// `destination` := `source` (8-bit one channel) with its contrast scaled
// towards `targetDeviation` and its mean then moved towards `targetMean`, both
// by `strength`; rounded and clamped to 0..255. A flat source keeps its
// contrast and only moves its mean. `destination` takes the source's size.
// std::runtime_error for other image types.
void matchMeanAndDeviation(const cv::Mat &source, cv::Mat &destination, double targetMean,
                           double targetDeviation, double strength);

// Rotates clockwise by `quarterTurns` (negative: counter-clockwise; any
// multiple of 4 copies). Source and destination may be the same image.
void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns);

} // namespace tracker

#endif
