// The plain tracker image over a grey bitmap and tracker::Image::Factory,
// which converts, undistorts or rectifies the input bitmaps into such images.

#include <array>
#include <memory>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image.hpp"
#include "tracker/frame/image_comparison.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/frame/stereo_disparity.hpp"
#include "tracker/frame/stereo_rectifier.hpp"
#include "tracker/sub_pixel_adjuster.hpp"
#include "tracker/frame/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

using tervalo::ColorFormat;

// The processing objects every image of one factory uses.
struct ImageSharedData : ImageWithDepthMap::SharedDataBase {
    // The width and height are those of the images after undistortion, which can differ from the
    // input's. The disparity matrix is all zeros when the factory was set up for a single camera.
    ImageSharedData(const odometry::Parameters &parameters, const Image::Transforms &transforms,
                    int width, int height, const Eigen::Matrix4d &disparityToPoint)
        : SharedDataBase(parameters, transforms),
          featureDetector(FeatureDetector::create(width, height, parameters.tracker, nullptr, 0)),
          pyramidFactory(ImagePyramid::Factory::create(parameters.tracker)),
          opticalFlow(OpticalFlow::create(parameters.tracker)),
          stereoDisparity(StereoDisparity::create(width, height, disparityToPoint)) {
        if (parameters.tracker.subPixelIterations >= 1) {
            subPixelAdjuster = SubPixelAdjuster::create(parameters.tracker);
        }
    }

    std::unique_ptr<FeatureDetector> featureDetector;
    // Null when fewer than one sub-pixel iteration is configured; findNewFeatures then keeps the
    // detector's positions as they are.
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<StereoDisparity> stereoDisparity;
};

// An image over one grey bitmap that does its work through the factory's shared objects. Its own
// state is the bitmap, the depth frame set up by the constructor, and a pyramid built when
// tracking or comparison first needs it.
class ImageImplementation final : public ImageWithDepthMap {
public:
    // The base class is initialized before the members, so the size is read from bitmapIn before
    // the last initializer moves the pointer away.
    ImageImplementation(ImageSharedData &shared, std::shared_ptr<util::Bitmap> bitmapIn,
                        const std::shared_ptr<const Camera> &pixelCamera, int cameraIndex)
        : ImageWithDepthMap(bitmapIn->getWidth(), bitmapIn->getHeight(), cameraIndex, shared),
          shared(shared),
          bitmap(std::move(bitmapIn)) {
        // The camera passed twice is the one prepareBitmap returned with the bitmap, so it matches
        // the pixels after undistortion and not the caller's input.
        resetDepthFrame(1.0, true, pixelCamera, pixelCamera);
    }

    void findNewFeatures(const std::vector<Feature::Point> &tracked, int minDistance,
                         std::vector<Feature::Point> &out,
                         odometry::FrameVisualization *visualization) override {
        shared.featureDetector->detectOnImage(getMat(), out, tracked, minDistance, visualization);
        // Runs after detection because it refines the points the detector has put into out,
        // against the same pixels.
        if (shared.subPixelAdjuster) shared.subPixelAdjuster->adjust(getMat(), out);
    }

    void trackFeatures(const Image &other, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &out, std::vector<int> &statuses,
                       bool useInitialGuess, int iterationOverride) override {
        // The local shared pointer keeps the source pyramid alive during the flow call. It may be
        // the only holder, as pyramidOf builds a temporary pyramid when the other image is not a
        // plain one.
        const std::shared_ptr<ImagePyramid> source = pyramidOf(other);
        shared.opticalFlow->calc(*source, pyramid(), points, out, statuses, useInitialGuess,
                                 iterationOverride);
    }

    void computeStereoDepth(const Image &other) override {
        const odometry::ParametersTracker &settings = shared.parameters.tracker;
        // The disparity search relies on rows that match between the two images, so the pixels
        // must have been rectified here or by the caller.
        TERVALO_CHECK(settings.undistortImages || settings.alreadyRectified);
        // A depth bitmap that is already set ends the call, so repeated calls cost nothing and the
        // first result stays, even if another image is passed.
        if (depthFrame->getDepthBitmap()) return;
        std::shared_ptr<util::Bitmap> disparity =
            shared.stereoDisparity->compute(*bitmap, other.getBitmap());
        // The depth frame receives a bare pointer to the disparity object, which does not keep
        // that object alive. The object belongs to the factory's shared data and goes with it.
        depthFrame->setDepthBitmap(std::move(disparity), shared.stereoDisparity.get());
    }

    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool needsStereoCheck() const override { return true; }

