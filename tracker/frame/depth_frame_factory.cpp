/*
 * Turns a stereo pair into a depth frame attached to its first frame. addStereoDepth filters out
 * unsuitable input and then takes one of two paths: a pair whose first frame has a non-zero
 * disparity-to-point matrix goes straight to matching, while another pair is resampled first. Both
 * paths store a disparity bitmap in a pooled depth frame and hand it the shared stereoDisparity as
 * sampler. That object is made on demand with the size and matrix of the pair at hand and then
 * reused for later pairs.
 */
#include "tracker/frame/depth_frame_factory.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/stereo_disparity.hpp"
#include "tracker/frame/stereo_rectifier.hpp"
#include "tracker/frame/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// The rectified pair that unrectified frames are resampled into.
struct OwnRectification {
    std::unique_ptr<Undistorter> first;
    std::unique_ptr<Undistorter> second;
    Eigen::Matrix4d disparityToPoint = Eigen::Matrix4d::Zero();
};

class DepthFrameFactoryImpl final : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : parameters(parameters),
          pool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

    void addStereoDepth(std::vector<Frame *> frames) override {
        if (frames.size() < 2 || !frames[0] || !frames[1]) return;
        Frame &first = *frames[0];
        const Frame &second = *frames[1];
        // A frame that already got its depth is left alone, so a repeated call costs nothing.
        if (first.depthFrame || !first.bitmap || !second.bitmap) return;
        if (first.isDepth() || second.isDepth()) return;
        // Exact comparison works as a mark because Frame's clear, initFromInput and copyFrom write
        // the zeros with setZero; a single non-zero element selects the rectified path.
        if ((first.disparityToPoint.array() == 0.0).all()) {
            addRectifiedDepth(first, second);
        } else {
            addDepthOfRectifiedPair(first, second);
        }
    }

private:
    void addDepthOfRectifiedPair(Frame &first, const Frame &second) {
        const int width = first.bitmap->getWidth();
        const int height = first.bitmap->getHeight();
        // Made for the first pair; a later pair of another size is refused by compute.
        if (!stereoDisparity) {
            stereoDisparity = StereoDisparity::create(width, height, first.disparityToPoint);
        }
        std::shared_ptr<util::Bitmap> disparity =
            stereoDisparity->compute(*first.bitmap, *second.bitmap);
        std::shared_ptr<DepthFrame> depthFrame = pool.acquire();
        // Aligned, because the disparity lies on the first image's own pixel grid; the first
        // camera therefore serves as both colour and depth camera.
        depthFrame->reset(width, height, 1.0, true, first.camera, first.camera,
                          first.getExtrinsics(), second.getExtrinsics());
        // The depth frame gets a bare pointer; ownership of the sampler stays with this factory.
        depthFrame->setDepthBitmap(std::move(disparity), stereoDisparity.get());
        // Attached only when complete, so a failure leaves the frame as it was.
        first.depthFrame = std::move(depthFrame);
    }

    // The pair resampled into the factory's rectified cameras. The rectified
    // first camera shares the first frame's centre and axes (its
    // rectification rotation is part of the camera model), so the depth
    // frame is "unaligned" only in its pixel grid.
    void addRectifiedDepth(Frame &first, const Frame &second) {
        if (!first.camera || !second.camera) return;
        // The rectification is made on the first call that gets here; once it exists the
        // right-hand test is skipped.
        if (!rectification && !makeRectification(first, second)) return;
        const Undistorter::Result left = rectification->first->undistort(*first.bitmap, first.camera);
        const Undistorter::Result right =
            rectification->second->undistort(*second.bitmap, second.camera);
        std::shared_ptr<util::Bitmap> disparity = stereoDisparity->compute(*left.bitmap, *right.bitmap);
        std::shared_ptr<DepthFrame> depthFrame = pool.acquire();
        // The size is that of the resampled image, not of first.bitmap, because the disparity was
        // computed on that grid.
        depthFrame->reset(left.bitmap->getWidth(), left.bitmap->getHeight(), 1.0, false, first.camera,
                          left.camera, first.getExtrinsics());
        depthFrame->setDepthBitmap(std::move(disparity), stereoDisparity.get());
        first.depthFrame = std::move(depthFrame);
    }

    // Returns true once both rectification and stereoDisparity are ready. A std::runtime_error
    // sets rectificationFailed, which is not reset, so later calls return at once without a second
    // warning; other exceptions pass through.
    bool makeRectification(const Frame &first, const Frame &second) {
        if (rectificationFailed) return false;
        try {
            const std::unique_ptr<StereoRectifier> rectifier = StereoRectifier::create(
                first.bitmap->getWidth(), first.bitmap->getHeight(), first.camera->getParameters(),
                second.camera->getParameters(), {first.getExtrinsics(), second.getExtrinsics()},
                parameters);
            auto made = std::make_unique<OwnRectification>();
            const StereoRectifier::CameraPair cameras = rectifier->rectifiedCameras();
            made->first = Undistorter::createInto(cameras.first);
            made->second = Undistorter::createInto(cameras.second);
            made->disparityToPoint = rectifier->disparityToPointMatrix();
            int width = 0, height = 0;
            cameras.first->getDimensions(width, height);
            stereoDisparity = StereoDisparity::create(width, height, made->disparityToPoint);
            // Stored last: if StereoDisparity::create throws, rectification stays null, so
            // addRectifiedDepth can rely on stereoDisparity whenever rectification is set.
            rectification = std::move(made);
            return true;
        } catch (const std::runtime_error &e) {
            rectificationFailed = true;
            const std::string reason = e.what();
            // Cut from the start of the message when present: "Tervalo error: no baseline" is
            // logged as "no baseline". rfind with position 0 tests the beginning of the string and
            // nothing further in.
            const std::string prefix = "Tervalo error: ";
            util::warn("no stereo depth: %s",
                       (reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason).c_str());
            return false;
        }
    }

    const odometry::Parameters &parameters;
    std::unique_ptr<OwnRectification> rectification;
    bool rectificationFailed = false;
    std::unique_ptr<StereoDisparity> stereoDisparity;
    // Declared last, so it is destroyed before stereoDisparity, to which its depth frames may
    // still point.
    util::Allocator<DepthFrame> pool;
};

} // namespace

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory>
DepthFrameFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
