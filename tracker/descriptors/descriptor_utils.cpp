#include "tracker/descriptors/descriptor_utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_map.h>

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
            std::ptrdiff_t bestIndex = -1;
            const float best = properties->nearest(secondDescriptors[i], firstDescriptors.data(),
                                                   firstDescriptors.size(), words, bestIndex);
            // Only NaN distances: nothing to match.
            if (bestIndex < 0) continue;
            matches.emplace_back(secondKeyPoints[i], firstKeyPoints[static_cast<std::size_t>(bestIndex)], -1,
                                 best);
        }
    }

    void matchKeyFrameMapPoints(const MapDescriptorQueries &map, int keyFrameId,
                                const std::vector<std::int32_t> &candidates,
                                std::vector<cv::DMatch> &matches, float ratio) override {
        matches.clear();
        if (candidates.empty()) return;
        const std::size_t bytes = map.descriptorSize();
        const float threshold = properties->maxDistance(bytes, ratio);
        // The least distance above the threshold: below it means within.
        const float bound = std::nextafter(threshold, std::numeric_limits<float>::infinity());
        const std::size_t words = bytes / 8;

        // Every candidate descriptor in one block, with the candidate it
        // belongs to; a map point's own descriptors are left out of its
        // search by searching the two stretches around them.
        // The candidates' descriptors are copied into the block in list
        // order: every key-frame descriptor scans all of them, and a scan
        // through memory in order runs far faster than one through the map's
        // scattered records (the more so when it reads only their heads).
        const std::size_t headBytes = 8 * properties->blockHeadWords(words);
        candidateHeads.clear();
        candidateTails.clear();
        candidateOfDescriptor.clear();
        ownDescriptors.clear();
        for (const std::int32_t candidate : candidates) {
            const std::size_t begin = candidateOfDescriptor.size();
            for (const DescriptorObservationView &view : map.mapPointDescriptors(candidate)) {
                candidateHeads.insert(candidateHeads.end(), view.descriptor(), view.descriptor() + headBytes);
                candidateTails.insert(candidateTails.end(), view.descriptor() + headBytes,
                                      view.descriptor() + 8 * words);
                candidateOfDescriptor.push_back(candidate);
            }
            ownDescriptors.try_emplace(candidate, begin, candidateOfDescriptor.size());
        }
        const std::size_t count = candidateOfDescriptor.size();
        const DescriptorBlock block{candidateHeads.data(), candidateTails.data(), words, headBytes / 8};

        for (const int mapPoint : map.keyFrameMapPointIds(keyFrameId)) {
            if (!map.hasMapPointDescriptors(mapPoint)) continue;
            std::size_t skipBegin = count;
            std::size_t skipEnd = skipBegin;
            if (const auto own = ownDescriptors.find(mapPoint); own != ownDescriptors.end()) {
                skipBegin = own->second.first;
                skipEnd = own->second.second;
            }
            // Only distances within the threshold make a match, and a later
            // descriptor must beat the best so far: each search looks below
            // both. Strictly smaller only, so the first descriptor at the
            // least distance wins.
            float best = std::numeric_limits<float>::infinity();
            std::ptrdiff_t bestDescriptor = -1;
            for (const DescriptorObservationView &view : map.mapPointDescriptors(mapPoint)) {
                const std::uint8_t *descriptor = view.descriptor();
                std::ptrdiff_t index = -1;
                float distance =
                    properties->nearestBelowInBlock(descriptor, block, 0, skipBegin, std::min(best, bound), index);
                if (index >= 0 && distance < best) {
                    best = distance;
                    bestDescriptor = index;
                }
                distance = properties->nearestBelowInBlock(descriptor, block, skipEnd, count, std::min(best, bound),
                                                           index);
                if (index >= 0 && distance < best) {
                    best = distance;
                    bestDescriptor = index;
                }
            }
            if (bestDescriptor >= 0 && threshold >= best) {
                matches.emplace_back(mapPoint, candidateOfDescriptor[static_cast<std::size_t>(bestDescriptor)], -1,
                                     best);
            }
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
    std::vector<std::uint8_t> candidateHeads;
    std::vector<std::uint8_t> candidateTails;
    std::vector<std::int32_t> candidateOfDescriptor;
    // Candidate id to the stretch [first, second) of its descriptors.
    absl::flat_hash_map<std::int32_t, std::pair<std::size_t, std::size_t>> ownDescriptors;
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
