#ifndef TERVALO_TRACKER_DESCRIPTOR_UTILS_HPP
#define TERVALO_TRACKER_DESCRIPTOR_UTILS_HPP

// slam::DescriptorUtils: brute-force descriptor matching under the distance of
// a slam::DescriptorProperties, between two camera stores and between the map
// points of a key frame and candidate map points. Keeps scratch lists between
// calls, so one object serves one thread at a time. The properties must
// outlive it.

#include <cstdint>
#include <memory>
#include <vector>

namespace cv {
class Mat;
class DMatch;
} // namespace cv

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class CameraDescriptors;
class DescriptorProperties;
struct MapDescriptorQueries;

class DescriptorUtils {
public:
    virtual ~DescriptorUtils() = default;

    // For every descriptor of `second`, in store order, the nearest descriptor
    // of `first` (the first of equal distances): a match with query index =
    // its keypoint in `second`, train index = the keypoint in `first`, image
    // index -1. A descriptor whose distances are all NaN gets no match. No
    // matches when either store is empty; a store whose descriptor length
    // differs from the properties' throws.
    virtual void matchDescriptors(const CameraDescriptors &first, const CameraDescriptors &second,
                                  std::vector<cv::DMatch> &matches) = 0;

    // For every map point of the key frame that has descriptors, the nearest
    // other candidate over all descriptor pairs: a match (query = the map
    // point, train = the candidate) when its distance is at most the kind's
    // maxDistance of `ratio`. Map-point ids are the indices.
    virtual void matchKeyFrameMapPoints(const MapDescriptorQueries &map, int keyFrameId,
                                        const std::vector<std::int32_t> &candidates,
                                        std::vector<cv::DMatch> &matches, float ratio) = 0;

    // The image, unchanged, into the output.
    virtual cv::Mat &visualize(cv::Mat &output, const cv::Mat &image,
                               const CameraDescriptors &store, int id) = 0;

    // Brute-force matching over the properties; the alternative matcher
    // (descriptorUtilsVariant ALTERNATE) is not in this build (internal
    // consistency error).
    static std::unique_ptr<DescriptorUtils> create(const DescriptorProperties &properties,
                                                   const odometry::ParametersSlam &settings);
    // Brute-force matching, whatever the settings.
    static std::unique_ptr<DescriptorUtils>
    createBruteForce(const DescriptorProperties &properties);
};

} // namespace slam

#endif
