#include "tracker/descriptors/descriptor_utils.hpp"

#include <limits>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/descriptors/map_descriptor_queries.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptor_properties.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Kind = odometry::ParametersSlam::SlamDescriptorType;

class DescriptorUtilsImpl : public DescriptorUtils {
public:
    explicit DescriptorUtilsImpl(const DescriptorProperties &properties)
        : properties(&properties) {}

    void matchDescriptors(const CameraDescriptors &first, const CameraDescriptors &second,
                          std::vector<cv::DMatch> &matches) override {
        matches.clear();
        collect(first, firstDescriptors, firstKeyPoints);
        collect(second, secondDescriptors, secondKeyPoints);
        if (firstDescriptors.empty() || secondDescriptors.empty()) return;
        const std::size_t words = properties->descriptorBytes() / 8;
        for (std::size_t i = 0; i < secondDescriptors.size(); ++i) {
            float best = std::numeric_limits<float>::infinity();
            int bestIndex = -1;
            for (std::size_t j = 0; j < firstDescriptors.size(); ++j) {
                const float d =
                    properties->distance(secondDescriptors[i], firstDescriptors[j], words);
                if (d < best) {
                    best = d;
                    bestIndex = static_cast<int>(j);
                }
            }
            // Only NaN distances: nothing to match.
            if (bestIndex < 0) continue;
            matches.emplace_back(secondKeyPoints[i], firstKeyPoints[bestIndex], -1, best);
        }
    }

    void matchKeyFrameMapPoints(const MapDescriptorQueries &map, int keyFrameId,
                                const std::vector<std::int32_t> &candidates,
                                std::vector<cv::DMatch> &matches, float ratio) override {
        matches.clear();
        if (candidates.empty()) return;
        const std::size_t bytes = map.descriptorSize();
        const float threshold = properties->maxDistance(bytes, ratio);
        const std::size_t words = bytes / 8;

        candidateDescriptors.clear();
        candidateOffsets.clear();
        for (const std::int32_t candidate : candidates) {
            candidateOffsets.push_back(static_cast<std::int32_t>(candidateDescriptors.size()));
            for (const DescriptorObservationView &view : map.mapPointDescriptors(candidate)) {
                candidateDescriptors.push_back(view.descriptor());
            }
        }
        candidateOffsets.push_back(static_cast<std::int32_t>(candidateDescriptors.size()));

        for (const int mapPoint : map.keyFrameMapPointIds(keyFrameId)) {
            if (!map.hasMapPointDescriptors(mapPoint)) continue;
            float best = std::numeric_limits<float>::infinity();
            bool found = false;
            std::int32_t bestCandidate = 0;
            for (const DescriptorObservationView &view : map.mapPointDescriptors(mapPoint)) {
                const std::uint8_t *descriptor = view.descriptor();
                for (std::size_t c = 0; c < candidates.size(); ++c) {
                    if (candidates[c] == mapPoint) continue;
                    for (std::int32_t d = candidateOffsets[c]; d < candidateOffsets[c + 1]; ++d) {
                        const float distance =
                            properties->distance(descriptor, candidateDescriptors[d], words);
                        if (distance < best) {
                            best = distance;
                            bestCandidate = candidates[c];
                            found = true;
                        }
                    }
                }
            }
            if (found && threshold >= best) matches.emplace_back(mapPoint, bestCandidate, -1, best);
        }
    }

    cv::Mat &visualize(cv::Mat &output, const cv::Mat &image, const CameraDescriptors &,
                       int) override {
        image.copyTo(output);
        return output;
    }

private:
    // Every descriptor of the store in keypoint order, with its keypoint.
    void collect(const CameraDescriptors &store, std::vector<const std::uint8_t *> &descriptors,
                 std::vector<int> &keyPoints) const {
        descriptors.clear();
        keyPoints.clear();
        if (store.descriptorCount() > 0 &&
            store.descriptorLength() != properties->descriptorBytes()) {
            util::throwError("Cannot match %zu-byte descriptors as %zu-byte descriptors.",
                             store.descriptorLength(), properties->descriptorBytes());
        }
        for (std::size_t k = 0; k < store.size(); ++k) {
            for (const CameraDescriptors::Observation &observation : store.getObservations(k)) {
                descriptors.push_back(observation.descriptor);
                keyPoints.push_back(static_cast<int>(k));
            }
        }
    }

    const DescriptorProperties *properties;
    std::vector<const std::uint8_t *> firstDescriptors;
    std::vector<const std::uint8_t *> secondDescriptors;
    std::vector<int> firstKeyPoints;
    std::vector<int> secondKeyPoints;
    std::vector<const std::uint8_t *> candidateDescriptors;
    std::vector<std::int32_t> candidateOffsets;
};

} // namespace

std::unique_ptr<DescriptorUtils> DescriptorUtils::create(const DescriptorProperties &properties,
                                                         const odometry::ParametersSlam &settings) {
    if (settings.descriptorUtilsVariant ==
        int(odometry::ParametersSlam::DescriptorUtilsVariant::ALTERNATE)) {
        const int kind = settings.slamDescriptorType;
        TERVALO_CHECK(!(kind == int(Kind::ORB) || kind == int(Kind::OPENCV_ORB)));
        TERVALO_CHECK(!(kind >= int(Kind::OPENCV_SIFT) && kind <= int(Kind::FLOAT128_D)));
        TERVALO_CHECK(false);
    }
    return createBruteForce(properties);
}

std::unique_ptr<DescriptorUtils>
DescriptorUtils::createBruteForce(const DescriptorProperties &properties) {
    return std::make_unique<DescriptorUtilsImpl>(properties);
}

} // namespace slam
