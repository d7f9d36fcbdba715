#ifndef TERVALO_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define TERVALO_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

// SyncReconstruction turns the current key frames of the SLAM map (poses,
// point clouds and, when texturing, RGB images) into one triangle mesh with
// per-vertex colours and optionally a texture atlas, rebuilding the whole
// geometry on every call. What persists between calls: the registry of
// key-frame cameras and poses, the images the texture renderer holds, and the
// random generator of the companion samples. Owned by the asynchronous
// reconstruction; one call at a time, on its worker thread (no locks inside).

#include <memory>
#include <vector>

#include "reconstruction/mesh.hpp"
#include "tervalo/mapping.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

class SyncReconstruction {
public:
    virtual ~SyncReconstruction() = default;

    // Replaces the mesh with the reconstruction of the key frames. Key frames
    // without a primary frame or a point cloud are skipped with a warning;
    // texturing without any registered RGB image warns and leaves the mesh
    // empty. Throws std::runtime_error for an invalid texture image.
    virtual void process(const std::vector<tervalo::mapping::KeyFrame> &keyFrames, Mesh &mesh) = 0;

    // The parameters must outlive the reconstruction.
    static std::unique_ptr<SyncReconstruction> create(const odometry::ParametersSlam &parameters);
};

} // namespace reconstruction

#endif
