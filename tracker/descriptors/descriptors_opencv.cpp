// The OpenCV back end: OpenCV's ORB (OPENCV_ORB) or SIFT (OPENCV_SIFT)
// detects and describes; the results are copied into the store in OpenCV's
// order.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "config/parameters.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptor_properties.hpp"
#include "tracker/descriptors/descriptor_utils.hpp"
#include "tracker/descriptors/descriptors.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Kind = odometry::ParametersSlam::SlamDescriptorType;

// Wraps one cv::Feature2D and copies its output into the store, one descriptor per keypoint. The
// keypoint and descriptor buffers are members that every call overwrites.
class OpenCVDetector : public Descriptors::Detector {
public:
    OpenCVDetector(int budget, float minResponse, const odometry::Parameters &parameters)
        : minResponse(minResponse) {
        // The kind is read from the parameters given here, not from the back end. Both must name
        // the same kind, otherwise the stored descriptor length does not fit the back end's
        // properties and matching throws.
        const odometry::ParametersSlam &slam = parameters.slam;
        const int kind = slam.slamDescriptorType;
        if (kind == int(Kind::OPENCV_ORB)) {
            // After the level count come edge threshold 31, first level 0, two points per test,
            // ranking by Harris score, patch size 31 and FAST threshold 20.
            feature = cv::ORB::create(budget, slam.orbScaleFactor,
                                      static_cast<int>(slam.orbPyramidLevels), 31, 0, 2,
                                      cv::ORB::HARRIS_SCORE, 31, 20);
            withPairs = true;
        } else if (kind == int(Kind::OPENCV_SIFT)) {
            // The arguments after the budget are layers per octave, contrast threshold, edge
            // threshold and the sigma of the first octave.
            feature = cv::SIFT::create(budget, 4, 0.0066667, 10.0, 1.6);
            withPairs = false;
        } else {
            util::throwInternalError(__LINE__);
        }
    }

    void detectAndCompute(const cv::Mat &image, CameraDescriptors &store,
                          const cv::Mat *mask) override {
        store.clear();
        // The final false makes OpenCV detect afresh instead of describing the keypoints left in
        // the vector by the previous call.
        feature->detectAndCompute(image, mask ? *mask : noMask, keyPoints, descriptors, false);
        // Bytes in one row: 128 float columns of SIFT give 512, 32 byte columns of ORB give 32.
        const std::size_t rowBytes =
            static_cast<std::size_t>(descriptors.cols) * (descriptors.depth() == CV_32F ? 4u : 1u);
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const cv::KeyPoint &k = keyPoints[i];
            // A threshold of zero or less keeps everything; a response equal to a positive
            // threshold is kept too.
            if (minResponse > 0.0f && minResponse > k.response) continue;
            CameraDescriptors::KeyPoint keyPoint;
            keyPoint.x = k.pt.x;
            keyPoint.y = k.pt.y;
            keyPoint.response = {true, k.response};
            keyPoint.size = {true, k.size};
            keyPoint.angle = {true, k.angle};
            store.addKeyPoint(keyPoint);
            // Row i belongs to keypoint i whether or not earlier ones were skipped.
            const std::uint8_t *row = descriptors.ptr<std::uint8_t>(static_cast<int>(i));
            if (withPairs) {
                store.addDescriptor(row, rowBytes, k.octave,
                                    CameraDescriptors::angleToPairValue(k.angle));
            } else {
                // SIFT descriptors get zero for both values; the angle is still kept on the
                // keypoint.
                store.addDescriptor(row, rowBytes, 0, 0);
            }
        }
    }

    cv::Mat &visualize(cv::Mat &) override { util::throwInternalError(__LINE__); }

private:
    cv::Ptr<cv::Feature2D> feature;
    float minResponse;
    bool withPairs = false;
    cv::Mat descriptors;
    // An empty matrix means no mask to OpenCV.
    const cv::Mat noMask;
    std::vector<cv::KeyPoint> keyPoints;
};

class DescriptorsOpenCV : public Descriptors {
public:
    explicit DescriptorsOpenCV(const odometry::ParametersSlam &settings)
        : kindProperties(DescriptorProperties::create(settings)),
          kindUtils(DescriptorUtils::create(*kindProperties, settings)) {}

    // Width and height are ignored: the OpenCV detectors take the size from each image.
    std::unique_ptr<Detector> createDetector(int, int, int budget, float minResponse,
                                             const odometry::Parameters &parameters) override {
        return std::make_unique<OpenCVDetector>(budget, minResponse, parameters);
    }
    DescriptorUtils &utils() override { return *kindUtils; }
    const DescriptorProperties &properties() const override { return *kindProperties; }

private:
    // Declared before kindUtils, which is built from these properties and must be destroyed first.
    std::unique_ptr<DescriptorProperties> kindProperties;
    std::unique_ptr<DescriptorUtils> kindUtils;
};

} // namespace

std::unique_ptr<Descriptors> createOpenCvDescriptors(const odometry::ParametersSlam &settings) {
    return std::make_unique<DescriptorsOpenCV>(settings);
}

} // namespace slam
