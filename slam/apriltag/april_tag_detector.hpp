#ifndef TERVALO_SLAM_APRILTAG_APRIL_TAG_DETECTOR_HPP
#define TERVALO_SLAM_APRILTAG_APRIL_TAG_DETECTOR_HPP

// slam::AprilTagDetector: the AprilTag library's detector for one tag family
// (one of "tag36h11", "tag25h9", "tag16h5", "tagCircle21h7",
// "tagCircle49h12", "tagStandard41h12", "tagStandard52h13",
// "tagCustom48h12"), configured with one thread (no worker pool), edge
// refinement on and the library's default decimation, blur and sharpening.
// It owns the library's detector, family and last detection list; the
// detections stay valid until the next detect(). Created by the AprilTag
// component and used on its thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace slam {

class AprilTagDetector {
public:
    struct Detection {
        int id = 0;
        // Pixels, in the library's corner order.
        std::array<Eigen::Vector2d, 4> corners;
        Eigen::Vector2d center = Eigen::Vector2d::Zero();
    };

    // Throws "Unrecognized tag family name: %s." for another name, and the
    // out-of-memory message when the family's decoder cannot be allocated.
    static std::unique_ptr<AprilTagDetector> create(const std::string &family);
    virtual ~AprilTagDetector() = default;

    // Detects in an 8-bit grey image (row stride = width). Throws "April tag:
    // Unable to create the %d threads requested." when the library leaves
    // errno at EAGAIN.
    virtual const std::vector<Detection> &detect(int width, int height, const std::uint8_t *pixels) = 0;
    // The library's pose of detection `index` of the last detect(): maps tag
    // coordinates into camera coordinates.
    virtual Eigen::Matrix4d estimatePose(std::size_t index, double tagSize, double fx, double fy, double cx,
                                         double cy) = 0;
    // The detector's thread count (1).
    virtual int threadCount() const = 0;
};

// Corner i (0 to 3) of a tag of edge `size` in the tag frame; another index
// throws "AprilTag: invalid corner id: %d".
Eigen::Vector3d aprilTagCorner(int index, float size);

} // namespace slam

#endif
