#ifndef TERVALO_API_MAPPING_ALIGNER_HPP
#define TERVALO_API_MAPPING_ALIGNER_HPP

// slam::Aligner: re-projects the depth images of one depth camera into the
// geometry of one target camera, through a ray table computed once. Lives in
// the mapper's aligner cache; immutable after construction, so `align` may
// run on several threads at once.

#include <memory>
#include <utility>
#include <vector>

#include "tervalo/camera.hpp"
#include "tervalo/mapping.hpp"

namespace slam {

class Aligner {
public:
    // `depthToTarget` maps homogeneous depth-camera coordinates into target
    // coordinates (row-major).
    Aligner(std::shared_ptr<const tervalo::Camera> depthCamera,
            const tervalo::Matrix4d &depthToTarget, int targetWidth, int targetHeight,
            int depthWidth, int depthHeight);

    // A new frame with the target's camera pose and a zero-filled GRAY16
    // image of the target size holding, per pixel, the nearest re-projected
    // depth in the depth frame's units (0: none), clamped at 65535. Each
    // depth sample fills a square of (2 splatX + 1) x (2 splatY + 1) pixels.
    std::shared_ptr<tervalo::mapping::Frame> align(const tervalo::mapping::Frame &target,
                                                   const tervalo::mapping::Frame &depth) const;

    int getSplatX() const { return splatX; }
    int getSplatY() const { return splatY; }

private:
    std::shared_ptr<const tervalo::Camera> depthCamera;
    // Normalised coordinates per depth pixel (row-major); x = -1: no ray.
    std::vector<std::pair<double, double>> rays;
    tervalo::Matrix4d depthToTarget;
    int targetWidth;
    int targetHeight;
    int depthWidth;
    int depthHeight;
    int splatX;
    int splatY;
};

} // namespace slam

#endif
