/*
 * Reprojects a depth image into the view of another camera, giving a 16-bit depth image of the
 * target's size. The constructor computes one ray per depth pixel, so that align only has to
 * scale, transform and project each sample. Where several samples land on one target pixel, the
 * nearest wins, and zero means no depth in both input and output. align only reads the members, so
 * one Aligner serves many frame pairs as long as camera, transform and sizes stay the same.
 */
#include "api/mapping/aligner.hpp"

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>

#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Number of extra pixels to paint on each side of a hit, so that a smaller depth image leaves
// fewer holes in a larger target. The 0.01 keeps exact ratios from reaching the next step: 640
// over 640 gives 0.99 and thus 0, 1920 over 640 gives 2.99 and thus 2, a block 5 pixels wide.
int splatOf(int target, int depth) {
    const int splat = static_cast<int>(static_cast<double>(target) / depth - 0.01);
    return splat < 1 ? 0 : splat;
}

} // namespace

Aligner::Aligner(std::shared_ptr<const tervalo::Camera> depthCamera,
                 const tervalo::Matrix4d &depthToTarget, int targetWidth, int targetHeight,
                 int depthWidth, int depthHeight)
    : depthCamera(std::move(depthCamera)), depthToTarget(depthToTarget),
      targetWidth(targetWidth), targetHeight(targetHeight), depthWidth(depthWidth),
      depthHeight(depthHeight), splatX(splatOf(targetWidth, depthWidth)),
      splatY(splatOf(targetHeight, depthHeight)) {
    TERVALO_CHECK(targetWidth > 0 && targetHeight > 0 && depthWidth > 0 && depthHeight > 0);
    // A first component of -1.0 marks a pixel without a usable ray; align skips it.
    rays.assign(static_cast<std::size_t>(depthWidth) * depthHeight, {-1.0, -1.0});
    for (int y = 0; y < depthHeight; ++y) {
        for (int x = 0; x < depthWidth; ++x) {
            tervalo::Vector3d ray;
            const tervalo::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
            // Uses the member because the parameter of the same name has been moved from. The
            // negated comparison also rejects a NaN, and the division below needs a positive z.
            if (!this->depthCamera->pixelToRay(pixel, ray) || !(ray.z > 0)) continue;
            rays[x + static_cast<std::size_t>(y) * depthWidth] = {ray.x / ray.z, ray.y / ray.z};
        }
    }
}

std::shared_ptr<tervalo::mapping::Frame> Aligner::align(const tervalo::mapping::Frame &target,
                                                        const tervalo::mapping::Frame &depth) const {
    // The zero fill matters: the nearest-wins test below reads zero as a pixel not yet written.
    std::shared_ptr<util::Bitmap> output =
        util::Bitmap::createZeroedWithFormat(targetWidth, targetHeight, tervalo::ColorFormat::GRAY16);
    const cv::Mat &source = static_cast<const util::Bitmap &>(*depth.image).asMat();
    // The rows are read as 16-bit values and `rays` is indexed by the depth size, so another type
    // or size would read wrong or out-of-range memory.
    TERVALO_CHECK(source.type() == CV_16UC1 && source.cols == depthWidth && source.rows == depthHeight);
    cv::Mat &result = output->asMat();
    const double scale = depth.depthScale;
    const tervalo::Matrix4d &m = depthToTarget;
    const tervalo::Camera &targetCamera = *target.cameraPose.camera;

    for (int y = 0; y < depthHeight; ++y) {
        const std::uint16_t *row = source.ptr<std::uint16_t>(y);
        for (int x = 0; x < depthWidth; ++x) {
            const std::uint16_t d = row[x];
            if (d == 0) continue;
            const auto &[u, w] = rays[x + static_cast<std::size_t>(y) * depthWidth];
            if (u == -1.0) continue;
            // The stored rays have z equal to 1, so multiplying by the depth gives the point: raw
            // 2000 at scale 0.001 is z = 2.
            const double z = static_cast<double>(static_cast<float>(d * scale));
            const double p[4] = {z * u, z * w, z, 1.0};
            double q[4];
            for (int i = 0; i < 4; ++i) {
                q[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3] * p[3];
            }
            const tervalo::Vector3d point{q[0] / q[3], q[1] / q[3], q[2] / q[3]};
            tervalo::PixelCoordinates pixel;
            if (!targetCamera.rayToPixel(point, pixel)) continue;
            const int px = static_cast<int>(pixel.x);
            const int py = static_cast<int>(pixel.y);
            if (px < 0 || px >= targetWidth || py < 0 || py >= targetHeight) continue;
            // A point behind the target has no depth there; beyond the 16-bit
            // range it clamps instead of wrapping into a near value.
            const double units = point.z / scale;
            // Written as a negation so that NaN is dropped too. Values below 1 would truncate to
            // 0, which means no depth.
            if (!(units >= 1.0)) continue;
            const std::uint16_t v = units >= 65535.0 ? 65535 : static_cast<std::uint16_t>(units);
            for (int r = std::max(0, py - splatY); r <= py + splatY && r < targetHeight; ++r) {
                std::uint16_t *out = result.ptr<std::uint16_t>(r);
                for (int c = std::max(0, px - splatX); c <= px + splatX && c < targetWidth; ++c) {
                    // Keeps the smaller depth, so a near surface hides a far one whatever the scan
                    // order.
                    if (out[c] == 0 || v < out[c]) out[c] = v;
                }
            }
        }
    }

    auto frame = std::make_shared<tervalo::mapping::Frame>();
    // The result takes the target's pose but the depth frame's scale, since its values were
    // divided by that scale.
    frame->cameraPose = target.cameraPose;
    frame->image = std::move(output);
    frame->depthScale = depth.depthScale;
    return frame;
}

} // namespace slam
