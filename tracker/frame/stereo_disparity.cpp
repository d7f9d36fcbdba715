/*
 * Matches rectified grey pairs into fixed-point disparity images and turns those images into 3-D
 * points, distances and false-colour pictures. Matching checks both inputs, takes an output bitmap
 * from the pool and runs a block matcher that is created on first use and then kept. The queries
 * and pictures work from a disparity bitmap passed back in, whose format and size are checked
 * before its pixels are read. Points and depths come from multiplying (x, y, disparity, 1) by the
 * matrix given at construction and dividing by the fourth component.
 */
#include "tracker/frame/stereo_disparity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

constexpr int BLOCK_SIZE = 21;
constexpr int SPECKLE_WINDOW_SIZE = 500;
constexpr int SPECKLE_RANGE = 10;
// Block matching stores disparities as fixed point with 4 fractional bits.
constexpr float DISPARITY_UNIT = 0.0625f;

std::uint8_t clampByte(float value) {
    // The negated comparison also catches NaN, which would otherwise reach the integer cast, where
    // its result is undefined. Fractions are dropped, so 127.5 gives 127.
    if (!(value > 0.0f)) return 0;
    if (value >= 255.0f) return 255;
    return static_cast<std::uint8_t>(static_cast<int>(value));
}

// Guards the raw row reads in the callers, which index by the object's width and height and take
// the pixels as signed 16-bit values.
void checkDisparityBitmap(const util::Bitmap &disparity, int width, int height) {
    const cv::Mat &mat = disparity.asMat();
    if (mat.type() != CV_16SC1 || mat.cols != width || mat.rows != height) {
        util::throwError("Stereo disparity: expected a %dx%d 16-bit disparity image, got %dx%d "
                         "of type %d",
                         width, height, mat.cols, mat.rows, mat.type());
    }
}

class OpenCvStereoDisparity final : public StereoDisparity {
public:
    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &disparityToPoint)
        : width(width), height(height), disparityToPoint(disparityToPoint),
          disparityToPointFloat(disparityToPoint.cast<float>()),
          numDisparities(numDisparitiesForWidth(width)),
          pool(
              [width, height] {
                  // The lambda copies the constructor's arguments rather than capturing the
                  // object, so bitmaps can be made without reaching back into it.
                  return util::Bitmap::create(width, height, 1, util::Bitmap::DataType::INT16);
              },
              "disparity image factory", 0) {}

    std::unique_ptr<util::Bitmap> createVisualization() const override {
        return util::Bitmap::create(width, height, 4, util::Bitmap::DataType::UINT8);
    }

    std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left,
                                          const util::Bitmap &right) override {
        // The matcher would silently resize the pooled bitmap for other sizes,
        // and later queries would then read past it.
        checkInput(left, "left");
        checkInput(right, "right");
        std::shared_ptr<util::Bitmap> disparity = pool.acquire();
        // Deferred until the first pair arrives, so an object used just for queries and pictures
        // never builds a matcher. Later calls reuse it with the same settings.
        if (!matcher) {
            matcher = cv::StereoBM::create(numDisparities, BLOCK_SIZE);
            matcher->setSpeckleWindowSize(SPECKLE_WINDOW_SIZE);
            matcher->setSpeckleRange(SPECKLE_RANGE);
        }
        matcher->compute(left.asMat(), right.asMat(), disparity->asMat());
        // Confirms that the matcher wrote into the pooled bitmap in the layout the queries index,
        // before anyone else gets to hold it.
        TERVALO_CHECK(disparity->asMat().type() == CV_16SC1 && disparity->getWidth() == width &&
                      disparity->getHeight() == height);
        return disparity;
    }

    float distanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const override {
        Eigen::Vector3f point;
        const float squared =
            pointAt(disparity, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), point);
        // A negative value is the marker for no point and is passed on as it is; taking its root
        // would turn it into NaN.
        return squared >= 0.0f ? std::sqrt(squared) : squared;
    }

    float pointAt(const util::Bitmap &disparity, int x, int y,
                  Eigen::Vector3f &point) const override {
        // The bounds come first, so a pixel outside the image gives -1 before the bitmap is looked
        // at.
        if (x < 0 || y < 0 || x >= width || y >= height) return -1.0f;
        checkDisparityBitmap(disparity, width, height);
        const float d = disparity.asMat().ptr<std::int16_t>(y)[x] * DISPARITY_UNIT;
        // A raw value of 40 is 2.5 pixels and passes; anything below raw 16 is refused. That
        // includes the negative value block matching writes where it finds no match, and keeps
        // zero disparity away from the division below.
        if (d < 1.0f) return -1.0f;
        const Eigen::Vector4f h(static_cast<float>(x), static_cast<float>(y), d, 1.0f);
        const Eigen::Vector4f p = disparityToPointFloat * h;
        // The squared norm is returned so that callers comparing distances need no root;
        // distanceAt takes it when the length itself is wanted.
        point = p.head<3>() / p.w();
        return point.squaredNorm();
    }

    void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &out) const override {
        checkDisparityBitmap(disparity, width, height);
        checkVisualization(out);
        // A third of the search range. The three channels rise at different rates and reach 255 at
        // the full range, two thirds and one third of it. With 96 disparities e is 32, and a
        // disparity of 48 gives 127, 191 and 255.
        const float e = static_cast<float>(numDisparities) / 3.0f;
        for (int j = 0; j < height; ++j) {
            const std::int16_t *in = disparity.asMat().ptr<std::int16_t>(j);
            std::uint8_t *o = out.asMat().ptr<std::uint8_t>(j);
            for (int i = 0; i < width; ++i, o += 4) {
                const float c = in[i] * DISPARITY_UNIT;
                const float v = c * 255.0f;
                setPixel(o, clampByte(v / (3.0f * e)), clampByte(v / (2.0f * e)), clampByte(v / e));
                // These cases overwrite the ramp colour just set: grey for zero or negative
                // disparities, a fixed colour for those under one pixel, which pointAt refuses as
                // well.
                if (c <= 0.0f) {
                    setPixel(o, 170, 170, 170);
                } else if (c < 1.0f) {
                    setPixel(o, 0, 0, 255);
                }
            }
        }
    }

    // Uses the same three-rate ramp as visualizeDisparity, but over depth, with the channels full
    // at about 40, 26.7 and 13.3 units of the matrix's output. A depth of 20 gives 127, 191 and
    // 255.
    void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &out) const override {
        checkDisparityBitmap(disparity, width, height);
        checkVisualization(out);
        for (int j = 0; j < height; ++j) {
            const std::int16_t *in = disparity.asMat().ptr<std::int16_t>(j);
            std::uint8_t *o = out.asMat().ptr<std::uint8_t>(j);
            for (int i = 0; i < width; ++i, o += 4) {
                const double c = in[i] * DISPARITY_UNIT;
                const Eigen::Vector4d h(i, j, c, 1.0);
                // Only the third and fourth rows are needed, since depth is z / w; x and y of the
                // point are never formed. Disparities are not filtered beforehand, so the tests on
                // depth below pick out the special colours.
                const double z = disparityToPoint.row(2).dot(h);
                const double w = disparityToPoint.row(3).dot(h);
                const float depth = static_cast<float>(z / w);
                const float v = depth * 255.0f;
                setPixel(o, clampByte(v / 40.0f), clampByte(v / 26.666666f),
                         clampByte(v / 13.333333f));
                if (depth <= 0.0f) {
                    setPixel(o, 170, 170, 170);
                } else if (depth < 1.0f) {
                    setPixel(o, 0, 0, 255);
                }
            }
        }
    }

