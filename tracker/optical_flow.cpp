#include "tracker/optical_flow.hpp"

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/lucas_kanade.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

class LucasKanadeFlow : public OpticalFlow {
public:
    explicit LucasKanadeFlow(const odometry::ParametersTracker &settings)
        : settings(settings), kernel(fastestFlowKernel()) {
        if (settings.adaptiveMinEigenvalue) {
            flowThreshold = DynamicThreshold::createForFlow(settings);
        }
    }

    int calc(const ImagePyramid &sourcePyramid, const ImagePyramid &targetPyramid,
             const std::vector<Feature::Point> &source, std::vector<Feature::Point> &target,
             std::vector<int> &statuses, bool useInitialGuess, int iterationOverride) override {
        LucasKanadeSettings flow;
        flow.window = settings.opticalFlowWindow;
        flow.iterations = iterationOverride > 0 ? iterationOverride : settings.opticalFlowIterations;
        flow.epsilon = settings.opticalFlowEpsilon;
        flow.minEigenvalue = flowThreshold ? static_cast<double>(flowThreshold->value())
                                           : settings.opticalFlowMinEigenvalue;
        const std::vector<cv::Mat> &sourceLevels = sourcePyramid.levels();
        const std::vector<cv::Mat> &targetLevels = targetPyramid.levels();
        const cv::Mat &targetImage = targetLevels.at(0);
        const float width = static_cast<float>(targetImage.cols);
        const float height = static_cast<float>(targetImage.rows);

        const std::size_t n = source.size();
        statuses.assign(n, Feature::STATUS_LOST);
        found.assign(n, 0);
        if (n == 0) {
            target.clear();
            return 0;
        }
        if (!useInitialGuess) target.resize(n);
        TERVALO_CHECK(target.size() == n);
        const std::size_t levels =
            std::min({sourceLevels.size(), targetLevels.size(),
                      static_cast<std::size_t>(std::max(0, settings.opticalFlowLevels)) + 1});
        lucasKanade(sourceLevels.data(), targetLevels.data(), static_cast<int>(levels),
                    source.data(), target.data(), found.data(), n, useInitialGuess, flow, kernel,
                    scratch);

        int tracked = 0;
        for (std::size_t i = 0; i < n; ++i) {
            statuses[i] = found[i] ? Feature::STATUS_TRACKED : Feature::STATUS_LOST;
            const Feature::Point &p = target[i];
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height)) {
                statuses[i] = Feature::STATUS_OUTSIDE_IMAGE;
            }
            if (statuses[i] == Feature::STATUS_TRACKED) ++tracked;
        }
        if (flowThreshold) {
            flowThreshold->update(static_cast<float>(tracked) / static_cast<float>(n));
        }
        return static_cast<int>(n);
    }

private:
    const odometry::ParametersTracker &settings;
    const FlowKernel kernel;
    std::unique_ptr<DynamicThreshold> flowThreshold;
    std::vector<std::uint8_t> found;
    LucasKanadeScratch scratch;
};

} // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::create(const odometry::ParametersTracker &settings) {
    return std::make_unique<LucasKanadeFlow>(settings);
}

} // namespace tracker
