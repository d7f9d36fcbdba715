#ifndef TERVALO_TRACKER_UNDISTORTER_HPP
#define TERVALO_TRACKER_UNDISTORTER_HPP

// tracker::Undistorter: resamples one camera's images into the image of an
// ideal output camera (an undistorted pinhole or cylindrical camera, or a
// rectified camera of a stereo pair). The lookup table is built from the first
// frame's size and camera and kept for the undistorter's life; output bitmaps
// come from the undistorter's own bounded pool and return to it when their
// last holder releases them. One undistorter serves one camera and is used
// from one thread at a time.

#include <memory>

#include "tracker/camera/camera.hpp"

namespace odometry {
struct ParametersTracker;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Undistorter {
public:
    struct Result {
        std::shared_ptr<const Camera> camera;
        std::shared_ptr<util::Bitmap> bitmap;
    };

    virtual ~Undistorter();
    // The output camera (owned by the undistorter).
    virtual const Camera *getCamera() const = 0;
    // The image resampled into the output camera: 8-bit channels, as many as
    // the input has. Every frame must have the size and layout of the first
    // (std::runtime_error otherwise); a camera whose focal length differs from
    // the first frame's only warns, as the table is not rebuilt.
    virtual Result undistort(const util::Bitmap &bitmap,
                             const std::shared_ptr<const Camera> &camera) = 0;

    // Undistorter into a distortion-free camera built from the settings
    // (undistortWidth, undistortFocalScale, undistortCylindrical) for an input
    // of the given size and focal length; empty when undistortImages is off.
    // A mono undistorter (`stereo` false) while alreadyRectified is on is an
    // internal error.
    static std::unique_ptr<Undistorter> create(int width, int height, float focalLength,
                                               const odometry::ParametersTracker &settings,
                                               bool stereo);
    // Undistorter into a ready output camera (e.g. a rectified camera of a
    // stereo pair); empty when undistortImages is off or alreadyRectified is on.
    static std::unique_ptr<Undistorter> create(std::shared_ptr<const Camera> outputCamera,
                                               const odometry::ParametersTracker &settings);
    // Undistorter into a ready output camera whatever the settings say (the
    // key-frame stereo depth rectifies its own copies of the images).
    static std::unique_ptr<Undistorter> createInto(std::shared_ptr<const Camera> outputCamera);
};

} // namespace tracker

#endif
