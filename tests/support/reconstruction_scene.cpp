/*
 * Ray-traces small scenes and packs the result as mapping key frames. A scene is a list of
 * rectangles plus a colour function of the world position; renderColoredView sends a ray per pixel
 * through ColoredScene::intersect and fills the image and the cloud in the same pass. makeKeyFrame
 * wraps that result, taking pose and intrinsics from cameraPoseOf. Views store a world-to-camera
 * transform, so code that needs the camera's place in the world inverts it as a rigid motion:
 * transposed rotation, then the negated product with the translation.
 */
#include "tests/support/reconstruction_scene.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "tervalo/camera.hpp"

namespace test {

// t doubles as the running bound: it holds the smallest positive ray parameter so far and stays
// infinite on a miss. Of two rectangles at the same distance the earlier one wins, because s must
// be strictly below t.
int ColoredScene::intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction,
                            double &t) const {
    int best = -1;
    t = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < rectangles.size(); ++i) {
        const ColoredRectangle &r = rectangles[i];
        const Eigen::Vector3d n = r.normal();
        const double denominator = n.dot(direction);
        // A ray parallel to the plane would divide by a value near zero.
        if (std::abs(denominator) < 1e-12) continue;
        const double s = n.dot(r.center - origin) / denominator;
        if (s <= 0.0 || s >= t) continue;
        const Eigen::Vector3d local = origin + s * direction - r.center;
        // Points on the edge count as hits. The axes must have unit length, or these projections
        // are not comparable with the half extents.
        if (std::abs(local.dot(r.axisU)) > r.halfU || std::abs(local.dot(r.axisV)) > r.halfV)
            continue;
        t = s;
        best = static_cast<int>(i);
    }
    return best;
}

// Faces are stored as -x, +x, -y, +y, -z, +z. The cyclic axes give both faces of a pair the normal
// +axes[a], so on the negative side it points into the box; renderColoredView orients normals
// itself.
ColoredScene makeColorBox(double halfSize) {
    ColoredScene scene;
    const Eigen::Vector3d axes[3] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
                                     Eigen::Vector3d::UnitZ()};
    for (int a = 0; a < 3; ++a) {
        for (double side : {-1.0, 1.0}) {
            ColoredRectangle face;
            face.center = side * halfSize * axes[a];
            face.axisU = axes[(a + 1) % 3];
            face.axisV = axes[(a + 2) % 3];
            face.halfU = face.halfV = halfSize;
            scene.rectangles.push_back(face);
        }
    }
    // On the box no coordinate exceeds halfSize, so the channels stay within 28..228 without
    // clamping: for halfSize 2 the point (2, 0, -1) gives (228, 128, 78). halfSize is captured by
    // value because the function outlives this call.
    scene.color = [halfSize](const Eigen::Vector3d &p) -> Eigen::Vector3d {
        return Eigen::Vector3d(128.0, 128.0, 128.0) + 100.0 * p / halfSize;
    };
    return scene;
}

ColoredScene makeColorPlane(const Eigen::Vector3d &point, const Eigen::Vector3d &normal,
                            double halfExtent) {
    ColoredScene scene;
    ColoredRectangle plane;
    plane.center = point;
    const Eigen::Vector3d n = normal.normalized();
    // The helper must not be parallel to n, or the cross product vanishes. Once |n.x| reaches 0.9,
    // |n.y| is at most about 0.44, so the y axis is a usable choice.
    const Eigen::Vector3d helper =
        std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    plane.axisU = helper.cross(n).normalized();
    // With this operand order axisU x axisV gives n back, so normal() agrees with the argument.
    plane.axisV = n.cross(plane.axisU);
    plane.halfU = plane.halfV = halfExtent;
    scene.rectangles.push_back(plane);
    // The plane may extend far from `point`, so the clamp matters here: a channel reaches 255 at
    // an offset of 1.27 and 0 at -1.28.
    scene.color = [point](const Eigen::Vector3d &p) -> Eigen::Vector3d {
        return (Eigen::Vector3d(128.0, 128.0, 128.0) + 100.0 * (p - point))
            .cwiseMax(0.0)
            .cwiseMin(255.0);
    };
    return scene;
}

// `target` must differ from `position`, and `up` must not be parallel to the viewing direction, or
// the axes below cannot be normalised.
PinholeView lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target,
                   const Eigen::Vector3d &up, int width, int height, double focal) {
    PinholeView view;
    view.width = width;
    view.height = height;
    view.fx = view.fy = focal;
    // Pixel centres lie at whole coordinates, so the middle of 320 columns, 0 to 319, is 159.5.
    view.cx = 0.5 * width - 0.5;
    view.cy = 0.5 * height - 0.5;
    const Eigen::Vector3d z = (target - position).normalized();
    const Eigen::Vector3d x = z.cross(up).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d rotation;
    // The camera axes in world coordinates form the rows, which makes this the world-to-camera
    // rotation.
    rotation.row(0) = x;
    rotation.row(1) = y;
    rotation.row(2) = z;
    view.worldToCamera.setIdentity();
    view.worldToCamera.topLeftCorner<3, 3>() = rotation;
    view.worldToCamera.topRightCorner<3, 1>() = -rotation * position;
    return view;
}

