/*
 * Wraps ordinary CPU images so that feature detection and tracking run in a caller-supplied front
 * end. The factory first lets the regular image factory build an image, then puts a FrontendBase
 * around it that answers pixel and camera queries from the inner image. Detection and tracking
 * convert points to the front end's type, call it, and convert the results back. The images share
 * the front end and its scratch lists through one state object in the factory, so a call on one
 * image overwrites the lists left by another.
 */
#include "tracker/frontend_image_factory.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tervalo/frontend.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {

Image::FrontendFactory::~FrontendFactory() = default;

namespace {

// What all images of one factory share: the front end and its scratch lists.
struct FrontendState {
    const odometry::Parameters &parameters;
    std::unique_ptr<tervalo::Frontend> frontend;
    // One "tracked" bit per point, filled by the front end.
    std::vector<bool> trackedBits;
    // Reused between calls to avoid new allocations. Their contents mean nothing once a detection
    // or tracking call has returned.
    std::vector<tervalo::PixelCoordinates> sourcePoints;
    std::vector<tervalo::PixelCoordinates> outputPoints;
};

// Replaces the contents of `out` and keeps the order, so index i refers to the same point in both
// lists.
void toPixels(const std::vector<Feature::Point> &points,
              std::vector<tervalo::PixelCoordinates> &out) {
    out.clear();
    for (const Feature::Point &p : points) out.push_back({p.x, p.y});
}

// The pixels a front end reads: packed rows of width bytes.
const std::uint8_t *packedPixels(const util::Bitmap &bitmap) {
    // The front end receives a pointer, a width and a height, but no stride or channel count.
    // Padding at the row ends or a second channel would shift the pixels it reads.
    TERVALO_CHECK(bitmap.asMat().isContinuous() && bitmap.getChannels() == 1);
    return bitmap.getConstData();
}

// Owns the wrapped image and differs from it in how features are found and tracked.
class FrontendBase final : public CpuImage {
public:
    // The base class reads the size before `inner` takes over the pointer, and the later members
    // read through `inner`, so the order of declaration matters. The reference cast throws
    // std::bad_cast if the inner image is not a CpuImage.
    FrontendBase(std::unique_ptr<Image> innerImage, FrontendState &state)
        : CpuImage(innerImage->getWidth(), innerImage->getHeight(), innerImage->getCameraIndex()),
          inner(std::move(innerImage)),
          innerCpu(dynamic_cast<CpuImage &>(*inner)),
          pixelCamera(inner->getColorCamera()),
          state(state) {}

    // The point list, the number and the visualization passed in are not used: `out` becomes
    // exactly the list that the front end writes.
    void findNewFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &out,
                         odometry::FrameVisualization *) override {
        const util::Bitmap &bitmap = inner->getBitmap();
        state.outputPoints.clear();
        state.frontend->detectFeatures(bitmap.getWidth(), bitmap.getHeight(),
                                       packedPixels(bitmap), state.outputPoints);
        out.clear();
        for (const tervalo::PixelCoordinates &p : state.outputPoints) out.push_back({p.x, p.y});
    }

    void trackFeatures(const Image &previous, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &out, std::vector<int> &statuses,
                       bool useInitialGuess, int) override {
        const util::Bitmap &before = previous.getBitmap();
        const util::Bitmap &now = inner->getBitmap();
        // Equal pointers would mean that both images share one buffer and the front end would
        // compare a frame with itself.
        TERVALO_CHECK(before.getConstData() != now.getConstData());
        // The front end reads both images with the previous image's size.
        TERVALO_CHECK(before.getWidth() == now.getWidth() && before.getHeight() == now.getHeight());

        toPixels(points, state.sourcePoints);
        // With an initial guess, `out` is input as well as output. The guesses must be copied
        // before `out` is resized and overwritten below.
        if (useInitialGuess) {
            toPixels(out, state.outputPoints);
        } else {
            state.outputPoints.clear();
        }
        // Without this, bits left from an earlier call could mark points as tracked.
        state.trackedBits.clear();
        state.frontend->trackFeatures(before.getWidth(), before.getHeight(), packedPixels(before),
                                      packedPixels(now), state.sourcePoints, state.outputPoints,
                                      state.trackedBits, useInitialGuess);

        // One result per point whatever the front end gave: points without a
        // "tracked" bit (or without an output position) are lost.
        const std::size_t count = points.size();
        out.resize(count);
        statuses.assign(count, Feature::STATUS_LOST);
        for (std::size_t i = 0; i < count; ++i) {
            // The size tests come before the indexing, so short result lists are harmless. With 4
            // points, bits {1, 0, 1} and 2 output positions, point 0 is tracked, point 1 has its
            // bit off, point 2 has no position and point 3 has no bit.
            const bool tracked = i < state.trackedBits.size() && state.trackedBits[i] &&
                                 i < state.outputPoints.size();
            if (tracked) {
                out[i] = {state.outputPoints[i].x, state.outputPoints[i].y};
                statuses[i] = Feature::STATUS_TRACKED;
            } else {
                // A lost point keeps its pixel from the previous image, so `out` holds a defined
                // position at each index.
                out[i] = points[i];
            }
        }
    }

    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool needsStereoCheck() const override { return true; }
    // Answers true without comparing pixels, so even two identical frames count as different.
    bool differsFrom(const Image &) override { return true; }
    const util::Bitmap &getBitmap() const override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override {
        return inner->getSharedBitmap();
    }
    std::shared_ptr<const Camera> getColorCamera() const override { return pixelCamera; }
    void visualize(cv::Mat &output, int kind) override { inner->visualize(output, kind); }
    cv::Mat &getMat() override { return innerCpu.getMat(); }
    const cv::Mat &getMat() const override { return innerCpu.getMat(); }

private:
    std::unique_ptr<Image> inner;
    // The same object as `inner`, seen as a CpuImage to reach getMat. It stays valid as long as
    // `inner` is not replaced.
    CpuImage &innerCpu;
    // The camera of the inner image's pixels.
    std::shared_ptr<const Camera> pixelCamera;
    // Refers to the state inside the factory, which is why an image must not outlive the factory.
    FrontendState &state;
};

class FrontendFactoryImplementation final : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<tervalo::Frontend> frontend,
                                  const odometry::Parameters &parameters)
        : inner(Image::Factory::create(parameters)),
          state{parameters, std::move(frontend), {}, {}, {}} {
        // Tests the member because the argument was moved into the state. A null front end is
        // caught here and not at the first detection.
        TERVALO_CHECK(state.frontend);
    }

    std::unique_ptr<Image> createImage(const util::Bitmap &bitmap,
                                       std::shared_ptr<const Camera> camera, int cameraIndex,
                                       const Image::Transforms &transforms,
                                       tervalo::ColorFormat colorFormat) override {
        // The inner factory does the pixel preparation and sees the transforms and colour format;
        // the wrapper gets the finished image.
        return std::make_unique<FrontendBase>(
            inner->createImage(bitmap, std::move(camera), cameraIndex, transforms, colorFormat),
            state);
    }

private:
    std::unique_ptr<Image::Factory> inner;
    FrontendState state;
};

} // namespace

std::unique_ptr<Image::FrontendFactory>
Image::FrontendFactory::create(std::unique_ptr<tervalo::Frontend> frontend,
                               const odometry::Parameters &parameters) {
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

} // namespace tracker
