#ifndef TERVALO_TRACKER_DESCRIPTORS_HPP
#define TERVALO_TRACKER_DESCRIPTORS_HPP

// slam::Descriptors: the descriptor back end chosen by slamDescriptorType
// (the own ORB, OpenCV ORB or OpenCV SIFT). It makes detectors, each bound to
// one image size, that fill a slam::CameraDescriptors store from a grey image,
// and owns the kind's properties and matching utilities. A back end lives as
// long as its owner (SLAM or the replay's ORB filter); it and its detectors
// keep references to the settings, which must outlive them. Each detector and
// each utilities object is used by one thread at a time.

#include <memory>

namespace cv {
class Mat;
}

namespace odometry {
struct Parameters;
struct ParametersSlam;
} // namespace odometry

namespace slam {

class CameraDescriptors;
class DescriptorProperties;
class DescriptorUtils;

class Descriptors {
public:
    class Detector {
    public:
        // Clears the store and fills it with the keypoints of the 8-bit
        // one-channel image and their descriptors. The optional 8-bit mask,
        // of the image's size, forbids keypoints where it is 0.
        virtual void detectAndCompute(const cv::Mat &image, CameraDescriptors &store,
                                      const cv::Mat *mask) = 0;
        // A debug image into the output (the own ORB: its pyramid levels);
        // the OpenCV detectors have none (internal consistency error).
        virtual cv::Mat &visualize(cv::Mat &output) = 0;
        virtual ~Detector() = default;
    };

    virtual ~Descriptors() = default;

    // A detector for width x height images that keeps about `budget`
    // keypoints. OpenCV detectors drop keypoints whose response is below a
    // positive `minResponse`; the own ORB ignores it.
    virtual std::unique_ptr<Detector> createDetector(int width, int height, int budget,
                                                     float minResponse,
                                                     const odometry::Parameters &parameters) = 0;
    virtual DescriptorUtils &utils() = 0;
    virtual const DescriptorProperties &properties() const = 0;

    // By slamDescriptorType: ORB (own), OPENCV_ORB, OPENCV_SIFT. The float
    // kinds are not in this build (internal consistency error; ONNX fails
    // with "ONNX descriptors are not supported in this build.").
    static std::unique_ptr<Descriptors> create(const odometry::Parameters &parameters);
};

// The OpenCV back end of OPENCV_ORB and OPENCV_SIFT.
std::unique_ptr<Descriptors> createOpenCvDescriptors(const odometry::ParametersSlam &settings);

// The own ORB detector for width x height images.
std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height, int budget,
                                                         const odometry::Parameters &parameters);

} // namespace slam

#endif
