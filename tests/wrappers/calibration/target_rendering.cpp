/*
 * Draws planar calibration targets and predicts where their points land in an image. Each texture
 * function returns a closure that maps a target point to a brightness and holds its own copies of
 * the layout data. renderTarget casts camera rays through the pose, intersects them with the plane
 * z = 0 and asks the closure for the brightness there. projectTargetPoints goes the other way,
 * from target points to pixels, and syntheticDetection builds on it. Poses are camera to target,
 * as viewOfTarget returns them.
 */
#include "tests/wrappers/calibration/target_rendering.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

namespace test {
namespace {

// The 10 x 10 cells of a tag36h11 tag with a 2-bit border, row 0 at the
// top: true for black.
using TagCells = std::array<std::array<bool, 10>, 10>;

// Reduces the library's image of one tag to a lookup table. The two outer rings (indices 0, 1, 8
// and 9) are forced to black, which turns the white ring into the second border bit; only indices
// 2 to 7 are read from the image. Pixels are addressed by stride because a stored row can be
// longer than 10 bytes.
TagCells tagCells(int id) {
    apriltag_family_t *family = tag36h11_create();
    // The library's image: a white ring, a 1-bit black border, 6 x 6 data cells.
    image_u8_t *image = apriltag_to_image(family, id);
    TagCells cells;
    for (int row = 0; row < 10; ++row) {
        for (int col = 0; col < 10; ++col) {
            const bool border = row < 2 || row > 7 || col < 2 || col > 7;
            cells[row][col] = border || image->buf[row * image->stride + col] == 0;
        }
    }
    // The library allocates both with calloc and does not export its own destroyer.
    std::free(image->buf);
    // buf is reached through image, so it has to be freed first.
    std::free(image);
    tag36h11_destroy(family);
    return cells;
}

} // namespace

// A non-empty `ids` needs at least cols * rows entries, because the closure indexes it without a
// check.
TargetTexture aprilGridTexture(int cols, int rows, double size, double spacing, std::vector<int> ids) {
    if (ids.empty()) {
        for (int t = 0; t < cols * rows; ++t) ids.push_back(t);
    }
    std::map<int, TagCells> cells;
    // Repeated ids are rendered once. Negative ids get no entry, so the closure has to return
    // before cells.at(id) for them.
    for (int id : ids) {
        if (id >= 0 && !cells.count(id)) cells[id] = tagCells(id);
    }
    const double pitch = size * (1 + spacing);
    const double gap = size * spacing;
    return [=](double x, double y) {
        // Small black squares fill the gaps where four tag corners meet (and
        // around the edge), so that every tag corner is a saddle point.
        const int gc = static_cast<int>(std::floor((x + gap) / pitch));
        const int gr = static_cast<int>(std::floor((y + gap) / pitch));
        // Square gc covers x from gc * pitch - gap up to gc * pitch. With size 1 and spacing 0.3
        // (pitch 1.3), x = 1.1 gives gc = 1 and 1.4 - 1.3 = 0.1 < 0.3, so it is inside in x. The
        // bounds include cols and rows because the far edge has squares too.
        if (gc >= 0 && gr >= 0 && gc <= cols && gr <= rows && x + gap - gc * pitch < gap &&
            y + gap - gr * pitch < gap) {
            return 0.0;
        }
        const int c = static_cast<int>(std::floor(x / pitch));
        const int r = static_cast<int>(std::floor(y / pitch));
        if (c < 0 || r < 0 || c >= cols || r >= rows) return 1.0;
        const double lx = x - c * pitch, ly = y - r * pitch;
        const int id = ids[r * cols + c];
        if (id < 0 || lx >= size || ly >= size) return 1.0;
        const int col = static_cast<int>(lx / size * 10);
        // The tag's top row is at the largest y.
        const int row = static_cast<int>((size - ly) / size * 10);
        // ly = 0 gives row 10, so this keeps the index inside the 10 x 10 cells.
        if (row < 0 || row > 9 || col > 9) return 1.0;
        return cells.at(id)[row][col] ? 0.0 : 1.0;
    };
}

TargetTexture checkerboardTexture(int cols, int rows, double square) {
    return [=](double x, double y) {
        // The + 1 moves the square before the origin to index 0: x = -0.5 * square gives c = 0,
        // and x = 0.5 * square gives c = 1.
        const int c = static_cast<int>(std::floor(x / square)) + 1;
        const int r = static_cast<int>(std::floor(y / square)) + 1;
        // The board has one square more than inner corners each way, and a white margin.
        if (c < 0 || r < 0 || c > cols || r > rows) return 1.0;
        return (c + r) % 2 == 0 ? 0.0 : 1.0;
    };
}

// Columns are d / 2 apart and odd ones are shifted by d / 2 in y. Testing only the nearest dot is
// enough, since the radius 0.2 d is below half the column distance, 0.25 d. With d = 2, the point
// (1.1, 3.2) gives i = 1, offset 1 and j = 1, so the centre is (1, 3) and the point is black.
TargetTexture circleGridTexture(int rows, int cols, double d) {
    return [=](double x, double y) {
        const int i = static_cast<int>(std::lround(x / (d / 2)));
        if (i < 0 || i >= cols) return 1.0;
        const double offset = i % 2 == 1 ? d / 2 : 0.0;
        const int j = static_cast<int>(std::lround((y - offset) / d));
        if (j < 0 || j >= rows) return 1.0;
        const double dx = x - i * d / 2, dy = y - (j * d + offset);
        return dx * dx + dy * dy <= (0.2 * d) * (0.2 * d) ? 0.0 : 1.0;
    };
}

cv::Mat renderTarget(const calib::CameraVariant &camera, const calib::lie::SE3 &cameraToTarget,
                     int width, int height, const TargetTexture &texture, int samples,
                     double background) {
    cv::Mat image(height, width, CV_8UC1);
    const Eigen::Matrix3d rotation = cameraToTarget.rotationMatrix();
    const Eigen::Vector3d centre = cameraToTarget.translation();
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            double sum = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    // Pixel centres are at integer coordinates.
                    const Eigen::Vector2d pixel(u - 0.5 + (sx + 0.5) / samples,
                                                v - 0.5 + (sy + 0.5) / samples);
                    Eigen::Vector4d ray;
                    double value = background;
                    if (camera.unproject(pixel, ray)) {
                        const Eigen::Vector3d direction = rotation * ray.head<3>();
                        // Solves centre.z + s * direction.z = 0. A camera at z = 2 with
                        // direction.z = -1 gives s = 2.
                        const double s = -centre.z() / direction.z();
                        // A negative s puts the plane behind the camera; a ray parallel to it
                        // gives infinity or NaN. Both keep the background.
                        if (s > 0 && std::isfinite(s)) {
                            const Eigen::Vector3d p = centre + s * direction;
                            value = texture(p.x(), p.y());
                        }
                    }
                    sum += value;
                }
            }
            // Maps black to 30, white to 230 and a background of 0.5 to 130, so the result fits in
            // 8 bits. samples must be at least 1.
            image.at<std::uint8_t>(v, u) =
                static_cast<std::uint8_t>(std::lround(30 + 200 * sum / (samples * samples)));
        }
    }
    return image;
}

