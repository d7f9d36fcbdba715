// The input filter that computes ORB keypoints and descriptors of every
// camera image of a replayed line into its frame entries, for the descriptor
// tracker.

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_line.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptors.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"
#include "util/bitmap.hpp"

namespace odometry {

namespace {

class FilterOrbDetector : public InputFilter {
public:
    FilterOrbDetector(std::shared_ptr<InputFilter> source, const Parameters &parameters)
        : source(std::move(source)), parameters(parameters),
          descriptors(slam::Descriptors::create(parameters)) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!line.frames || !line.bitmaps) return true;
        std::vector<InputFrame> &frames = *line.frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Entries without an image (unread or thinned frames) get none.
            const auto found = line.bitmaps->find(static_cast<int>(i));
            if (found == line.bitmaps->end() || !found->second || found->second->isEmpty())
                continue;
            if (!makeGrey(found->second->asMat(), frames[i].colorFormat)) continue;
            slam::CameraDescriptors &store = frameDescriptors.getOrCreateCamera(0);
            detectorFor(grey.cols, grey.rows).detectAndCompute(grey, store, nullptr);
            copyDescriptors(store, frames[i].orbDescriptors);
        }
        return true;
    }

private:
    // False for images without an 8-bit grey form (depth maps). The
    // entry's format tells the channel order (video frames are RGB).
    bool makeGrey(const cv::Mat &image, tervalo::ColorFormat format) {
        if (image.type() != CV_8UC1 && image.type() != CV_8UC3 && image.type() != CV_8UC4) {
            return false;
        }
        util::convertToGray(image, grey, format);
        return true;
    }

    // A detector is bound to one image size: cameras of different
    // resolution get one each.
    slam::Descriptors::Detector &detectorFor(int width, int height) {
        std::unique_ptr<slam::Descriptors::Detector> &detector = detectors[{width, height}];
        if (!detector) {
            detector = descriptors->createDetector(
                width, height, static_cast<int>(parameters.slam.slamMaxFeatures), 0.0f,
                parameters);
        }
        return *detector;
    }

    // One record per descriptor, in store order.
    static void copyDescriptors(const slam::CameraDescriptors &store,
                                std::vector<tracker::OrbDescriptorFeature> &features) {
        features.clear();
        for (std::size_t k = 0; k < store.size(); ++k) {
            const slam::CameraDescriptors::KeyPoint &keyPoint = store.getKeyPoint(k);
            for (const slam::CameraDescriptors::Observation &observation :
                 store.getObservations(k)) {
                tracker::OrbDescriptorFeature feature;
                feature.x = keyPoint.x;
                feature.y = keyPoint.y;
                std::memcpy(feature.descriptor.data(), observation.descriptor,
                            std::min(observation.length, feature.descriptor.size()));
                feature.octave = observation.first;
                feature.angle = slam::CameraDescriptors::pairValueToAngle(observation.second);
                features.push_back(feature);
            }
        }
    }

    std::shared_ptr<InputFilter> source;
    const Parameters &parameters;
    std::unique_ptr<slam::Descriptors> descriptors;
    std::map<std::pair<int, int>, std::unique_ptr<slam::Descriptors::Detector>> detectors;
    cv::Mat grey;
    slam::FrameDescriptors frameDescriptors;
};

} // namespace

std::unique_ptr<InputFilter> createFilterOrbDetector(std::shared_ptr<InputFilter> source,
                                                     const Parameters &parameters) {
    return std::make_unique<FilterOrbDetector>(std::move(source), parameters);
}

} // namespace odometry