    // The previous pyramid goes first and this image's second, so the blank check looks at the
    // gradients of the new image: with the check on, a flat new image is reported as not
    // different. The pyramid built here stays cached, and a later trackFeatures on this image uses
    // it again.
    bool differsFrom(const Image &previous) override {
        const odometry::ParametersTracker &settings = shared.parameters.tracker;
        const std::shared_ptr<ImagePyramid> before = pyramidOf(previous);
        return pyramidsDiffer(before->imageLevels(), pyramid().imageLevels(),
                              settings.duplicateFrameMaxDifference,
                              settings.duplicateFrameMinGradient,
                              settings.duplicateFrameBlankCheck);
    }

    const util::Bitmap &getBitmap() const override { return *bitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }

    void visualize(cv::Mat &output, int kind) override {
        // The detectors draw nothing of their own.
        if (kind != VISUALIZE_DISPARITY && kind != VISUALIZE_DEPTH) return;
        // After computeStereoDepth the depth bitmap holds disparities, which is why both drawings
        // start from it. Without one, output is left untouched.
        const std::shared_ptr<util::Bitmap> disparity = depthFrame->getDepthBitmap();
        if (!disparity) return;
        output.create(height, width, CV_8UC4);
        // The reference has to be taken after create, which may give output a new buffer; a
        // reference made earlier would point at the old pixels.
        const std::unique_ptr<util::Bitmap> target = util::Bitmap::createReference(output);
        if (kind == VISUALIZE_DISPARITY) {
            shared.stereoDisparity->visualizeDisparity(*disparity, *target);
        } else {
            shared.stereoDisparity->visualizeDepth(*disparity, *target);
        }
    }

    cv::Mat &getMat() override { return bitmap->asMat(); }
    const cv::Mat &getMat() const override { return bitmap->asMat(); }

private:
    // Built on first need and kept; lazily filled even through const images.
    ImagePyramid &pyramid() const {
        // The cached pyramid is not rebuilt if the pixels are changed later through getMat, so
        // such changes must come before the first tracking or comparison.
        if (!cachedPyramid) cachedPyramid = shared.pyramidFactory->build(bitmap->asMat());
        return *cachedPyramid;
    }

    // The other image's own pyramid when it is a plain image, else one built
    // here from its pixels.
    std::shared_ptr<ImagePyramid> pyramidOf(const Image &other) const {
        // A plain image fills its own cache, so comparing with it and then tracking from it builds
        // its pyramid once. Returning the shared pointer lets the caller hold the pyramid
        // independently of that image.
        if (const auto *plain = dynamic_cast<const ImageImplementation *>(&other)) {
            plain->pyramid();
            return plain->cachedPyramid;
        }
        const auto *cpu = dynamic_cast<const CpuImage *>(&other);
        TERVALO_CHECK(cpu);
        // Nothing caches this pyramid, so each call for such an image builds it again.
        return shared.pyramidFactory->build(cpu->getMat());
    }

    ImageSharedData &shared;
    std::shared_ptr<util::Bitmap> bitmap;
    // Mutable because pyramidOf receives the other image as const and still has to fill its cache.
    mutable std::shared_ptr<ImagePyramid> cachedPyramid;
};

// Only the presence of coefficients counts, not their values: a model 0 camera with four zero
// coefficients still gets an undistorter, while one with an empty list does not. This is asked for
// single cameras only; a stereo pair gets its undistorters from the rectifier.
bool needsUndistortion(const Camera::Parameters &camera) {
    return camera.model != 0 || !camera.distortionCoefficients.empty();
}