std::shared_ptr<calib::GreyImage16> toGrey16(const cv::Mat &grey) {
    auto image = std::make_shared<calib::GreyImage16>(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y) {
        // Moves the 8 bits to the upper byte: 230 becomes 58880.
        for (int x = 0; x < grey.cols; ++x) (*image)(x, y) = grey.at<std::uint8_t>(y, x) << 8;
    }
    return image;
}

std::vector<Eigen::Vector2d> projectTargetPoints(const calib::CameraVariant &camera,
                                                 const calib::lie::SE3 &cameraToTarget,
                                                 const std::vector<Eigen::Vector4d> &points,
                                                 std::vector<bool> *visible, int width, int height,
                                                 double margin) {
    std::vector<Eigen::Vector2d> pixels;
    std::vector<bool> valid;
    // Projection needs target to camera, hence the inverse.
    camera.projectPoints(cameraToTarget.inverse().matrix(), points, pixels, valid);
    if (visible) {
        visible->assign(points.size(), false);
        // The result stays index-aligned with points, including entries that are not valid. With
        // the default zero size and margin, no point counts as visible.
        for (std::size_t i = 0; i < points.size(); ++i) {
            (*visible)[i] = valid[i] && pixels[i].x() >= margin && pixels[i].y() >= margin &&
                            pixels[i].x() <= width - 1 - margin && pixels[i].y() <= height - 1 - margin;
        }
    }
    return pixels;
}

calib::lie::SE3 viewOfTarget(double x, double y, double distance, double tiltX, double tiltY,
                             double roll) {
    // Looking down -z with the image's y axis along the target's -y: the
    // printed side seen the right way round.
    Eigen::Matrix3d facing;
    facing << 1, 0, 0, 0, -1, 0, 0, 0, -1;
    const Eigen::Matrix3d turn =
        (Eigen::AngleAxisd(tiltY, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(tiltX, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    const Eigen::Matrix3d rotation =
        turn * facing * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The same turn is applied to the offset and to the orientation, so the optical axis still
    // passes through (x, y, 0) at any tilt. Without tilt, x = 1, y = 2 and distance 3 put the
    // camera at (1, 2, 3), looking along (0, 0, -1).
    const Eigen::Vector3d position =
        Eigen::Vector3d(x, y, 0) + turn * Eigen::Vector3d(0, 0, distance);
    return calib::lie::SE3(Eigen::Quaterniond(rotation), position);
}

calib::CornerDetection syntheticDetection(const calib::CameraVariant &camera,
                                          const calib::lie::SE3 &cameraToTarget,
                                          const std::vector<Eigen::Vector4d> &points, int width,
                                          int height) {
    std::vector<bool> visible;
    const std::vector<Eigen::Vector2d> pixels =
        projectTargetPoints(camera, cameraToTarget, points, &visible, width, height, 0);
    calib::CornerDetection detection;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The id is the index in points, not a running count, so hidden points leave gaps in the
        // ids.
        if (visible[i]) detection.add(pixels[i], static_cast<int>(i), 2.0);
    }
    return detection;
}

} // namespace test
