#ifndef TERVALO_EXAMPLES_SYNTHETIC_TRACK_TRUTH_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_TRACK_TRUTH_HPP

// The true geometry behind the pixels of a rendered ROOM or HALL sequence:
// the scene point a pixel of a frame shows (cast from the camera's pose at
// the moment the image shows), and where a scene point truly appears in
// another frame. Tracks are audited with it: each track's first pixel gives
// its point, each later pixel is compared with that point's projection.
// Holds a copy of the cameras and poses; const methods, any thread.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "examples/synthetic/recording_generator.hpp"
#include "examples/synthetic/render.hpp"
#include "tracker/camera/camera.hpp"

namespace test {

class TrackTruth {
public:
    TrackTruth(const SyntheticSequence &sequence, TexturedScene scene);

    // The world point that `pixel` of `camera` shows in frame `frame`;
    // false when the pixel has no ray or the ray hits nothing.
    bool pointAt(int frame, int camera, const Eigen::Vector2d &pixel, Eigen::Vector3d &point) const;
    // Where `point` appears in `camera` in frame `frame`; false when it is
    // behind the camera or has no pixel.
    bool projection(int frame, int camera, const Eigen::Vector3d &point, Eigen::Vector2d &pixel) const;
    // Distance from the camera to `point` along its optical axis.
    double depth(int frame, int camera, const Eigen::Vector3d &point) const;
    // The rig's true rotation rate over the frame interval ending at `frame`
    // (rad/s; 0 at the first frame).
    double rotationRate(int frame) const;

    int frameCount() const { return static_cast<int>(imuToWorld.size()); }

private:
    Eigen::Matrix4d cameraToWorld(int frame, int camera) const;

    TexturedScene scene;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<Eigen::Matrix4d> imuToWorld;
    std::vector<double> times;
};

// Mean, spread and count of 2-D pixel errors (observed minus true).
struct PixelErrorStats {
    long count = 0;
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    Eigen::Vector2d squares = Eigen::Vector2d::Zero();

    void add(const Eigen::Vector2d &error);
    Eigen::Vector2d mean() const;
    // Standard deviation per axis.
    Eigen::Vector2d spread() const;
    // Root mean square of the error's length.
    double rms() const;
};

} // namespace test

#endif