// Sets itself up on the first call that brings an image, since the sizes and cameras are unknown
// before. Each image then passes through prepareBitmap, which checks the input, makes it grey and
// undistorts it, and the result is wrapped in an ImageImplementation tied to sharedData.
class FactoryImplementation final : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters)
        : parameters(parameters) {}

    ~FactoryImplementation() override {
        // Everything the images were made with goes after the tools that made them.
        rectifier.reset();
        for (auto &undistorter : undistorters) undistorter.reset();
        frameBufferPool.reset();
        sharedData.reset();
    }

    std::unique_ptr<Image> createImage(const util::Bitmap &bitmap,
                                       std::shared_ptr<const Camera> camera, int cameraIndex,
                                       const Image::Transforms &transforms,
                                       ColorFormat colorFormat) override {
        // Must precede the next statement, which moves the camera away. Passing no second camera
        // fixes the factory to single-camera geometry, without a rectifier.
        if (!sharedData) initialize(bitmap, camera, nullptr, transforms);
        PreparedBitmap prepared =
            prepareBitmap(bitmap, std::move(camera), 0, transforms, colorFormat);
        return std::make_unique<ImageImplementation>(*sharedData, std::move(prepared.first),
                                                     prepared.second, cameraIndex);
    }

    ImagePair createStereoImages(const util::Bitmap &bitmap0, const util::Bitmap &bitmap1,
                                 std::shared_ptr<const Camera> camera0,
                                 std::shared_ptr<const Camera> camera1,
                                 const Image::Transforms &transforms,
                                 ColorFormat colorFormat) override {
        // Both cameras are checked up front because initialize takes a null second camera to mean
        // a single-camera setup and would not object.
        if (!camera0 || !camera1) {
            util::throwError("Image factory needs the cameras of both images");
        }
        // Rectification is set up only if this is the factory's first call. After an earlier
        // createImage or prepareBitmap there is no rectifier, so a factory meant for stereo must
        // be given a pair first. The transforms are likewise read in that first call alone.
        if (!sharedData) initialize(bitmap0, camera0, camera1, transforms);
        PreparedBitmap second =
            prepareBitmap(bitmap1, std::move(camera1), 1, transforms, colorFormat);
        auto image1 = std::make_unique<ImageImplementation>(*sharedData, std::move(second.first),
                                                            second.second, 1);
        PreparedBitmap first =
            prepareBitmap(bitmap0, std::move(camera0), 0, transforms, colorFormat);
        auto image0 = std::make_unique<ImageImplementation>(*sharedData, std::move(first.first),
                                                            first.second, 0);
        return {std::move(image0), std::move(image1)};
    }

    PreparedBitmap prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                 int undistorterIndex, const Image::Transforms &transforms,
                                 ColorFormat colorFormat) override {
        if (!sharedData) initialize(bitmap, camera, nullptr, transforms);
        TERVALO_CHECK(undistorterIndex == 0 || undistorterIndex == 1);
        // Has to follow initialize, which records the input size that this check compares with.
        checkInput(bitmap, colorFormat);

        const std::unique_ptr<Undistorter> &undistorter =
            undistorters[static_cast<std::size_t>(undistorterIndex)];
        // A grey input goes straight into its undistorter. Without an
        // undistorter the image gets a grey copy, so it never refers to the
        // caller's pixels.
        std::shared_ptr<util::Bitmap> copy;
        // A colour input is always converted, whether or not it is undistorted afterwards. A grey
        // one is copied only when no undistorter would produce a new bitmap.
        if (bitmap.getChannels() != 1 || !undistorter) copy = copyAsGray(bitmap, colorFormat);
        const util::Bitmap &source = copy ? *copy : bitmap;

        if (undistorter) {
            Undistorter::Result result = undistorter->undistort(source, camera);
            return {std::move(result.bitmap), std::move(result.camera)};
        }
        // With no undistorter the condition above has always made a copy, so the returned bitmap
        // is never null here.
        return {std::move(copy), std::move(camera)};
    }

