/*
 * Serves a shared point cloud through the public interface. Counts and flags are read straight
 * from its arrays, single elements are copied out after a range check, and whole position and
 * normal arrays are lent as pointers into the cloud. The colour array is the exception: it is
 * packed from getRGB24 into the wrapper's own buffer.
 */
#include "api/mapping/point_cloud_wrapper.hpp"

#include <stdexcept>
#include <utility>

#include "util/point_cloud.hpp"

namespace slam {
namespace {

// The public vector is three packed floats, like Eigen's.
static_assert(sizeof(tervalo::Vector3f) == sizeof(Eigen::Vector3f));

// Normals go through here too, so a cloud without them throws for every index instead of returning
// zeros.
tervalo::Vector3f at(const std::vector<Eigen::Vector3f> &vector, std::size_t index) {
    if (index >= vector.size()) throw std::out_of_range("invalid vector subscript");
    const Eigen::Vector3f &v = vector[index];
    return {v.x(), v.y(), v.z()};
}

} // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud)
    : cloud(std::move(cloud)) {}

std::size_t PointCloudWrapper::size() const { return cloud->points.size(); }

bool PointCloudWrapper::empty() const { return cloud->points.empty(); }

bool PointCloudWrapper::hasNormals() const { return !cloud->normals.empty(); }

bool PointCloudWrapper::hasColors() const { return cloud->colors.size() > 0; }

tervalo::Vector3f PointCloudWrapper::getPosition(std::size_t index) const {
    return at(cloud->points, index);
}

tervalo::Vector3f PointCloudWrapper::getNormal(std::size_t index) const {
    return at(cloud->normals, index);
}

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(std::size_t index) const {
    // Tested before the range, so a cloud without colour channels gives black even for an index
    // past the end.
    if (cloud->colors.channels() == 0) return {0, 0, 0};
    if (index >= cloud->colors.size()) throw std::out_of_range("invalid vector subscript");
    return cloud->colors.getRgb(index);
}

const tervalo::Vector3f *PointCloudWrapper::getPositionData() const {
    if (cloud->points.empty()) return nullptr;
    return reinterpret_cast<const tervalo::Vector3f *>(cloud->points.data());
}

const tervalo::Vector3f *PointCloudWrapper::getNormalData() const {
    if (cloud->normals.empty()) return nullptr;
    return reinterpret_cast<const tervalo::Vector3f *>(cloud->normals.data());
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
    if (!hasColors()) return nullptr;
    // Consumers may read colours from several threads; the first call builds.
    std::call_once(rgb24Built, [this] {
        // Three bytes per point in point order: point i starts at byte 3 * i, so 100 points take
        // 300 bytes.
        const std::size_t n = size();
        rgb24.reserve(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::array<std::uint8_t, 3> rgb = getRGB24(i);
            rgb24.insert(rgb24.end(), rgb.begin(), rgb.end());
        }
    });
    return rgb24.data();
}

} // namespace slam
