/*
 * Brightness matching measures an image's mean and deviation, derives one linear map (scale and
 * offset) from them and applies it to each pixel. Rotation reduces the turns to 0..3 and leaves
 * the work to OpenCV. Both build in-place results in a separate image first.
 */
#include "tracker/frame/image_intensity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace tracker {

void matchMeanAndDeviation(const cv::Mat &source, cv::Mat &destination, double targetMean,
                           double targetDeviation, double strength) {
    if (source.type() != CV_8UC1) {
        util::throwError("Intensity matching needs 8-bit one-channel images, got type %d",
                         source.type());
    }
    // Returning here also keeps n, a divisor below, from being 0.
    if (source.empty()) {
        destination.release();
        return;
    }
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(source, mean, deviation);
    const double s = deviation[0];
    const double n = static_cast<double>(source.rows) * source.cols;
    const double total = cv::sum(source)[0];
    // A flat image has no contrast to scale: only its mean moves.
    const double scale = s > 0.0 ? ((targetDeviation - s) * strength + s) / s : 1.0;
    // The mean after scaling, from which the offset then moves towards the target. With mean 100,
    // deviation 20, targets 120 and 40 and strength 0.5, scale is 1.5, g is 150 and offset is -15,
    // so a pixel of 100 becomes 135.
    const double g = total * scale / n;
    const double offset = ((targetMean - g) * strength + g) - g;

    // Sized like the source, so the loop never runs past either image.
    cv::Mat result(source.rows, source.cols, CV_8UC1);
    for (int y = 0; y < source.rows; ++y) {
        const std::uint8_t *in = source.ptr<std::uint8_t>(y);
        std::uint8_t *out = result.ptr<std::uint8_t>(y);
        for (int x = 0; x < source.cols; ++x) {
            // Clamping has to come before the cast, as converting an out-of-range double to
            // uint8_t is undefined.
            const double value = std::round(in[x] * scale + offset);
            out[x] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
        }
    }
    // In place when the destination already has the source's shape.
    result.copyTo(destination);
}

void matchIntensity(const cv::Mat &reference, cv::Mat &image, double strength) {
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(reference, mean, deviation);
    matchMeanAndDeviation(image, image, mean[0], deviation[0], strength);
}

void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns) {
    // The remainder keeps the sign of quarterTurns in C++, hence the added 4: -1 gives 3, a
    // counter-clockwise quarter turn, and -4 gives 0.
    const int k = ((quarterTurns % 4) + 4) % 4;
    if (k == 0) {
        if (source.data != destination.data) source.copyTo(destination);
        return;
    }
    const int code = k == 1 ? cv::ROTATE_90_CLOCKWISE
                   : k == 2 ? cv::ROTATE_180
                            : cv::ROTATE_90_COUNTERCLOCKWISE;
    if (source.data == destination.data) {
        // OpenCV transposes in place only square images.
        cv::Mat rotated;
        cv::rotate(source, rotated, code);
        rotated.copyTo(destination);
        return;
    }
    cv::rotate(source, destination, code);
}

} // namespace tracker
