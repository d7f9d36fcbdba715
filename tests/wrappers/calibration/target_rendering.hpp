#ifndef TERVALO_TESTS_WRAPPERS_CALIBRATION_TARGET_RENDERING_HPP
#define TERVALO_TESTS_WRAPPERS_CALIBRATION_TARGET_RENDERING_HPP

// Synthetic views of planar calibration targets for the calibration tests:
// target textures in target coordinates (metres, x right, y up as printed,
// the printed side facing +z), an anti-aliased renderer through a
// calibration camera model, and the projections of target corners. One
// thread at a time.

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "calib/calibration/calibration_pattern.hpp"
#include "calib/camera/camera_variant.hpp"
#include "calib/lie/se3.hpp"

namespace test {

// Brightness in [0, 1] at a target point.
using TargetTexture = std::function<double(double x, double y)>;

// An AprilGrid as printed: tag36h11 tags with 2-bit black borders, upright,
// tag (r, c) at (c, r) * size * (1 + spacing), with black squares in the
// gaps where tag corners meet. `ids` gives the tag id drawn
// at each grid position (row-major; -1 draws no tag); empty for r * cols + c.
TargetTexture aprilGridTexture(int cols, int rows, double size, double spacing,
                               std::vector<int> ids = {});
// Inner corners at (c, r) * square for c < cols, r < rows.
TargetTexture checkerboardTexture(int cols, int rows, double square);
// Black dots of radius 0.2 d at the circle-grid layout's points.
TargetTexture circleGridTexture(int rows, int cols, double d);

// A grey CV_8UC1 view: every pixel averages samples x samples rays of the
// camera, intersected with the target plane (z = 0); rays that miss it see
// `background`.
cv::Mat renderTarget(const calib::CameraVariant &camera, const calib::lie::SE3 &cameraToTarget,
                     int width, int height, const TargetTexture &texture, int samples = 4,
                     double background = 0.5);

std::shared_ptr<calib::GreyImage16> toGrey16(const cv::Mat &grey);

// Pixels of the target points seen from the pose; `visible` (when given) is
// whether each projects validly inside the image by at least `margin`.
std::vector<Eigen::Vector2d> projectTargetPoints(const calib::CameraVariant &camera,
                                                 const calib::lie::SE3 &cameraToTarget,
                                                 const std::vector<Eigen::Vector4d> &points,
                                                 std::vector<bool> *visible = nullptr,
                                                 int width = 0, int height = 0, double margin = 0);

// A camera pose looking at the target point (x, y, 0) from `distance` metres
// in front of it (on the printed side), turned by the small angles (radians)
// about the target's x and y axes and rolled about the viewing direction.
calib::lie::SE3 viewOfTarget(double x, double y, double distance, double tiltX = 0,
                             double tiltY = 0, double roll = 0);

// The detection record of the visible target points (noise-free).
calib::CornerDetection syntheticDetection(const calib::CameraVariant &camera,
                                          const calib::lie::SE3 &cameraToTarget,
                                          const std::vector<Eigen::Vector4d> &points, int width,
                                          int height);

} // namespace test

#endif