private:
    static void setPixel(std::uint8_t *o, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        o[0] = a;
        o[1] = b;
        o[2] = c;
        // The fourth channel is set to full on each pixel, so the pictures come out opaque when it
        // is read as alpha.
        o[3] = 255;
    }

    void checkInput(const util::Bitmap &image, const char *side) const {
        const cv::Mat &mat = image.asMat();
        if (mat.type() != CV_8UC1 || mat.cols != width || mat.rows != height) {
            util::throwError("Stereo disparity: the %s image must be %dx%d 8-bit grey, got %dx%d "
                             "with %d channels",
                             side, width, height, mat.cols, mat.rows, mat.channels());
        }
    }

    // Bitmaps from createVisualization meet this; the writers advance four bytes per pixel and
    // rely on it.
    void checkVisualization(const util::Bitmap &out) const {
        const cv::Mat &mat = out.asMat();
        if (mat.type() != CV_8UC4 || mat.cols != width || mat.rows != height) {
            util::throwError("Stereo disparity: visualisation needs a %dx%d 4-channel image",
                             width, height);
        }
    }

    int width;
    int height;
    Eigen::Matrix4d disparityToPoint;
    Eigen::Matrix4f disparityToPointFloat;
    int numDisparities;
    util::Allocator<util::Bitmap> pool;
    // Empty until the first compute. It is reused between calls, so two computes on one object
    // must not overlap.
    cv::Ptr<cv::StereoBM> matcher;
};

} // namespace

StereoDisparity::~StereoDisparity() = default;

int StereoDisparity::numDisparitiesForWidth(int width) {
    const float tenth = static_cast<float>(width) * 0.1f;
    // Rounds a tenth of the width up to a multiple of 32, which also meets StereoBM's demand for a
    // multiple of 16. A width of 752 gives 75.2 / 32 = 2.35, rounded up to 3, hence 96.
    return 32 * static_cast<int>(std::ceil(tenth / 32.0f));
}

std::unique_ptr<StereoDisparity> StereoDisparity::create(int width, int height,
                                                         const Eigen::Matrix4d &disparityToPoint) {
    return std::make_unique<OpenCvStereoDisparity>(width, height, disparityToPoint);
}

} // namespace tracker
