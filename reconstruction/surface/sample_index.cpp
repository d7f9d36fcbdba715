/*
 * Sorts surface samples along a Morton curve and answers cell and nearest-neighbour queries from
 * the sorted codes. build fits the cube if asked, computes each sample's code in that cube and
 * fills codes_ and order_ in parallel: the code and the sample's place in the caller's list.
 * cellRange searches codes_, nearestSamples collects candidates from such ranges, and localFit
 * turns their weighted sums into means. Changing the cube without building again would leave the
 * codes out of step with it. The neighbour queries share heap_, so two of them must not run at
 * once.
 */
#include "reconstruction/surface/sample_index.hpp"

#include <algorithm>
#include <cmath>

namespace reconstruction {

void SampleIndex::build(const std::vector<SurfaceSample> &samples, bool refit) {
    // Has to come before the codes are computed, since they depend on center_ and size_.
    if (refit) fitCube(samples, CUBE_MARGIN);
    samples_ = &samples;
    scratch_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        scratch_[i] = {mortonEncode(cellCoordinates(samples[i].position, LATTICE_DEPTH, false)), i};
    }
    // Pairs compare by code, then by list position: the order is reproducible.
    std::sort(scratch_.begin(), scratch_.end());
    order_.resize(samples.size());
    codes_.resize(samples.size());
    for (std::size_t i = 0; i < scratch_.size(); ++i) {
        codes_[i] = scratch_[i].first;
        order_[i] = scratch_[i].second;
    }
}

bool SampleIndex::fitCube(const std::vector<SurfaceSample> &samples, float margin) {
    if (samples.empty()) return false;
    Eigen::Vector3f low = samples.front().position;
    Eigen::Vector3f high = low;
    for (const SurfaceSample &sample : samples) {
        low = low.cwiseMin(sample.position);
        high = high.cwiseMax(sample.position);
    }
    // The margin keeps the size above zero when all samples coincide, because cellCoordinates
    // divides by it. For a large extent it can be lost in float rounding; the clamping there still
    // puts samples on the upper faces into the last cell.
    size_ = (high - low).maxCoeff() + margin;
    center_ = 0.5f * (low + high);
    return true;
}

// Leaves the cube as it was; with no entries in order_, nearestSamples returns zero sums.
void SampleIndex::clear() {
    order_.clear();
    codes_.clear();
    scratch_.clear();
}

LatticePoint SampleIndex::cellCoordinates(const Eigen::Vector3f &position, int depth,
                                          bool nearest) const {
    LatticePoint result;
    const double cells = std::ldexp(1.0, depth);
    for (int k = 0; k < 3; ++k) {
        const double low = static_cast<double>(center_[k]) - 0.5 * static_cast<double>(size_);
        // Clamped before the conversion to unsigned, so positions outside the cube map to its
        // border instead of wrapping.
        const double u = std::clamp((position[k] - low) / size_, 0.0, 1.0);
        double t = cells * u;
        // At depth 2, u = 0.7 gives t = 2.8: the cell is 2, while the nearest corner is 3 (3.3 cut
        // off). At u = 1 the cell is held at 3, but the corner may be 4, which becomes 2^20 after
        // the shift.
        if (nearest) t += 0.5;
        auto c = static_cast<std::uint32_t>(t);
        if (!nearest) c = std::min(c, static_cast<std::uint32_t>(cells) - 1);
        result[k] = c << (LATTICE_DEPTH - depth);
    }
    return result;
}

Eigen::Vector3f SampleIndex::cellPoint(const LatticePoint &coordinates, int depth,
                                       float fraction) const {
    Eigen::Vector3f point;
    const float cells = std::ldexp(1.0f, depth);
    for (int k = 0; k < 3; ++k) {
        const float cell = static_cast<float>(coordinates[k] >> (LATTICE_DEPTH - depth));
        point[k] = (center_[k] - 0.5f * size_) + size_ * (cell + fraction) / cells;
    }
    return point;
}

Eigen::Vector3f SampleIndex::cornerPosition(std::uint64_t corner) const {
    // Corner codes have full resolution, so reading them at the deepest level works for the
    // corners of any depth.
    return cellPoint(mortonDecode(corner), LATTICE_DEPTH, 0.0f);
}

float SampleIndex::cellSize(int depth) const {
    return size_ / std::ldexp(1.0f, depth);
}