private:
    // Fixes the geometry in dependent steps: the rectifier yields the cameras for the
    // undistorters, the undistorters yield the output size, and that size goes into the shared
    // objects. Setting sharedData is what marks the factory as initialized for later calls.
    void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &camera0,
                    const std::shared_ptr<const Camera> &camera1,
                    const Image::Transforms &transforms) {
        if (!camera0) util::throwError("Image factory needs the camera of the image");
        inputWidth = bitmap.getWidth();
        inputHeight = bitmap.getHeight();
        int width = inputWidth;
        int height = inputHeight;
        Eigen::Matrix4d disparityToPoint = Eigen::Matrix4d::Zero();
        const odometry::ParametersTracker &settings = parameters.tracker;

        if (camera1) {
            // Both undistorters aim at the rectifier's cameras, and the matrix that turns
            // disparities into points comes from the same rectifier, so the three belong together
            // and must be replaced together.
            rectifier = StereoRectifier::create(width, height, camera0->getParameters(),
                                                camera1->getParameters(), transforms, parameters);
            const StereoRectifier::CameraPair rectified = rectifier->rectifiedCameras();
            undistorters[0] = Undistorter::create(rectified.first, settings);
            undistorters[1] = Undistorter::create(rectified.second, settings);
            disparityToPoint = rectifier->disparityToPointMatrix();
        } else if (needsUndistortion(camera0->getParameters())) {
            undistorters[0] = Undistorter::create(
                width, height, static_cast<float>(camera0->getFocalLength()), settings, false);
        }
        // Replaces the input size with that of the undistorted image. If a 640 by 480 input came
        // out as 600 by 440, the detector and stereo objects would be made for 600 by 440 and the
        // grey buffers for 640 by 480.
        if (undistorters[0]) undistorters[0]->getCamera()->getDimensions(width, height);

        sharedData = std::make_unique<ImageSharedData>(parameters, transforms, width, height,
                                                       disparityToPoint);
        // Grey copies of the input, before any undistortion.
        const int bufferWidth = inputWidth;
        const int bufferHeight = inputHeight;
        // The lambda captures the two sizes by value, so making a buffer does not depend on the
        // factory object.
        frameBufferPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [bufferWidth, bufferHeight] {
                return util::Bitmap::create(bufferWidth, bufferHeight, 1,
                                            util::Bitmap::DataType::UINT8);
            },
            "image frame buffer", 0);
    }

    // The tests run from specific to general so that each input gets the most telling message:
    // 16-bit grey and two-channel 8-bit images would otherwise fail at the later type or channel
    // tests. A format named by the caller is enough for a refusal, even if the layout looks
    // acceptable.
    void checkInput(const util::Bitmap &bitmap, ColorFormat colorFormat) const {
        // The layout decides, as bitmaps of unusual layouts have no format.
        const int channels = bitmap.getChannels();
        const util::Bitmap::DataType type = bitmap.getDataType();
        const bool gray16 = channels == 1 && type == util::Bitmap::DataType::UINT16;
        if (gray16 || colorFormat == ColorFormat::GRAY16) {
            util::throwError("(Legacy) Tracker does not support 16 bit images.");
        }
        const bool yuv = channels == 2 && type == util::Bitmap::DataType::UINT8;
        if (yuv || colorFormat == ColorFormat::TWO_CHANNEL) {
            util::throwError("Legacy tracker does not support YUV images");
        }
        if (channels != 1 && channels != 3 && channels != 4) {
            util::throwError("Input image has unsupported amount of channels");
        }
        // Reached by one-, three- and four-channel images of another type, such as 16-bit colour.
        if (type != util::Bitmap::DataType::UINT8) {
            util::throwError("Tracker images need 8-bit pixels, got data type %d",
                             static_cast<int>(type));
        }
        // The pooled buffers, the undistorters and the processing objects are
        // all sized by the first image.
        if (bitmap.getWidth() != inputWidth || bitmap.getHeight() != inputHeight) {
            util::throwError("Image of %dx%d pixels differs from the first image (%dx%d pixels)",
                             bitmap.getWidth(), bitmap.getHeight(), inputWidth, inputHeight);
        }
    }

    // Expects a bitmap that passed checkInput. OpenCV writes into the existing output only when
    // its size and type already fit, so equal sizes keep the result in the pooled buffer.
    std::shared_ptr<util::Bitmap> copyAsGray(const util::Bitmap &bitmap, ColorFormat colorFormat) {
        std::shared_ptr<util::Bitmap> gray = frameBufferPool->acquire();
        const cv::Mat &input = bitmap.asMat();
        cv::Mat &output = gray->asMat();
        // Bitmaps do not keep the channel order; the caller's format does.
        const bool bgr = colorFormat == ColorFormat::BGR || colorFormat == ColorFormat::BGRA;
        // The channel count picks the conversion and the format only the order, so a three-channel
        // bitmap marked BGRA is read as BGR. Formats other than BGR and BGRA, including NONE, are
        // read as RGB order.
        switch (bitmap.getChannels()) {
        case 1: input.copyTo(output); break;
        case 3: cv::cvtColor(input, output, bgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY); break;
        case 4:
            cv::cvtColor(input, output, bgr ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY);
            break;
        default: util::throwError("Input image has unsupported amount of channels");
        }
        return gray;
    }

    // Null until initialize has run, which the public methods test. Images keep a plain reference
    // to this object, so it must not be replaced while any of them exists.
    std::unique_ptr<ImageSharedData> sharedData;
    const odometry::Parameters &parameters;
    std::unique_ptr<util::Allocator<util::Bitmap>> frameBufferPool;
    // Indexed by camera. An empty slot means that the camera's pixels are only made grey; the
    // second slot is filled only by a stereo setup.
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    std::unique_ptr<StereoRectifier> rectifier;
    // Size of the first input bitmap before undistortion, and the size required of later ones,
    // including the second image of a pair.
    int inputWidth = 0;
    int inputHeight = 0;
};

} // namespace

// Builds none of the processing objects yet, so problems with cameras or sizes show up at the
// first image and not here.
std::unique_ptr<Image::Factory> Image::Factory::create(const odometry::Parameters &parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

} // namespace tracker
