#ifndef TERVALO_API_VISUALIZATION_HELPER_HPP
#define TERVALO_API_VISUALIZATION_HELPER_HPP

// The pictures of frame visualization: each composing operation returns a
// new odometry::FrameVisualization holding a picture of the input images
// (mono, stereo pair, colour and depth, or a mosaic of up to nine cameras)
// and the rectangle each source image occupies in it. The live session owns
// at most one helper; it is used from the session's input thread only. The
// working images are kept between calls, so the panel size (W x H) never
// changes.

#include <memory>

namespace cv {
class Mat;
}

namespace odometry {
struct FrameVisualization;
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace util {
class Bitmap;
}

namespace api {

class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer() = default;
    // A bitmap of the size and type of the last composed layout (pixels not
    // initialised); throws before the first composition.
    virtual std::unique_ptr<util::Bitmap> createVideoRenderTarget() = 0;
};

class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    using Record = std::unique_ptr<odometry::FrameVisualization>;

    virtual Record visualizeMono(const std::shared_ptr<util::Bitmap> &image) = 0;
    // Side by side or one above the other by visualizationRotation modulo 4;
    // the images need equal heights (or widths) and types.
    virtual Record visualizeStereo(const std::shared_ptr<util::Bitmap> &first,
                                   const std::shared_ptr<util::Bitmap> &second) = 0;
    // 1 to 9 frames in a grid (std::out_of_range otherwise).
    virtual Record visualizeFrameSet(const tracker::FrameSet &frameSet) = 0;
    // Needs useStereo and two non-empty matrices (8- or 16-bit depth).
    virtual Record visualizeRgbd(const cv::Mat &color, const cv::Mat &depth, double depthScale,
                                 bool aligned) = 0;
    // first and second are optional single-channel images.
    virtual Record visualizeDepth(const cv::Mat &depth, double depthScale, bool aligned,
                                  const std::shared_ptr<util::Bitmap> &first,
                                  const std::shared_ptr<util::Bitmap> &second) = 0;

    // Panels of width x height; `parameters` must outlive the helper.
    static std::unique_ptr<VisualizationHelper> create(int width, int height,
                                                       const odometry::Parameters &parameters);
};

} // namespace api

#endif
