#ifndef TERVALO_API_INPUTS_HPP
#define TERVALO_API_INPUTS_HPP

// Public input records that callers hand to a live session: global poses,
// camera-ray matches, tracked features and multi-camera frame sets. Plain
// records; the caller owns them and every pointer inside them, which need
// only live until the input call returns.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tervalo/bitmap.hpp"
#include "tervalo/types.hpp"

namespace tervalo {

struct InputGlobalPose {
    double time = 0;
    WgsCoordinates coordinates;
    Matrix3d enuPositionCovariance{};
    // All four components exactly 0: no orientation given.
    Quaternion enuOrientation{0, 0, 0, 0};
    // 0 or below: none given.
    double enuOrientationVariance = 0;
    // 0 GNSS fix, 1 external pose, 2 ground truth.
    int type = 0;
};

struct CameraRayTo3DMatch {
    Vector3d ray;  // camera frame
    Vector3d point;
    double variance = -1;  // -1: not given
};

struct CameraRayToWgsMatch {
    Vector3d ray;  // camera frame
    WgsCoordinates coordinates;
    double variance = -1;  // -1: not given
};

struct MonocularFeature {
    std::int32_t id = 0;
    float x = 0, y = 0;  // pixels
};

struct StereoFeature {
    std::int32_t id = 0;
    float firstX = 0, firstY = 0;  // pixels in the first camera
    float secondX = 0, secondY = 0;  // pixels in the second camera
};

// One FREAK descriptor with its key point, as handed in through the extra
// data of a frame-set entry (extraDataType 7).
struct FreakDescriptorInput {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0, y = 0;  // pixels
    float attribute = 0;
    // Recordings keep only its lowest byte.
    std::int32_t marker = 0;
    // Recordings keep only its lowest byte.
    std::int32_t level = 0;
};

// The record that `extraData` points to when `extraDataType` is 7.
struct FreakDescriptorList {
    const FreakDescriptorInput *records = nullptr;
    std::size_t count = 0;
};

constexpr int EXTRA_DATA_FREAK_DESCRIPTORS = 7;

// One camera's frame in a frame set.
struct InputFrameSetEntry {
    const std::uint8_t *data = nullptr;  // null: no image
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row; 0 or below: packed rows
    ColorFormat colorFormat = ColorFormat::NONE;
    bool hasDepth = false;
    float depthScale = 1.0f;
    float exposureTimeSeconds = 0;  // 0 or below: unknown
    float gain = 0;  // 0 or below: unknown
    const MonocularFeature *features = nullptr;
    std::size_t featureCount = 0;
    const void *extraData = nullptr;
    int extraDataType = 0;
    std::size_t dataSize = 0;  // bytes of an encoded (ENCODED_H264) frame
};

// All camera frames of one instant; entry i is camera i.
struct InputFrameSet {
    const InputFrameSetEntry *frames = nullptr;
    std::size_t frameCount = 0;
    double time = 0;  // seconds
    int number = 0;
};

} // namespace tervalo

#endif
