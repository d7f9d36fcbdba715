#ifndef TERVALO_API_MAPPING_POINT_CLOUD_WRAPPER_HPP
#define TERVALO_API_MAPPING_POINT_CLOUD_WRAPPER_HPP

// slam::PointCloudWrapper: a key frame's point cloud (util::PointCloud, in the
// key frame's primary-camera coordinates) as the public
// tervalo::mapping::PointCloud. Shares the cloud, never copies it, except the
// RGB24 colour array, which is built on its first request and kept. Made by
// the mapper once per key frame and shared by every output; all operations
// may be called from any thread (the cloud is not changed once it reached
// the map; the lazy colour array is built under a once-flag).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tervalo/mapping.hpp"

namespace util {
struct PointCloud;
}

namespace slam {

class PointCloudWrapper : public tervalo::mapping::PointCloud {
public:
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    // Out of range: std::out_of_range "invalid vector subscript".
    tervalo::Vector3f getPosition(std::size_t index) const override;
    tervalo::Vector3f getNormal(std::size_t index) const override;
    // Grey is repeated into R, G and B; zeros for a cloud without colours.
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
    const tervalo::Vector3f *getPositionData() const override;
    const tervalo::Vector3f *getNormalData() const override;
    const std::uint8_t *getRGB24Data() const override;

private:
    std::shared_ptr<const util::PointCloud> cloud;
    mutable std::once_flag rgb24Built;
    mutable std::vector<std::uint8_t> rgb24;
};

} // namespace slam

#endif
