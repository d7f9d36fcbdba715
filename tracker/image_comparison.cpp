/*
 * Compares, adjusts and rotates images held as OpenCV matrices, keeping no state between calls.
 * pyramidsDiffer runs imagesEqual on two levels of two pyramids, the coarsest first, and reads
 * derivatives only once a difference is found. matchIntensity measures a reference and hands its
 * mean and deviation to matchMeanAndDeviation, which builds its result in a separate matrix. That
 * matrix, and the temporary one in rotateImage, let source and destination be the same image.
 */
#include "tracker/image_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace tracker {

bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    if (a.data == b.data) return true;
    // OpenCV refuses to compare matrices of different types.
    if (a.type() != b.type()) return false;
    if (tolerance <= 0.0) {
        // The comparison gives 255 where a channel differs and 0 elsewhere, so the sum is zero
        // only for identical pixels.
        const cv::Scalar differing = cv::sum(a != b);
        return differing == cv::Scalar::all(0.0);
    }
    // The limit grows with the area: at 640 by 480 and a tolerance of 0.5 the summed difference
    // must stay below 153600.
    return cv::norm(a, b, cv::NORM_L1) < static_cast<double>(a.rows) * a.cols * tolerance;
}

bool pyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b,
                    double tolerance, double gradientThreshold, bool checkGradient) {
    TERVALO_CHECK(a.size() >= 2 && b.size() >= 2);
    // Level images and derivatives alternate, so with 8 entries the coarsest level is at index 6
    // and its derivatives at index 7.
    const std::size_t coarsest = b.size() - 2;
    if (imagesEqual(a[a.size() - 2], b[coarsest], tolerance) &&
        imagesEqual(a[0], b[0], tolerance)) {
        return false;
    }
    if (!checkGradient) return true;

    const cv::Mat &derivatives = b.back();
    TERVALO_CHECK(derivatives.type() == CV_16SC2);
    double sum = 0.0;
    for (int y = 0; y < derivatives.rows; ++y) {
        const std::int16_t *row = derivatives.ptr<std::int16_t>(y);
        for (int x = 0; x < derivatives.cols; ++x) {
            sum +=
                std::abs(static_cast<int>(row[2 * x])) + std::abs(static_cast<int>(row[2 * x + 1]));
        }
    }
    const double mean = sum / (static_cast<double>(derivatives.rows) * derivatives.cols);
    return !(gradientThreshold > mean);
}

void matchMeanAndDeviation(const cv::Mat &source, cv::Mat &destination, double targetMean,
                           double targetDeviation, double strength) {
    if (source.type() != CV_8UC1) {
        util::throwError("Intensity matching needs 8-bit one-channel images, got type %d",
                         source.type());
    }
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(source, mean, deviation);
    const double s = deviation[0];
    const double n = static_cast<double>(source.rows) * source.cols;
    const double total = cv::sum(source)[0];
    // A flat image has no contrast to scale: only its mean moves.
    const double scale = s > 0.0 ? ((targetDeviation - s) * strength + s) / s : 1.0;
    // g is the mean that scaling alone would give. With mean 100, deviation 20, targets 120 and 40
    // and strength 1, scale is 2, g is 200 and offset is -80, so a pixel of 110 becomes 140.
    const double g = total * scale / n;
    const double offset = ((targetMean - g) * strength + g) - g;

    // Sized like the source, so the loop never runs past either image.
    cv::Mat result(source.rows, source.cols, CV_8UC1);
    for (int y = 0; y < source.rows; ++y) {
        const std::uint8_t *in = source.ptr<std::uint8_t>(y);
        std::uint8_t *out = result.ptr<std::uint8_t>(y);
        for (int x = 0; x < source.cols; ++x) {
            const double value = std::round(in[x] * scale + offset);
            // Clamping comes before the cast because converting an out-of-range double to an 8-bit
            // integer is undefined.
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
    // The % operator keeps the sign of its left operand, so -1 needs the added 4 to become 3, one
    // counter-clockwise turn.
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
