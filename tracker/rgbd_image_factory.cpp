/*
 * Wraps one plain image of the colour bitmap twice to make the two tracker images of an RGB-D
 * frame. The primary passes detection, tracking and comparison on to the plain image, while the
 * secondary gets its points by projecting the primary's through the depth. Both wrappers co-own
 * the plain image and refer to data held by the factory. createPair gives the two one frame number
 * and settles which camera the depth belongs to.
 */
#include "tracker/rgbd_image_factory.hpp"

#include <utility>

#include "config/parameters.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {

Image::RGBDFactory::~RGBDFactory() = default;

namespace {

CpuImage &asCpuImage(Image &image) {
    auto *cpu = dynamic_cast<CpuImage *>(&image);
    TERVALO_CHECK(cpu);
    return *cpu;
}

class RGBDBase : public ImageWithDepthMap {
public:
    // The order matters here: the base class reads the size while the parameter still holds the
    // image, the member then takes it over, and innerCpu is bound through this->inner because the
    // parameter is empty by then. Members initialise in declaration order, so inner has to stay
    // declared before innerCpu.
    RGBDBase(ImageWithDepthMap::SharedDataBase &shared, int cameraIndex, int frameNumber,
             std::shared_ptr<Image> inner)
        : ImageWithDepthMap(inner->getWidth(), inner->getHeight(), cameraIndex, shared),
          frameNumber(frameNumber),
          inner(std::move(inner)),
          innerCpu(asCpuImage(*this->inner)) {}

    bool isPreTracked() const override { return false; }
    bool needsStereoCheck() const override { return false; }
    const util::Bitmap &getBitmap() const override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override {
        return inner->getSharedBitmap();
    }
    void visualize(cv::Mat &output, int kind) override { inner->visualize(output, kind); }
    cv::Mat &getMat() override { return innerCpu.getMat(); }
    const cv::Mat &getMat() const override { return innerCpu.getMat(); }

    // The plain image behind an RGB-D image, or the image itself.
    static const Image &innerOf(const Image &image) {
        // An image that is no wrapper makes the cast null and is returned as it is, so callers may
        // pass either sort.
        const auto *rgbd = dynamic_cast<const RGBDBase *>(&image);
        return rgbd ? *rgbd->inner : image;
    }

    const int frameNumber;

protected:
    // Owned with the primary; the secondary shares the primary's.
    std::shared_ptr<Image> inner;
    CpuImage &innerCpu;
};

class RGBDPrimary final : public RGBDBase {
public:
    RGBDPrimary(ImageWithDepthMap::SharedDataBase &shared, int frameNumber,
                std::shared_ptr<Image> inner, const std::shared_ptr<const Camera> &colorCamera,
                const std::shared_ptr<const Camera> &depthCamera, double depthScale, bool aligned,
                const util::Bitmap &depthBitmap)
        : RGBDBase(shared, 0, frameNumber, std::move(inner)) {
        // The depth frame has to be set up before the next step attaches the bitmap to it.
        resetDepthFrame(depthScale, aligned, colorCamera, depthCamera);
        depthFrame->setDepthBitmap(shared.copyDepthImage(depthBitmap));
    }

    void findNewFeatures(const std::vector<Feature::Point> &tracked, int minDistance,
                         std::vector<Feature::Point> &out,
                         odometry::FrameVisualization *visualization) override {
        inner->findNewFeatures(tracked, minDistance, out, visualization);
    }

    void trackFeatures(const Image &other, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &out, std::vector<int> &statuses,
                       bool useInitialGuess, int iterationOverride) override {
        inner->trackFeatures(innerOf(other), points, out, statuses, useInitialGuess,
                             iterationOverride);
    }

    bool hasBitmap() const override { return true; }
    bool differsFrom(const Image &previous) override {
        return inner->differsFrom(innerOf(previous));
    }
};

class RGBDSecondary final : public RGBDBase {
public:
    RGBDSecondary(ImageWithDepthMap::SharedDataBase &shared, int frameNumber,
                  std::shared_ptr<Image> inner, const std::shared_ptr<const Camera> &depthCamera)
        : RGBDBase(shared, 1, frameNumber, std::move(inner)) {
        // The depth camera fills both camera roles, with scale 1 and the aligned flag set, because
        // this view is the depth camera itself. No depth bitmap is attached here; tracking is
        // handed the primary instead.
        resetDepthFrame(1.0, true, depthCamera, depthCamera);
    }

    void findNewFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
                         odometry::FrameVisualization *) override {
        util::throwInternalError(__LINE__);
    }

    void trackFeatures(const Image &primary, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &out, std::vector<int> &statuses, bool,
                       int) override {
        // The image passed in is the primary of the pair rather than an earlier frame. The initial
        // guess and the iteration limit go unused, since a point's place follows from its depth
        // and the transform between the two cameras.
        projectThroughDepth(primary, sharedData->secondFromFirst, points, out, statuses);
    }

    // False even though getBitmap would return the shared colour image, which shows the primary's
    // view.
    bool hasBitmap() const override { return false; }
    bool differsFrom(const Image &) override { return true; }
};

class RGBDFactoryImplementation final : public Image::RGBDFactory {
public:
    RGBDFactoryImplementation(const odometry::Parameters &parameters,
                              const Image::Transforms &transforms)
        : inner(Image::Factory::create(parameters)), shared(parameters, transforms) {}

    ImagePair createPair(std::shared_ptr<const Camera> colorCamera,
                         const util::Bitmap &colorBitmap, std::shared_ptr<const Camera> depthCamera,
                         const util::Bitmap &depthBitmap, double depthScale,
                         const Image::Transforms &transforms,
                         tervalo::ColorFormat colorFormat) override {
        // The transforms passed with each call reach only the plain image; the shared data was
        // built from the ones given at creation.
        std::shared_ptr<Image> image =
            inner->createImage(colorBitmap, colorCamera, 0, transforms, colorFormat);
        const int frameNumber = counter++;
        // Must be read before the next line fills in a missing depth camera; after it, every pair
        // would count as unaligned.
        const bool aligned = !depthCamera;
        if (!depthCamera) depthCamera = colorCamera;
        auto primary = std::make_unique<RGBDPrimary>(shared, frameNumber, image, colorCamera,
                                                     depthCamera, depthScale, aligned, depthBitmap);
        auto secondary = std::make_unique<RGBDSecondary>(shared, frameNumber, std::move(image),
                                                         depthCamera);
        return {std::move(primary), std::move(secondary)};
    }

private:
    int counter = 0;
    std::unique_ptr<Image::Factory> inner;
    ImageWithDepthMap::SharedDataBase shared;
};

} // namespace

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::create(
    const odometry::Parameters &parameters, const Image::Transforms &transforms) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, transforms);
}

} // namespace tracker
