#ifndef TERVALO_TRACKER_STEREO_DISPARITY_HPP
#define TERVALO_TRACKER_STEREO_DISPARITY_HPP

// tracker::StereoDisparity: dense disparity of a rectified grey stereo pair by
// block matching, and the 3-D points, distances and false-colour pictures of
// such disparities. Disparity bitmaps are one-channel signed 16-bit images of
// fixed-point disparities (value / 16 = pixels), handed out from the object's
// own bounded pool: they return to it when the last holder releases them.
// One object serves one image size and is used from one thread at a time
// (the pool and the matcher are not guarded); the query operations only read.

#include <memory>

#include <Eigen/Core>

namespace util {
class Bitmap;
}

namespace tracker {

class StereoDisparity {
public:
    virtual ~StereoDisparity();

    // An output bitmap for the visualisations: width x height, 4 channels of 8 bits.
    virtual std::unique_ptr<util::Bitmap> createVisualization() const = 0;
    // Disparity of two rectified 8-bit one-channel images of the object's size.
    // Throws std::runtime_error for images of another size or format.
    virtual std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left,
                                                  const util::Bitmap &right) = 0;
    // Distance of the point seen at a pixel (truncated to integers) from the
    // first camera's centre, or -1 when there is none.
    virtual float distanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const = 0;
    // The 3-D point of a pixel's disparity, through the disparity-to-point
    // matrix; returns its squared norm, or -1 (point untouched) outside the
    // image or where the disparity is below one pixel (including no match).
    virtual float pointAt(const util::Bitmap &disparity, int x, int y,
                          Eigen::Vector3f &point) const = 0;
    // False-colour pictures into a bitmap of createVisualization.
    virtual void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &out) const = 0;
    virtual void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &out) const = 0;

    // Maximum disparity searched, a multiple of 32: about a tenth of the width.
    static int numDisparitiesForWidth(int width);

    // `disparityToPoint` maps (x, y, disparity, 1) to a homogeneous 3-D point
    // (e.g. StereoRectifier::disparityToPointMatrix).
    static std::unique_ptr<StereoDisparity> create(int width, int height,
                                                   const Eigen::Matrix4d &disparityToPoint);
};

} // namespace tracker

#endif
