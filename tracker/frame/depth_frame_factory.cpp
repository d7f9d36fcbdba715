#include "tracker/frame/depth_frame_factory.hpp"

#include <utility>

#include <Eigen/Core>

#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/stereo_disparity.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

class DepthFrameFactoryImpl final : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : parameters(parameters),
          pool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

    void addStereoDepth(std::vector<Frame *> frames) override {
        if (frames.size() < 2 || !frames[0] || !frames[1]) return;
        Frame &first = *frames[0];
        const Frame &second = *frames[1];
        if (first.depthFrame || !first.bitmap || !second.bitmap) return;
        if (first.isDepth() || second.isDepth()) return;
        if ((first.disparityToPoint.array() == 0.0).all()) return;

        const int width = first.bitmap->getWidth();
        const int height = first.bitmap->getHeight();
        // Made for the first pair; a later pair of another size is refused by compute.
        if (!stereoDisparity) {
            stereoDisparity = StereoDisparity::create(width, height, first.disparityToPoint);
        }
        std::shared_ptr<util::Bitmap> disparity =
            stereoDisparity->compute(*first.bitmap, *second.bitmap);

        std::shared_ptr<DepthFrame> depthFrame = pool.acquire();
        depthFrame->reset(width, height, 1.0, true, first.camera, first.camera,
                          first.getExtrinsics(), second.getExtrinsics());
        depthFrame->setDepthBitmap(std::move(disparity), stereoDisparity.get());
        // Attached only when complete, so a failure leaves the frame as it was.
        first.depthFrame = std::move(depthFrame);
    }

private:
    const odometry::Parameters &parameters;
    std::unique_ptr<StereoDisparity> stereoDisparity;
    util::Allocator<DepthFrame> pool;
};

} // namespace

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory>
DepthFrameFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
