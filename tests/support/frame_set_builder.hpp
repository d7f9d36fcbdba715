#ifndef TERVALO_TESTS_SUPPORT_FRAME_SET_BUILDER_HPP
#define TERVALO_TESTS_SUPPORT_FRAME_SET_BUILDER_HPP

// Frame sets over test images, built and configured the way the public
// interface does it: input records referring to the images, pinhole cameras
// per frame, IMU-to-camera transforms from the "calibration". The builder
// keeps every image it was given alive for as long as it lives. Header-only:
// its users link tervalo_tracker.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "config/parameters.hpp"
#include "tervalo/input_frame_set.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"

namespace test {

// Two 32 x 24 pinhole cameras 10 cm apart: frame sets that are cheap to track.
inline std::vector<PinholeView> smallStereoViews() {
    std::vector<PinholeView> views = pinholeRow(2, 0.1);
    for (PinholeView &view : views) {
        view.width = 32;
        view.height = 24;
        view.fx = view.fy = 30.0;
        view.cx = 15.5;
        view.cy = 11.5;
    }
    return views;
}

class FrameSetBuilder {
public:
    // One camera per view; the IMU is at the world origin, so each view's
    // world-to-camera pose is also its IMU-to-camera transform.
    FrameSetBuilder(const odometry::Parameters &parameters, const std::vector<PinholeView> &views)
        : parameters(parameters) {
        for (const PinholeView &view : views) {
            tracker::Camera::Parameters p;
            p.focalLengthX = view.fx;
            p.focalLengthY = view.fy;
            p.principalPointX = view.cx;
            p.principalPointY = view.cy;
            cameras.push_back(tracker::Camera::create(p, view.width, view.height));
            imuToCameras.push_back(view.worldToCamera);
            sizes.push_back({view.width, view.height});
        }
    }

    // Any camera models; imuToCameras[k] is camera k's IMU-to-camera transform.
    FrameSetBuilder(const odometry::Parameters &parameters,
                    std::vector<std::shared_ptr<const tracker::Camera>> cameraModels,
                    const std::vector<Eigen::Matrix4d> &imuToCameraTransforms)
        : parameters(parameters), cameras(std::move(cameraModels)),
          imuToCameras(imuToCameraTransforms) {
        for (const auto &camera : cameras) {
            int width = 0, height = 0;
            camera->getDimensions(width, height);
            sizes.push_back({width, height});
        }
    }

    // An empty matrix makes that frame missing (no image); 16-bit matrices
    // give GRAY16 frames, all others GRAY.
    std::shared_ptr<tracker::FrameSet> make(const std::vector<cv::Mat> &images, double time = 0.0,
                                            int frameNumber = 0) {
        std::vector<tervalo::InputFrameSetEntry> entries;
        for (std::size_t k = 0; k < images.size(); ++k) {
            tervalo::InputFrameSetEntry entry;
            entry.width = sizes[k].first;
            entry.height = sizes[k].second;
            entry.colorFormat = images[k].type() == CV_16UC1 ? tervalo::ColorFormat::GRAY16
                                                              : tervalo::ColorFormat::GRAY;
            if (!images[k].empty()) {
                kept.push_back(images[k].isContinuous() ? images[k] : images[k].clone());
                entry.data = kept.back().data;
                entry.stride = static_cast<int>(kept.back().step[0]);
            }
            if (editEntry) editEntry(k, entry);
            entries.push_back(entry);
        }
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->setFromInput({entries.data(), entries.size(), time, frameNumber}, config, -1);
        for (std::size_t k = 0; k < images.size(); ++k) frameSet->frames[k]->camera = cameras[k];
        if (beforeConfigure) beforeConfigure(*frameSet);
        std::vector<std::size_t> frameToCamera;
        for (std::size_t k = 0; k < images.size(); ++k) frameToCamera.push_back(k);
        config = frameSet->configure(config, frameToCamera, imuToCameras, {}, parameters);
        return frameSet;
    }

    // Optional: adjusts each input record (depth flag, caller features, ...)
    // before the frame set reads it; pointers in it must stay valid until
    // make returns.
    std::function<void(std::size_t frame, tervalo::InputFrameSetEntry &entry)> editEntry;
    // Optional: runs on the filled frame set before it is configured (to
    // fill the legacy image slots, for example).
    std::function<void(tracker::FrameSet &frameSet)> beforeConfigure;

    const odometry::Parameters &parameters;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::vector<std::pair<int, int>> sizes;
    std::shared_ptr<const tracker::FrameSetConfig> config;
    std::deque<cv::Mat> kept;
};

} // namespace test

#endif
