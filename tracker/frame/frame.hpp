#ifndef TERVALO_TRACKER_FRAME_HPP
#define TERVALO_TRACKER_FRAME_HPP

// tracker::Frame: one camera image of a frame set with its per-frame data.
// Frames are owned by their tracker::FrameSet and recycled with it; the image,
// pyramid and depth data are shared through std::shared_ptr. The public data
// members are read and written directly by the producers and the tracker. A
// frame is filled on the input thread and only read once its frame set is
// shared (the odometry thread may still attach a pyramid or depth frame;
// the pyramid is a cache that buildPyramid fills even on a const frame).
//
// The camera-record accessors (getFrameIndex ... getSourceIndex) read the
// record that tracker::FrameSetConfig::configure links the frame to; they
// are usable from configure until the next clear, initFromInput or copyFrom.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tervalo/bitmap.hpp"
#include "tervalo/types.hpp"
#include "tracker/frame/freak_descriptor_feature.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/frame/orb_descriptor_feature.hpp"

namespace tervalo {
struct InputFrameSetEntry;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DepthFrame;

class Frame {
public:
    // Roll time in seconds and whether rows are read left to right.
    using RollingShutter = std::pair<double, bool>;

    // Set by the producer (rectifier, image paths); null after every (re)initialisation.
    std::shared_ptr<const Camera> camera;
    // Null when the frame has no image.
    std::shared_ptr<util::Bitmap> bitmap;
    // The channel order of `bitmap` as the producer gave it (BGR and BGRA
    // keep blue first); NONE when not stated, read as RGB.
    tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE;
    std::shared_ptr<DepthFrame> depthFrame;
    // Disparity-to-point matrix of the first frame of a rectified stereo pair; zero otherwise.
    Eigen::Matrix4d disparityToPoint = Eigen::Matrix4d::Zero();
    // Multi-channel original of an undistorted frame whose bitmap is grey.
    // Never touched by clear, initFromInput or copyFrom.
    std::shared_ptr<util::Bitmap> colorBitmap;
    // Built at most once per initialisation (see buildPyramid).
    mutable std::shared_ptr<ImagePyramid> pyramid;
    // Features tracked by the caller.
    std::vector<tervalo::MonocularFeature> monoFeatures;
    std::vector<OrbDescriptorFeature> orbFeatures;
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;

    virtual void setGivenWidth(int width) = 0;
    virtual void setGivenHeight(int height) = 0;
    // IMU-to-camera; all zero means "take the calibration's".
    virtual void setExtrinsics(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual void setRollingShutter(const RollingShutter &rollingShutter) = 0;
    // The frame was derived (undistorted) from frame `sourceIndex` of the same set.
    virtual void setUndistorted(bool undistorted) = 0;
    virtual void setSourceIndex(int sourceIndex) = 0;
    virtual void setDepth(bool depth) = 0;
    virtual void setDepthScale(double depthScale) = 0;
    virtual void setTags(const std::vector<std::uint64_t> &tags) = 0;
    virtual void setValid(bool valid) = 0;
    virtual void setExposureTime(float seconds) = 0;
    virtual void setGain(float gain) = 0;

    // Back to the empty state; colorBitmap, exposure time and gain are kept.
    virtual void clear() = 0;
    // Refers to the entry's pixels without copying them.
    virtual void initFromInput(const tervalo::InputFrameSetEntry &entry) = 0;
    // Shares other's bitmap and copies its data; leaves camera and record unset.
    virtual void copyFrom(const Frame &other) = 0;

    virtual int getFrameIndex() const = 0;
    // Configured size of the frame's camera.
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // Size stated by the producer, -1 when not stated.
    virtual int getGivenWidth() const = 0;
    virtual int getGivenHeight() const = 0;
    virtual Eigen::Matrix4d getExtrinsics() const = 0;
    virtual RollingShutter getRollingShutter() const = 0;
    virtual bool isUndistorted() const = 0;
    virtual int getSourceIndex() const = 0;
    virtual bool isDepth() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::optional<float> getExposureTime() const = 0;
    virtual std::optional<float> getGain() const = 0;
    virtual bool isValid() const = 0;

    // Builds the pyramid of the bitmap unless the frame already has one, so
    // every flow call on this frame shares one pyramid.
    void buildPyramid(ImagePyramid::Factory &factory) const;

    virtual ~Frame();

protected:
    Frame() = default;
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
};

} // namespace tracker

#endif
