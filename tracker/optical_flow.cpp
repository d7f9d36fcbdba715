/*
 * Tracks points from one image pyramid to another, with the AVX2 kernel first and OpenCV's
 * function where the kernel is unavailable or declines the request. Both paths fill the caller's
 * target list and a member list of raw found flags, and both end in finish, which turns flags and
 * positions into tracker statuses. With the adaptive threshold on, finish also feeds the tracked
 * fraction back, so one call influences the next and the order of calls matters.
 */
#include "tracker/optical_flow.hpp"

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "config/parameters.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/flow_kernels_avx2.hpp"
#include "tracker/frame/image_pyramid.hpp"

namespace tracker {
namespace {

// The point lists are handed over as raw memory, as pairs of floats or as CV_32FC2 elements, so a
// Feature::Point must have no extra bytes.
static_assert(sizeof(Feature::Point) == sizeof(cv::Point2f));

class OpenCvOpticalFlow : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::ParametersTracker &settings) : settings(settings) {
        if (settings.adaptiveMinEigenvalue) {
            flowThreshold = DynamicThreshold::createForFlow(settings);
        }
    }

    int calc(const ImagePyramid &sourcePyramid, const ImagePyramid &targetPyramid,
             const std::vector<Feature::Point> &source, std::vector<Feature::Point> &target,
             std::vector<int> &statuses, bool useInitialGuess, int iterationOverride) override {
        const int iterations =
            iterationOverride > 0 ? iterationOverride : settings.opticalFlowIterations;
        // Read before the flow runs, so an adaptive value reflects the updates of earlier calls,
        // not of this one.
        const double minEigenvalue = flowThreshold
                                         ? static_cast<double>(flowThreshold->value())
                                         : settings.opticalFlowMinEigenvalue;
        // at() throws for a pyramid without levels, here still before any output has been touched.
        const cv::Mat &targetImage = targetPyramid.imageLevels().at(0);
        const float width = static_cast<float>(targetImage.cols);
        const float height = static_cast<float>(targetImage.rows);

        const std::size_t n = source.size();
        statuses.assign(n, Feature::STATUS_LOST);
        pointStatuses.assign(n, 0);
        // Leaving here also keeps &source[0] valid below and spares finish a division by zero.
        if (n == 0) {
            target.clear();
            return 0;
        }
        // OpenCV reads and writes the point lists through headers: with the
        // size and type already right it keeps our buffers.
        if (!useInitialGuess) target.resize(n);
        // The cast is needed because a cv::Mat header takes a non-const pointer; the flow only
        // reads the source points.
        const cv::Mat sourceMat(static_cast<int>(n), 1, CV_32FC2,
                                const_cast<Feature::Point *>(source.data()));
        // The length comes from target itself: without a guess that is n, while a guess list of
        // another length skips the kernel and reaches OpenCV with its true size.
        cv::Mat targetMat(static_cast<int>(target.size()), 1, CV_32FC2, target.data());
        const int window = settings.opticalFlowWindow;
        // The AVX2 kernel gives OpenCV's result in about half the
        // instructions; what it does not cover stays OpenCV's.
        if (avx2 && target.size() == n) {
            Avx2FlowRequest request;
            // The kernel reads the source's derivatives around its points
            // only, and none of the target's.
            request.source = &sourcePyramid.flowSourceLevels(&source[0].x, n);
            request.target = &targetPyramid.imageLevels();
            request.sourcePoints = &source[0].x;
            request.targetPoints = &target[0].x;
            request.statuses = pointStatuses.data();
            request.count = static_cast<int>(n);
            request.window = window;
            request.maxLevel = settings.opticalFlowLevels;
            request.iterations = iterations;
            request.epsilon = settings.opticalFlowEpsilon;
            request.useInitialGuess = useInitialGuess;
            request.minEigenvalue = static_cast<float>(minEigenvalue);
            if (avx2PyramidalFlow(request)) return finish(target, statuses, width, height);
        }
        cv::calcOpticalFlowPyrLK(
            sourcePyramid.levels(), targetPyramid.levels(), sourceMat, targetMat, pointStatuses,
            // No error output: OpenCV would compare every window once more for it.
            cv::noArray(), cv::Size(window, window), settings.opticalFlowLevels,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations,
                             settings.opticalFlowEpsilon),
            useInitialGuess ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, minEigenvalue);
        // Should OpenCV ever replace the header's buffer, take its result.
        if (targetMat.data != reinterpret_cast<uchar *>(target.data())) {
            target.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const cv::Point2f p = targetMat.at<cv::Point2f>(static_cast<int>(i));
                target[i] = {p.x, p.y};
            }
        }

        return finish(target, statuses, width, height);
    }

private:
    // Expects one target point and one raw flag per status; width and height are those of the
    // target's level 0.
    int finish(const std::vector<Feature::Point> &target, std::vector<int> &statuses,
               float width, float height) {
        const std::size_t n = statuses.size();
        int tracked = 0;
        for (std::size_t i = 0; i < n; ++i) {
            statuses[i] = pointStatuses[i] ? Feature::STATUS_TRACKED : Feature::STATUS_LOST;
            const Feature::Point &p = target[i];
            // The position outranks the found flag: a lost point that lies outside becomes
            // STATUS_OUTSIDE_IMAGE too. The negated test also sends NaN there. With a width of
            // 640, x = 639.5 is inside and x = 640 is outside.
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height)) {
                statuses[i] = Feature::STATUS_OUTSIDE_IMAGE;
            }
            if (statuses[i] == Feature::STATUS_TRACKED) ++tracked;
        }
        // Points outside the image count as not tracked: of 50 points, 30 found inside, 15 lost
        // and 5 outside give 0.6.
        if (flowThreshold) {
            flowThreshold->update(static_cast<float>(tracked) / static_cast<float>(n));
        }
        return static_cast<int>(n);
    }

    const odometry::ParametersTracker &settings;
    // Null when the adaptive threshold is off; calc then uses the fixed setting.
    std::unique_ptr<DynamicThreshold> flowThreshold;
    // Raw flags of the current call, non-zero for found; a member so that its memory is reused.
    std::vector<std::uint8_t> pointStatuses;
    const bool avx2 = avx2FlowAvailable();
};

} // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::create(const odometry::ParametersTracker &settings) {
    return std::make_unique<OpenCvOpticalFlow>(settings);
}

} // namespace tracker