RenderedView renderColoredView(const ColoredScene &scene, const PinholeView &view, int stride,
                               bool withNormals, bool withColors) {
    RenderedView rendered;
    rendered.view = view;
    rendered.rgb = cv::Mat::zeros(view.height, view.width, CV_8UC3);
    rendered.cloud = std::make_shared<SyntheticPointCloud>();
    const Eigen::Matrix3d cameraToWorld = view.worldToCamera.topLeftCorner<3, 3>().transpose();
    const Eigen::Vector3d center = -cameraToWorld * view.worldToCamera.topRightCorner<3, 1>();
    for (int y = 0; y < view.height; ++y) {
        for (int x = 0; x < view.width; ++x) {
            const Eigen::Vector3d local((x - view.cx) / view.fx, (y - view.cy) / view.fy, 1.0);
            // Normalised so that the t returned by intersect is a distance.
            const Eigen::Vector3d direction = (cameraToWorld * local).normalized();
            double t;
            const int hit = scene.intersect(center, direction, t);
            // A miss leaves the pixel black and adds nothing to the cloud, so the cloud can hold
            // fewer points than the stride grid has nodes.
            if (hit < 0) continue;
            const Eigen::Vector3d point = center + t * direction;
            const Eigen::Vector3d color = scene.color(point);
            cv::Vec3b &pixel = rendered.rgb.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) pixel[c] = cv::saturate_cast<std::uint8_t>(color[c]);
            // Thinning applies to the cloud only; the pixel is already written. `stride` must not
            // be zero.
            if (x % stride != 0 || y % stride != 0) continue;
            const Eigen::Vector3d cameraPoint = view.worldToCamera.topLeftCorner<3, 3>() * point +
                                                view.worldToCamera.topRightCorner<3, 1>();
            rendered.cloud->positions.push_back({static_cast<float>(cameraPoint.x()),
                                                 static_cast<float>(cameraPoint.y()),
                                                 static_cast<float>(cameraPoint.z())});
            if (withNormals) {
                Eigen::Vector3d normal = scene.rectangles[hit].normal();
                // A rectangle's normal may face either way, so it is flipped against the ray
                // before being rotated into the camera frame.
                if (normal.dot(direction) > 0.0) normal = -normal;
                const Eigen::Vector3d local = view.worldToCamera.topLeftCorner<3, 3>() * normal;
                rendered.cloud->normals.push_back({static_cast<float>(local.x()),
                                                   static_cast<float>(local.y()),
                                                   static_cast<float>(local.z())});
            }
            // Read back from the pixel, so cloud colours carry the same rounding and clamping as
            // the image.
            if (withColors)
                rendered.cloud->rgb.insert(rendered.cloud->rgb.end(),
                                           {pixel[0], pixel[1], pixel[2]});
        }
    }
    return rendered;
}

tervalo::CameraPose cameraPoseOf(const PinholeView &view) {
    tervalo::CameraPose cameraPose;
    const Eigen::Matrix3d rotation = view.worldToCamera.topLeftCorner<3, 3>().transpose();
    const Eigen::Vector3d position = -rotation * view.worldToCamera.topRightCorner<3, 1>();
    const Eigen::Quaterniond q(rotation);
    cameraPose.pose.position = {position.x(), position.y(), position.z()};
    // The order is x, y, z, w, while Eigen's own four-number constructor takes w first.
    cameraPose.pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    const tervalo::Matrix3d k{{{view.fx, 0.0, view.cx}, {0.0, view.fy, view.cy}, {0.0, 0.0, 1.0}}};
    cameraPose.camera = tervalo::Camera::buildPinhole(k, view.width, view.height);
    return cameraPose;
}

tervalo::mapping::KeyFrame makeKeyFrame(std::int64_t id, const RenderedView &rendered) {
    auto frame = std::make_shared<tervalo::mapping::Frame>();
    frame->cameraPose = cameraPoseOf(rendered.view);
    // Created with the size and channel layout of the rendered image, because copyTo allocates a
    // new buffer when the destination does not match, and the pixels would then miss the bitmap.
    std::shared_ptr<tervalo::Bitmap> image = tervalo::Bitmap::create(
        rendered.view.width, rendered.view.height, tervalo::ColorFormat::RGB);
    rendered.rgb.copyTo(image->asOpenCV(false));
    frame->image = image;
    auto frameSet = std::make_shared<SyntheticFrameSet>();
    frameSet->primaryFrame = frame;
    frameSet->rgbFrame = frame;
    tervalo::mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    // The cloud is shared, not copied: later changes to rendered.cloud show up in the key frame.
    keyFrame.pointCloud = rendered.cloud;
    return keyFrame;
}

} // namespace test
