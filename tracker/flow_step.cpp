#include "tracker/flow_step.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include <Eigen/LU>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/epipolar_curve.hpp"
#include "tracker/flow_gain.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// An exposure or gain change between the frames pulls every match the
// brightness-constant flow finds (a large one drives matches out of the
// image). The gain is read at the flow's starting points, which it does not
// pull; the read at the pulled matches falls short of the true gain (on plain
// paint nearly all the way to 1) and serves only when the first is too
// spread to count. The flow runs again from the same starting points against
// the target scaled back to the source's brightness, and the gain is read
// again at the new matches while it still moves. The source and its
// derivatives stay, so the eigenvalue test does not move; frames without a
// change keep every result.
void compensateGain(const FlowRequest &request, const std::vector<Feature::Point> *guesses) {
    constexpr int MAX_PASSES = 3;
    constexpr double SETTLED = 0.002;
    const double threshold = request.settings.opticalFlowGainThreshold;
    const ImagePyramid &sourcePyramid = *request.sourceFrame.pyramid;
    const ImagePyramid &targetPyramid = *request.targetFrame.pyramid;
    // The read at the matches serves only when the one at the starts is too
    // spread to count.
    FlowGain gain = measureFlowGainAtStarts(sourcePyramid, targetPyramid, request.sourcePoints,
                                            guesses ? *guesses : request.sourcePoints);
    if (!gain.isSignificant(threshold)) {
        gain = measureFlowGain(sourcePyramid, targetPyramid, request.sourcePoints,
                               request.targetPoints, request.statuses);
        if (!gain.isSignificant(threshold)) return;
    }

    // The factory's pool must outlive the pyramids it lends.
    const std::unique_ptr<ImagePyramid::Factory> factory =
        ImagePyramid::Factory::create(request.settings);
    std::shared_ptr<ImagePyramid> scaledPyramid;
    cv::Mat scaled;
    double applied = 1.0;
    for (int pass = 0; pass < MAX_PASSES && std::abs(gain.gain - applied) > SETTLED; ++pass) {
        applied = gain.gain;
        targetPyramid.imageLevels().at(0).convertTo(scaled, CV_8UC1, 1.0 / applied);
        scaledPyramid.reset();
        scaledPyramid = factory->build(scaled);
        if (guesses) request.targetPoints = *guesses;
        request.opticalFlow.calc(sourcePyramid, *scaledPyramid, request.sourcePoints,
                                 request.targetPoints, request.statuses, guesses != nullptr, -1);
        const FlowGain again = measureFlowGain(sourcePyramid, targetPyramid,
                                               request.sourcePoints, request.targetPoints,
                                               request.statuses);
        if (!again.isMeasured()) break;
        gain = again;
    }
}

} // namespace

void recordFlowPredictions(const odometry::ParametersTracker &settings, FlowKind kind,
                           const Frame &sourceFrame, const Frame &targetFrame,
                           const std::vector<int> &trackIds,
                           const std::vector<Feature::Point> &targetPoints,
                           odometry::FrameVisualization &visualization) {
    using DebugMode = odometry::ParametersTracker::OpticalFlowDebugMode;
    const int mode = settings.opticalFlowDebugMode;
    const Frame *frame = nullptr;
    if (mode == static_cast<int>(DebugMode::PRIMARY) && kind == FLOW_KIND_TEMPORAL) {
        frame = &sourceFrame;
    } else if (mode == static_cast<int>(DebugMode::SECONDARY) && kind == FLOW_KIND_STEREO) {
        frame = &targetFrame;
    }
    if (!frame) return;
    auto &map = visualization.predictions.at(static_cast<std::size_t>(frame->getFrameIndex()));
    for (std::size_t i = 0; i < trackIds.size(); ++i) map[trackIds[i]] = targetPoints.at(i);
}

int runFlowStep(const FlowRequest &request) {
    const bool predict = request.settings.useFlowPrediction;
    if (predict) {
        if (!request.flowPredictor) throw std::bad_function_call();
        (*request.flowPredictor)(request.sourcePoints, request.trackIds, &request.sourceFrame,
                                 &request.targetFrame, request.temporal, request.option,
                                 request.targetPoints);
        if (request.visualization) {
            recordFlowPredictions(request.settings, request.kind, request.sourceFrame,
                                  request.targetFrame, request.trackIds, request.targetPoints,
                                  *request.visualization);
        }
    }
    TERVALO_CHECK(request.sourceFrame.pyramid);
    TERVALO_CHECK(request.targetFrame.pyramid);
    const bool compensate =
        request.kind == FLOW_KIND_TEMPORAL && request.settings.opticalFlowGainThreshold > 0.0;
    std::vector<Feature::Point> guesses;
    if (compensate && predict) guesses = request.targetPoints;
    const int result =
        request.opticalFlow.calc(*request.sourceFrame.pyramid, *request.targetFrame.pyramid,
                                 request.sourcePoints, request.targetPoints, request.statuses,
                                 predict, -1);
    if (compensate) compensateGain(request, predict ? &guesses : nullptr);
    return result;
}

void checkEpipolar(const std::vector<Feature::Point> &sourcePoints,
                   const std::vector<Feature::Point> &targetPoints, const Frame &sourceFrame,
                   const Frame &targetFrame, std::vector<int> &firstStatuses,
                   std::vector<int> &secondStatuses, std::vector<Feature::Point> &curve,
                   const odometry::Parameters &parameters, bool keepFirstView,
                   odometry::FrameVisualization *visualization) {
    const float threshold = parameters.tracker.maxEpipolarErrorPixels;
    if (threshold <= 0.0f) return;
    const int w = sourceFrame.getWidth();
    const int h = sourceFrame.getHeight();
    const float tolerance = static_cast<float>(
        static_cast<double>(static_cast<float>(std::min(w, h)) * threshold) / 720.0);
    TERVALO_CHECK(sourceFrame.camera && targetFrame.camera);
    const Eigen::Matrix4d transform =
        targetFrame.getExtrinsics() * sourceFrame.getExtrinsics().inverse();
    const float minDepth = static_cast<float>(parameters.odometry.minTriangulationDistance);
    const bool record =
        visualization &&
        parameters.tracker.epipolarDebugMode ==
            static_cast<int>(odometry::ParametersTracker::EpipolarDebugMode::FAILED);
    for (std::size_t i = 0; i < targetPoints.size(); ++i) {
        if (!Feature::isUsable(firstStatuses.at(i)) || !Feature::isUsable(secondStatuses.at(i))) {
            continue;
        }
        const Feature::Point &source = sourcePoints.at(i);
        epipolarCurve(source, *sourceFrame.camera, *targetFrame.camera, transform, minDepth,
                      curve);
        if (!curve.empty() && isNearEpipolarCurve(targetPoints[i], curve, tolerance)) continue;
        if (record) {
            EpipolarCurves &rejected = visualization->rejectedStereoMatches;
            rejected.sourcePixels.push_back(source);
            rejected.targetPixels.push_back(targetPoints[i]);
            rejected.curves.push_back(curve);
        }
        secondStatuses[i] = Feature::STATUS_EPIPOLAR_FAILED;
        if (!keepFirstView) firstStatuses[i] = Feature::STATUS_EPIPOLAR_FAILED;
    }
}

} // namespace tracker
