#ifndef TERVALO_RECONSTRUCTION_RECONSTRUCTION_HPP
#define TERVALO_RECONSTRUCTION_RECONSTRUCTION_HPP

// Reconstruction: the dense reconstruction of the SLAM map on a worker thread
// of its own ("dense reconstruction"). SLAM creates it with build(), hands it
// every mapper output (update) and the RGB frame of each new key frame
// (addImageData), and takes the latest mesh (getLatestMesh) into its results.
// The worker rebuilds the whole mesh from the key frames of the latest
// accepted update with the synchronous reconstruction, into a mesh from the
// pool "Mesh allocator", and publishes it. Destroying the reconstruction stops
// the worker (a running build finishes first; with a mesh path, so does a
// pending one) and writes the latest mesh there as OBJ, MTL and PNG; a mesh
// without faces is not written, and an error line on stderr says so.
//
// The caller owns it through std::unique_ptr. update, addImageData, isBusy,
// waitUntilIdle and getLatestMesh may be called from any thread (one mutex
// guards the shared state; builds run without it); the destructor must not
// run on the worker thread. Build failures (including a full mesh pool) are
// reported as warnings and drop that build; they never end the process.

#include <memory>

#include "reconstruction/mesh.hpp"
#include "tervalo/mapping.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

class Reconstruction {
public:
    virtual ~Reconstruction() = default;

    // Makes the map's key frames the next set to build (an update that
    // arrives before a build starts replaces the pending one). Stored RGB
    // frames go back into their key frames' frame sets.
    virtual void update(std::shared_ptr<tervalo::mapping::MapperOutput> output) = 0;
    // Keeps a deep copy of the key frame's RGB frame (the first copy per id)
    // until the key frame arrives in an update. The key frame must have a
    // frame set with an RGB frame; a frame without an image is ignored.
    virtual void addImageData(const tervalo::mapping::KeyFrame &keyFrame) = 0;
    // Null before the first build.
    virtual std::shared_ptr<Mesh> getLatestMesh() = 0;
    // From an accepted update until the end of the build that consumes it.
    virtual bool isBusy() = 0;
    // Returns when not busy, checking every 20 ms.
    virtual void waitUntilIdle() = 0;

    // A new reconstruction when reconstructionEnabled is set, else null. The
    // parameters must outlive it.
    static std::unique_ptr<Reconstruction> build(const odometry::ParametersSlam &parameters);
};

} // namespace reconstruction

#endif