SampleIndex::Range SampleIndex::cellRange(std::uint64_t code, int depth) const {
    const std::uint64_t mask = depthMask(depth);
    // Masking keeps the sorted codes in order, so both binary searches are valid. A cell without
    // samples gives an empty range, with first equal to last.
    const std::uint64_t cell = code & mask;
    const auto first = std::partition_point(codes_.begin(), codes_.end(),
                                            [&](std::uint64_t c) { return (c & mask) < cell; });
    const auto last = std::partition_point(first, codes_.end(),
                                           [&](std::uint64_t c) { return (c & mask) <= cell; });
    return {static_cast<std::size_t>(first - codes_.begin()),
            static_cast<std::size_t>(last - codes_.begin())};
}

SampleIndex::NeighbourSums SampleIndex::nearestSamples(const Eigen::Vector3f &position,
                                                       std::size_t k, float maxRadius,
                                                       float startRadius, float sigmaSquared) {
    heap_.clear();
    NeighbourSums sums;
    if (order_.empty() || k == 0) return sums;
    // Chooses the finest depth whose cells are still at least startRadius wide, up to the deepest
    // level. With size 10 and startRadius 0.3, whole is 33 and the depth 5, with cells of 0.3125.
    // startRadius must be above zero.
    const auto whole = static_cast<long long>(size_ / startRadius);
    int depth = whole < 1 ? 0 : static_cast<int>(std::floor(std::log2(static_cast<double>(whole))));
    depth = std::min(depth, LATTICE_DEPTH);
    float radius = startRadius;
    std::array<NodeKey, 8> cells;
    int cellCount = 0;
    std::size_t total = 0;
    while (true) {
        // The position lies within half a cell of its nearest corner on each axis, so the block
        // around that corner covers at least half a cell on every side of it, as far as the cube
        // reaches.
        const std::uint64_t corner = mortonEncode(cellCoordinates(position, depth, true));
        cellCount = cellsAroundCorner(corner, depth, cells);
        total = 0;
        for (int c = 0; c < cellCount; ++c) total += cellRange(cells[c].code, depth).size();
        if (total >= k || total == order_.size() || depth == 0) break;
        --depth;
        radius *= 2.0f;
        // The coarser block would exceed maxRadius, so the depth step is undone; cells and total
        // still describe the block of that depth. With localFit's radii of 0.25 to 2 cells, at
        // most four block sizes are tried.
        if (radius > maxRadius) {
            ++depth;
            break;
        }
    }
    if (total == 0) return sums;
    const float maxSquared = maxRadius * maxRadius;
    for (int c = 0; c < cellCount; ++c) {
        const Range range = cellRange(cells[c].code, depth);
        for (std::size_t i = range.first; i < range.last; ++i) {
            // The block is a cube and may hold samples beyond maxRadius, so each distance is
            // checked in keepNearest.
            const float q2 = ((*samples_)[order_[i]].position - position).squaredNorm();
            keepNearest(order_[i], q2, k, maxSquared);
        }
    }
    for (const auto &[sample, q2] : heap_) {
        const float g = std::exp(-0.5f * q2 / sigmaSquared);
        sums.position += g * (*samples_)[sample].position;
        sums.normal += g * (*samples_)[sample].normal;
        sums.weight += g;
    }
    sums.count = heap_.size();
    return sums;
}

void SampleIndex::keepNearest(std::uint64_t sample, float squaredDistance, std::size_t k,
                              float maxSquared) {
    if (squaredDistance > maxSquared) return;
    const auto farther = [](const auto &a, const auto &b) { return a.second < b.second; };
    // Up to k entries the vector is unordered; on reaching k it becomes a heap with the farthest
    // sample in front. k must be at least 1, which nearestSamples ensures.
    if (heap_.size() < k) {
        heap_.emplace_back(sample, squaredDistance);
        if (heap_.size() == k) std::make_heap(heap_.begin(), heap_.end(), farther);
        return;
    }
    if (squaredDistance > heap_.front().second) return;
    // pop_heap moves the farthest entry to the back, where the new one overwrites it. A sample
    // exactly as far as the farthest also replaces it.
    std::pop_heap(heap_.begin(), heap_.end(), farther);
    heap_.back() = {sample, squaredDistance};
    std::push_heap(heap_.begin(), heap_.end(), farther);
}

bool SampleIndex::localFit(const Eigen::Vector3f &position, float cellSize, std::size_t neighbours,
                           Eigen::Vector3f &fittedPosition, Eigen::Vector3f &fittedNormal) {
    const float half = 0.5f * cellSize;
    const NeighbourSums sums =
        nearestSamples(position, neighbours, 2.0f * cellSize, 0.25f * cellSize, half * half);
    // Written as a negation so that a NaN weight fails too. On failure both outputs stay
    // untouched.
    if (!(sums.weight > 0.0f) || sums.count < neighbours) return false;
    fittedPosition = sums.position / sums.weight;
    fittedNormal = sums.normal / sums.weight;
    return true;
}

} // namespace reconstruction
