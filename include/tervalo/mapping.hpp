#ifndef TERVALO_API_MAPPING_HPP
#define TERVALO_API_MAPPING_HPP

// Public outputs of the mapper: snapshots of the SLAM map (key frames with
// their frame sets and point clouds, map points) and the latest mesh of the
// dense reconstruction. A mapper output is built by the mapper on the SLAM
// thread and then only read: it is shared with the dense reconstruction and
// with the mapper callback, which runs on the session's delivery threads.
// Bitmaps, cameras, point clouds and meshes are shared between outputs, never
// copied; the records themselves are copied per output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tervalo/bitmap.hpp"
#include "tervalo/camera_pose.hpp"
#include "tervalo/types.hpp"

namespace tervalo {
namespace mapping {

// An AprilTag seen in a frame.
struct VisualMarker {
    int id = 0;
    // Metres; 0 when not available.
    float size = 0;
    PixelCoordinates center;
    std::array<PixelCoordinates, 4> corners;
    bool hasPose = false;
    // Camera to marker.
    Pose pose;
};

// One camera's image of a key frame, with the camera's pose at that instant.
// Copyable; a copy shares the image and the camera.
struct Frame {
    CameraPose cameraPose;
    // May be empty (the mapper releases images once they were delivered).
    std::shared_ptr<Bitmap> image;
    // Metres per depth unit; -1 for frames that are not depth frames.
    double depthScale = -1.0;
    std::vector<FeaturePoint> sparseFeatures;
    std::vector<VisualMarker> visualMarkers;
};

// The camera frames of one key frame, by role; each may be empty.
class FrameSet {
public:
    std::shared_ptr<Frame> primaryFrame;
    std::shared_ptr<Frame> secondaryFrame;
    std::shared_ptr<Frame> rgbFrame;
    std::shared_ptr<Frame> depthFrame;

    // The depth image re-projected into the target frame's camera.
    virtual std::shared_ptr<Frame> getAlignedDepthFrame(std::shared_ptr<const Frame> target) = 0;
    // The frame as seen by an undistorted pinhole camera (the frame itself
    // when it is not distorted).
    virtual std::shared_ptr<Frame>
    getUndistortedFrame(std::shared_ptr<const Frame> distortedFrame) = 0;
    virtual ~FrameSet() = default;
};

// Point cloud with position, and optional point normal and color data.
// Positions and normals are in the frame of the key frame's primary camera.
class PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    virtual Vector3f getPosition(std::size_t index) const = 0;
    virtual Vector3f getNormal(std::size_t index) const = 0;
    // R, G, B.
    virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;
    // Contiguous arrays, or null when the cloud has no such data.
    virtual const Vector3f *getPositionData() const = 0;
    virtual const Vector3f *getNormalData() const = 0;
    virtual const std::uint8_t *getRGB24Data() const = 0;
    virtual ~PointCloud() = default;
};

// A generic 3D mesh with a few optional properties (e.g., normals).
class Mesh {
public:
    struct Triangle {
        std::array<Vector3f, 3> positions;
        std::array<Vector3f, 3> normals;
    };

    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0;
    virtual std::size_t normalCount() const = 0;
    virtual std::size_t faceCount() const = 0;
    virtual Triangle getTriangle(std::size_t face) const = 0;
    // Contiguous arrays (faces as vertex-index and normal-index triples), or
    // null when the mesh has no such data.
    virtual const Vector3f *getPositionData() const = 0;
    virtual const Vector3f *getNormalData() const = 0;
    virtual const std::uint32_t *getFaceVertices() const = 0;
    virtual const std::uint32_t *getFaceNormals() const = 0;
    // Wavefront OBJ, with its material and texture files beside it.
    virtual void saveObj(const std::string &path) const = 0;
    virtual ~Mesh() = default;
};

struct KeyFrame {
    std::int64_t id = 0;
    std::shared_ptr<FrameSet> frameSet;
    // May be empty.
    std::shared_ptr<PointCloud> pointCloud;
    // World coordinates, rad/s.
    Vector3d angularVelocity;
};

struct Map {
    std::map<std::int64_t, std::shared_ptr<KeyFrame>> keyFrames;
    std::map<std::int64_t, Vector3d> mapPoints;
};

// One delivery of the mapper.
struct MapperOutput {
    std::shared_ptr<Map> map;
    // Key frames added, moved or removed since the previous output, newest first.
    std::vector<std::int64_t> updatedKeyFrames;
    // Map points added, moved or removed since the previous output, ascending.
    std::vector<std::int64_t> updatedMapPoints;
    // May be empty.
    std::shared_ptr<Mesh> mesh;
    // The last output, made when SLAM ends.
    bool finalMap = false;
};

} // namespace mapping
} // namespace tervalo

#endif
