#ifndef TERVALO_TESTS_SUPPORT_RECONSTRUCTION_SCENE_HPP
#define TERVALO_TESTS_SUPPORT_RECONSTRUCTION_SCENE_HPP

// Synthetic key frames for the dense reconstruction: scenes of coloured
// rectangles (a box, a plane) whose colour is a smooth function of the world
// position, rendered through pinhole views into RGB images and point clouds
// (camera-frame points with normals toward the camera and the pixel colours),
// and wrapped in the public mapping types as key frames whose primary and RGB
// frames share the view's camera and pose. Deterministic; pure functions.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "examples/synthetic/render.hpp"
#include "tervalo/mapping.hpp"

namespace test {

// Frame sets of synthetic key frames; the derived-frame queries are not needed here.
class SyntheticFrameSet : public tervalo::mapping::FrameSet {
public:
    std::shared_ptr<tervalo::mapping::Frame>
    getAlignedDepthFrame(std::shared_ptr<const tervalo::mapping::Frame>) override {
        return nullptr;
    }
    std::shared_ptr<tervalo::mapping::Frame>
    getUndistortedFrame(std::shared_ptr<const tervalo::mapping::Frame>) override {
        return nullptr;
    }
};

class SyntheticPointCloud : public tervalo::mapping::PointCloud {
public:
    std::vector<tervalo::Vector3f> positions;
    // Empty, or one per point.
    std::vector<tervalo::Vector3f> normals;
    // Empty, or 3 bytes (R, G, B) per point.
    std::vector<std::uint8_t> rgb;

    std::size_t size() const override { return positions.size(); }
    bool empty() const override { return positions.empty(); }
    bool hasNormals() const override { return !normals.empty(); }
    bool hasColors() const override { return !rgb.empty(); }
    tervalo::Vector3f getPosition(std::size_t i) const override { return positions.at(i); }
    tervalo::Vector3f getNormal(std::size_t i) const override { return normals.at(i); }
    std::array<std::uint8_t, 3> getRGB24(std::size_t i) const override {
        return {rgb.at(3 * i), rgb.at(3 * i + 1), rgb.at(3 * i + 2)};
    }
    const tervalo::Vector3f *getPositionData() const override {
        return positions.empty() ? nullptr : positions.data();
    }
    const tervalo::Vector3f *getNormalData() const override {
        return normals.empty() ? nullptr : normals.data();
    }
    const std::uint8_t *getRGB24Data() const override { return rgb.empty() ? nullptr : rgb.data(); }
};

// A bounded rectangle: |u| <= halfU along axisU and |v| <= halfV along axisV.
struct ColoredRectangle {
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Vector3d axisU = Eigen::Vector3d::UnitX();
    Eigen::Vector3d axisV = Eigen::Vector3d::UnitY();
    double halfU = 0.5;
    double halfV = 0.5;

    Eigen::Vector3d normal() const { return axisU.cross(axisV); }
};

struct ColoredScene {
    std::vector<ColoredRectangle> rectangles;
    // R, G, B in 0..255 at a world point.
    std::function<Eigen::Vector3d(const Eigen::Vector3d &)> color;

    // The nearest rectangle a unit ray hits (its distance in t), or -1.
    int intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, double &t) const;
};

// A cube of edge 2 * halfSize centred at the origin; the colour is
// 128 + 100 * p / halfSize per axis (R along x, G along y, B along z).
ColoredScene makeColorBox(double halfSize);
// One large rectangle through `point` with the given normal, colour as the box's over 1 m.
ColoredScene makeColorPlane(const Eigen::Vector3d &point, const Eigen::Vector3d &normal,
                            double halfExtent);

// A view at `position` looking at `target`, image y toward -up.
PinholeView lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target,
                   const Eigen::Vector3d &up, int width = 320, int height = 240,
                   double focal = 200.0);

struct RenderedView {
    PinholeView view;
    // 8-bit R, G, B; black where nothing is seen.
    cv::Mat rgb;
    std::shared_ptr<SyntheticPointCloud> cloud;
};

// One ray per pixel centre; the cloud takes every `stride`-th pixel in both directions.
RenderedView renderColoredView(const ColoredScene &scene, const PinholeView &view, int stride = 2,
                               bool withNormals = true, bool withColors = true);

// A key frame whose primary and RGB frames are the view (RGB bitmap), with its cloud.
tervalo::mapping::KeyFrame makeKeyFrame(std::int64_t id, const RenderedView &rendered);

// The camera-to-world pose of a view as a public camera pose with its pinhole camera.
tervalo::CameraPose cameraPoseOf(const PinholeView &view);

} // namespace test

#endif
