#ifndef TERVALO_SLAM_SLAM_HPP
#define TERVALO_SLAM_SLAM_HPP

// slam::Slam, the odometry's entry into the classic SLAM, and the result
// record that a SLAM step hands back to the odometry. So far only the parts of
// the result that the odometry's filter updates read are declared; the
// driver's operations come with the SLAM driver itself. A result is a plain
// value, written by the SLAM thread and read afterwards by the odometry
// thread that received it.

#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace slam {

class Slam {
public:
    // A map point as the odometry sees it.
    struct MapPointOutput {
        int id = -1;
        // The odometry track the point came from; -1 for none.
        int trackId = -1;
        // Map (world) coordinates.
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // (key-frame index, observation index) into the result's keyFrames
        // and their observations.
        std::vector<std::pair<std::size_t, std::size_t>> keyFrameObservations;
    };

    // One observation of a map point by a key frame.
    struct KeyFrameObservation {
        // Index into the result's mapPoints.
        std::size_t mapPointIndex = 0;
        // Normalized image coordinates.
        float x = 0.0f;
        float y = 0.0f;
    };

    struct KeyFramePose {
        double time = 0.0;
        int frameNumber = -1;
        // Map-to-camera transform of the key frame's camera.
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        std::vector<KeyFrameObservation> observations;
    };

    struct Result {
        // Nothing of an invalid result is applied.
        bool valid = false;
        std::vector<MapPointOutput> mapPoints;
        std::vector<KeyFramePose> keyFrames;
        // SLAM asks the odometry to take over the difference of its first two
        // key-frame poses.
        bool allowsPoseDifference = false;
    };

    virtual ~Slam() = default;
};

} // namespace slam

#endif
