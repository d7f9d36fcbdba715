#ifndef TERVALO_API_FRAME_HPP
#define TERVALO_API_FRAME_HPP

// tervalo::Frame: one camera's image of an output with that camera's pose,
// as the extended output callback of a replay delivers it. Shared read-only
// (std::shared_ptr<const Frame>); the receiver may keep it after the call.

#include <memory>

#include "tervalo/bitmap.hpp"
#include "tervalo/camera_pose.hpp"

namespace tervalo {

struct Frame {
    int index = 0;  // the camera index
    CameraPose cameraPose;
    std::shared_ptr<Bitmap> image;  // empty when no image is available
};

} // namespace tervalo

#endif
