/*
 * Hands out the descriptor stores of one frame set and records in kind_ which sort was last put to
 * use. Plain lookups leave the kind alone and throw for a camera without a store.
 */
#include "tracker/descriptors/frame_descriptors.hpp"

#include <stdexcept>

namespace slam {
namespace {

[[noreturn]] void throwMissingCamera() {
    throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
}

} // namespace

CameraDescriptors &FrameDescriptors::getOrCreateCamera(std::int32_t cameraIndex) {
    kind_ = KIND_CAMERAS;
    return cameras_[cameraIndex];
}

CameraDescriptors &FrameDescriptors::getCamera(std::int32_t cameraIndex) {
    const auto it = cameras_.find(cameraIndex);
    if (it == cameras_.end()) throwMissingCamera();
    return it->second;
}

const CameraDescriptors &FrameDescriptors::getCamera(std::int32_t cameraIndex) const {
    const auto it = cameras_.find(cameraIndex);
    if (it == cameras_.end()) throwMissingCamera();
    return it->second;
}

FrameDescriptors::SecondStore &FrameDescriptors::useSecondStore() {
    // Only the kind changes: per-camera stores filled earlier stay and can still be looked up.
    kind_ = KIND_SECOND_STORE;
    return secondStore_;
}

} // namespace slam
