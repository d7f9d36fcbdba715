#ifndef TERVALO_TRACKER_TRIANGULATE_STEREO_PIXEL_HPP
#define TERVALO_TRACKER_TRIANGULATE_STEREO_PIXEL_HPP

// The 3-D point of a track's two pixels in a stereo pair of frames, in the
// first camera's coordinates, as the stereo checks of the RANSAC pipeline use
// it. A pure function; any thread may call.

#include <Eigen/Core>

#include "tracker/feature.hpp"

namespace tracker {

class Camera;

// The point seen at `pixelA` by camera a and at `pixelB` by camera b, in
// camera-a coordinates; `bToA` maps camera-b coordinates into camera-a
// coordinates. False when a pixel has no ray, the rays do not triangulate or
// the point has no positive depth.
bool triangulateStereoPixel(const Camera &cameraA, const Camera &cameraB,
                            const Eigen::Matrix4d &bToA, const Feature::Point &pixelA,
                            const Feature::Point &pixelB, Eigen::Vector3d &point);

} // namespace tracker

#endif
