#ifndef TERVALO_RECONSTRUCTION_SURFACE_SAMPLE_INDEX_HPP
#define TERVALO_RECONSTRUCTION_SURFACE_SAMPLE_INDEX_HPP

// SampleIndex: the surface samples of one build sorted by the Morton code of
// their position in a cube fitted around them, so that the samples of any
// octree cell are one contiguous range (two binary searches) and the samples
// near a point are found in a block of at most eight cells. Owned by the
// synchronous reconstruction and used by its worker thread only; the sample
// list given to build() must stay unchanged while the index is used.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/surface/lattice.hpp"
#include "reconstruction/surface/surface_sample.hpp"

namespace reconstruction {

class SampleIndex {
public:
    // Positions [first, last) in the sorted order.
    struct Range {
        std::size_t first = 0;
        std::size_t last = 0;
        std::size_t size() const { return last - first; }
        bool empty() const { return first == last; }
    };

    // Gaussian-weighted sums over the nearest samples of a point.
    struct NeighbourSums {
        Eigen::Vector3f position = Eigen::Vector3f::Zero();
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
        std::size_t count = 0;
        float weight = 0.0f;
    };

    static constexpr float CUBE_MARGIN = 1e-6f;

    // With refit, fits the cube first (keeping the old one for no samples);
    // then sorts the samples by code (ties keep list order).
    void build(const std::vector<SurfaceSample> &samples, bool refit);
    // The bounding box's midpoint and largest extent plus `margin`; false and
    // no change for no samples.
    bool fitCube(const std::vector<SurfaceSample> &samples, float margin);
    void clear();

    // The lattice coordinates of the depth-`depth` cell holding the position
    // (points on or beyond the upper faces fall into the last cell), or with
    // `nearest` of the nearest depth-`depth` corner (which may be 2^20).
    LatticePoint cellCoordinates(const Eigen::Vector3f &position, int depth, bool nearest) const;
    // The point at `fraction` of the depth-`depth` cell (0.5: its centre).
    Eigen::Vector3f cellPoint(const LatticePoint &coordinates, int depth, float fraction) const;
    Eigen::Vector3f cornerPosition(std::uint64_t corner) const;
    Eigen::Vector3f cellCenter(const NodeKey &key) const {
        return cellPoint(mortonDecode(key.code), key.depth, 0.5f);
    }
    // Edge length of a depth-`depth` cell.
    float cellSize(int depth) const;
    Range cellRange(std::uint64_t code, int depth) const;

    // Sums over up to k nearest samples within maxRadius of the position,
    // searched in a block of cells around the nearest corner that grows from
    // cells of about startRadius until it holds k samples; g = exp(-q2 / (2
    // sigmaSquared)) weighs a sample at squared distance q2.
    NeighbourSums nearestSamples(const Eigen::Vector3f &position, std::size_t k, float maxRadius,
                                 float startRadius, float sigmaSquared);
    // Weighted mean position and (unnormalised) normal of the `neighbours`
    // samples nearest to the position within two cells; false when fewer lie there.
    bool localFit(const Eigen::Vector3f &position, float cellSize, std::size_t neighbours,
                  Eigen::Vector3f &fittedPosition, Eigen::Vector3f &fittedNormal);

    const Eigen::Vector3f &center() const { return center_; }
    float size() const { return size_; }
    std::size_t sampleCount() const { return order_.size(); }
    // The sample at a position of the sorted order.
    const SurfaceSample &sampleAt(std::size_t sorted) const { return (*samples_)[order_[sorted]]; }

private:
    void keepNearest(std::uint64_t sample, float squaredDistance, std::size_t k, float maxSquared);

    Eigen::Vector3f center_ = Eigen::Vector3f::Zero();
    float size_ = 1.0f;
    const std::vector<SurfaceSample> *samples_ = nullptr;
    std::vector<std::uint64_t> order_;
    std::vector<std::uint64_t> codes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> scratch_;
    std::vector<std::pair<std::uint64_t, float>> heap_;
};

} // namespace reconstruction

#endif
