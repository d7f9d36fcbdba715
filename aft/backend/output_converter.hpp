#ifndef TERVALO_AFT_BACKEND_OUTPUT_CONVERTER_HPP
#define TERVALO_AFT_BACKEND_OUTPUT_CONVERTER_HPP

// aft::OutputConverter turns the AFT VIO map into the odometry's output:
// pose, status, velocity and biases of the newest key frame, angular
// velocity and acceleration of the newest VIO sample, the pose trail of the
// other key frames (newest first) and the point cloud of the map points the
// newest key frame sees. Orientations in the output are the conjugates of
// the key frames' (x, y, z, w) quaternions, written (w, x, y, z). A key
// frame's time is when the IMU says it was, and its images show the scene
// the learnt camera time shift earlier: tracking outputs report the poses at
// the images' moments, as the EKF's do, moved back along the key frames'
// velocities and body rates. The move is a separate step, so that the
// tracker's predictions keep the key frames' own poses.
//
// The VIO side owns one (std::unique_ptr) and calls it on the odometry
// thread. The pose-trail and point-cloud vectors come from two pools of at
// most 100 vectors each; a vector stays in use while any holder of an
// output keeps it.

#include <memory>

#include <Eigen/Core>

#include "aft/backend/key_frame_creator.hpp"
#include "odometry/visual_update/output.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
struct Map;
struct KeyFrame;
} // namespace slam

namespace aft {

class OutputConverter {
public:
    virtual ~OutputConverter() = default;
    virtual void reset(odometry::Output &out) = 0;
    // The poses at the key frames' times. failed: the frame's step failed
    // (status lost, nothing but the pose); before initialisation only the
    // pose and status 0 are written. Throws
    // "Allocator `...` reached max capacity: 100." when a pool is exhausted.
    virtual void fill(const slam::Map &map, const slam::KeyFrame &newest, const VioSample &sample, bool initialized,
                      bool failed, odometry::Output &out) = 0;
    // Moves a filled tracking output's pose and pose trail (into a fresh
    // trail vector) `imageLead` seconds back, the learnt time shift by which
    // the key frames' times follow their images; other outputs stay.
    virtual void moveToImages(const slam::Map &map, const slam::KeyFrame &newest, const VioSample &sample,
                              double imageLead, odometry::Output &out) = 0;
    // The key frame's own pose, at its time.
    virtual void keyFramePose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                              Eigen::Vector4d &orientation) const = 0;
};

// The creator (not owned) must outlive the converter; the parameters are not read.
std::unique_ptr<OutputConverter> createOutputConverter(const odometry::Parameters &parameters,
                                                       const KeyFrameCreator *keyFrameCreator);

} // namespace aft

#endif
