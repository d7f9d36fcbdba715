/*
 * Collects candidate views per face, then scales their weights by how deep the face lies inside
 * the view's region of the mesh and by how near it is to faces where that view already leads.
 * Distances are counted in rings of neighbouring vertices by RegionRings, which serves one view at
 * a time. weightCandidates also builds viewFaces, the index from view to faces that pruneViews
 * reads, so candidates are cleared, added, weighted and only then pruned; getCandidates afterwards
 * returns the final order.
 */
#include "reconstruction/texture/uv_mapper.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace reconstruction {
namespace {

// Breadth-first rings inside one view's region of the mesh. Membership marks
// are generation stamps, so nothing is cleared per view.
class RegionRings {
public:
    void reset(std::size_t vertexCount) {
        region.assign(vertexCount, 0);
        weighted.assign(vertexCount, 0);
        inRing.assign(vertexCount, 0);
        queued.assign(vertexCount, 0);
        weight.assign(vertexCount, 0.0f);
        generation = ringGeneration = 0;
    }

    // Starts a region: its vertices, with no ring weights yet.
    void beginRegion() {
        ++generation;
        members.clear();
    }
    void addToRegion(std::int32_t v) {
        if (region[v] == generation) return;
        region[v] = generation;
        members.push_back(v);
    }
    bool inRegion(std::int32_t v) const { return region[v] == generation; }
    const std::vector<std::int32_t> &regionMembers() const { return members; }

    // Gives ring i (starting from `seeds`) the weight ringWeight(i), for at
    // most `rings` rings, then `rest` to the region's unreached vertices.
    void assign(std::vector<std::int32_t> seeds, int rings,
                const std::function<float(int)> &ringWeight, float rest,
                const std::vector<std::int32_t> &neighbourOffsets,
                const std::vector<std::int32_t> &neighbours) {
        std::vector<std::int32_t> next;
        for (int i = 0; !seeds.empty() && i < rings; ++i) {
            ++ringGeneration;
            // The whole ring is stamped before any of it is expanded, so seeds that neighbour each
            // other do not queue one another for the next ring.
            for (std::int32_t v : seeds) inRing[v] = ringGeneration;
            next.clear();
            for (std::int32_t v : seeds) {
                weight[v] = ringWeight(i);
                weighted[v] = generation;
                for (std::int32_t n = neighbourOffsets[v]; n < neighbourOffsets[v + 1]; ++n) {
                    const std::int32_t w = neighbours[n];
                    if (weighted[w] == generation || inRing[w] == ringGeneration ||
                        region[w] != generation || queued[w] == ringGeneration) {
                        continue;
                    }
                    // This stamp keeps a vertex reached from two ring members from entering the
                    // next ring twice.
                    queued[w] = ringGeneration;
                    next.push_back(w);
                }
            }
            seeds.swap(next);
        }
        // With no seeds the loop above does nothing and the whole region gets `rest`: 1 for a view
        // without a border, 0 for a view that is nowhere the best.
        for (std::int32_t v : members) {
            if (weighted[v] == generation) continue;
            weight[v] = rest;
            weighted[v] = generation;
        }
    }

    // Meaningful just for members of the current region after assign; other vertices may still
    // hold values from an earlier view.
    float weightOf(std::int32_t v) const { return weight[v]; }

private:
    // region and weighted are compared with generation, inRing and queued with ringGeneration.
    std::vector<std::uint32_t> region, weighted, inRing, queued;
    std::vector<float> weight;
    std::vector<std::int32_t> members;
    std::uint32_t generation = 0;
    std::uint32_t ringGeneration = 0;
};

class UVMapperImpl : public UVMapper {
public:
    void clearCandidates() override {
        faceCandidates.clear();
        viewFaces.clear();
    }

    void addCandidate(std::int32_t face, const ViewCandidate &candidate) override {
        faceCandidates[face].push_back(candidate);
    }

    void getCandidates(std::int32_t face, std::vector<ViewCandidate> &out) const override {
        out.clear();
        const auto it = faceCandidates.find(face);
        if (it != faceCandidates.end()) out = it->second;
    }

    void weightCandidates(const isoOctree::IsoMesh &mesh) override {
        buildNeighbours(mesh);
        viewFaces.clear();
        for (const auto &[face, candidates] : faceCandidates) {
            for (const ViewCandidate &candidate : candidates)
                viewFaces[candidate.viewId].insert(face);
        }
        // Border pass: 0 on the border of a view's region, 0.2 .. 0.8 on the
        // next four rings inwards, 1 deeper inside.
        for (const auto &[view, faces] : viewFaces) {
            collectRegion(faces);
            std::vector<std::int32_t> border;
            // A vertex is on the border when it shares a face with a vertex outside the region; an
            // open edge of the mesh itself does not count.
            for (std::int32_t v : rings.regionMembers()) {
                for (std::int32_t n = neighbourOffsets[v]; n < neighbourOffsets[v + 1]; ++n) {
                    if (!rings.inRegion(neighbours[n])) {
                        border.push_back(v);
                        break;
                    }
                }
            }
            rings.assign(
                std::move(border), 5, [](int i) { return static_cast<float>(i) / 5.0f; }, 1.0f,
                neighbourOffsets, neighbours);
            scaleByRings(view, faces);
        }
        // The next pass takes the front candidate as the best. It lowers weights view by view but
        // sorts only once it is done, so every view is judged by the same order, the one left by
        // the border pass.
        sortAll();
        // Consistency pass: 1 where the view is the face's best, 0.5 one ring
        // away, 0 elsewhere in its region.
        for (const auto &[view, faces] : viewFaces) {
            collectRegion(faces);
            std::vector<std::int32_t> best;
            for (std::int32_t face : faces) {
                const std::vector<ViewCandidate> &candidates = faceCandidates.at(face);
                if (candidates.empty() || candidates.front().viewId != view) continue;
                for (std::uint64_t v : triangle(face)) best.push_back(static_cast<std::int32_t>(v));
            }
            // Adjacent faces share corners, so vertices repeat here, and assign does not check its
            // seeds for duplicates.
            std::sort(best.begin(), best.end());
            best.erase(std::unique(best.begin(), best.end()), best.end());
            // A face with corner weights 1, 0.5 and 0.5 keeps two thirds of its weight: 0.9
            // becomes 0.6. A face with all corners past the second ring drops to 0 and loses the
            // view in the trim below.
            rings.assign(
                std::move(best), 2, [](int i) { return 1.0f - 0.5f * static_cast<float>(i); }, 0.0f,
                neighbourOffsets, neighbours);
            scaleByRings(view, faces);
        }
        sortAll();
        for (auto &entry : faceCandidates) {
            // The order is descending, so trimming from the back is enough. A list can end up
            // empty while its entry and the face in viewFaces remain, hence the empty checks in
            // pruneViews.
            std::vector<ViewCandidate> &candidates = entry.second;
            while (!candidates.empty() && candidates.back().weight <= 0.0f) candidates.pop_back();
        }
    }

    void pruneViews(std::int32_t maxViews, std::vector<std::int64_t> &removed) override {
        removed.clear();
        while (viewFaces.size() > static_cast<std::size_t>(std::max(maxViews, 0))) {
            // 0 stands for nothing chosen yet, which works because view 0 is passed over below.
            std::int64_t chosen = 0;
            std::size_t fewest = 0;
            for (const auto &[view, faces] : viewFaces) {
                if (view == 0) continue;
                std::size_t count = 0;
                for (std::int32_t face : faces) {
                    // Counts are taken afresh each round, because removing a view can move another
                    // to the front of a face's list.
                    const std::vector<ViewCandidate> &candidates = faceCandidates.at(face);
                    if (!candidates.empty() && candidates.front().viewId == view) ++count;
                }
                // The strict comparison and rising ids settle ties for the lowest id: counts 7, 2,
                // 2 and 4 for views 3, 5, 8 and 9 choose view 5.
                if (chosen == 0 || count < fewest) {
                    chosen = view;
                    fewest = count;
                }
            }
            // Stops altogether rather than trying the next-fewest view, so more than maxViews
            // views can remain.
            if (chosen == 0 || chosen == viewFaces.begin()->first ||
                chosen == viewFaces.rbegin()->first) {
                break;
            }
            for (std::int32_t face : viewFaces.at(chosen)) {
                std::vector<ViewCandidate> &candidates = faceCandidates.at(face);
                candidates.erase(
                    std::remove_if(candidates.begin(), candidates.end(),
                                   [&](const ViewCandidate &c) { return c.viewId == chosen; }),
                    candidates.end());
            }
            viewFaces.erase(chosen);
            removed.push_back(chosen);
        }
    }

private:
    const std::array<std::uint64_t, 3> &triangle(std::int32_t face) const {
        return mesh_->triangles.at(static_cast<std::size_t>(face));
    }

    // Per vertex the vertices that share a face with it, itself included.
    void buildNeighbours(const isoOctree::IsoMesh &mesh) {
        mesh_ = &mesh;
        std::size_t vertexCount = 0;
        for (const auto &t : mesh.triangles) {
            for (std::uint64_t v : t) vertexCount = std::max<std::size_t>(vertexCount, v + 1);
        }
        pairs.clear();
        for (const auto &t : mesh.triangles) {
            for (std::uint64_t a : t) {
                for (std::uint64_t b : t) {
                    pairs.emplace_back(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
                }
            }
        }
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        // The neighbours of v end up in entries neighbourOffsets[v] up to, but not including,
        // neighbourOffsets[v + 1]. Triangles (0, 1, 2) and (1, 2, 3) give 18 pairs, 14 of them
        // distinct; the counts 3, 4, 4, 3 add up to offsets 0, 3, 7, 11, 14.
        neighbourOffsets.assign(vertexCount + 1, 0);
        neighbours.resize(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            neighbours[i] = pairs[i].second;
            // Counting one slot ahead lets the running sum below leave the start of v's entries in
            // slot v.
            ++neighbourOffsets[pairs[i].first + 1];
        }
        for (std::size_t v = 0; v < vertexCount; ++v)
            neighbourOffsets[v + 1] += neighbourOffsets[v];
        rings.reset(vertexCount);
    }

    void collectRegion(const absl::flat_hash_set<std::int32_t> &faces) {
        rings.beginRegion();
        for (std::int32_t face : faces) {
            for (std::uint64_t v : triangle(face)) rings.addToRegion(static_cast<std::int32_t>(v));
        }
    }

    // Multiplies the view's candidates by the mean ring weight of their face.
    void scaleByRings(std::int64_t view, const absl::flat_hash_set<std::int32_t> &faces) {
        for (std::int32_t face : faces) {
            float mean = 0.0f;
            for (std::uint64_t v : triangle(face)) {
                const double w = rings.weightOf(static_cast<std::int32_t>(v));
                mean = static_cast<float>(w / 3.0 + mean);
            }
            for (ViewCandidate &candidate : faceCandidates.at(face)) {
                if (candidate.viewId == view) candidate.weight *= mean;
            }
        }
    }

    void sortAll() {
        for (auto &entry : faceCandidates) {
            std::stable_sort(
                entry.second.begin(), entry.second.end(),
                [](const ViewCandidate &a, const ViewCandidate &b) { return a.weight > b.weight; });
        }
    }

    absl::flat_hash_map<std::int32_t, std::vector<ViewCandidate>> faceCandidates;
    // Increasing view id: the passes and the pruning depend on it.
    std::map<std::int64_t, absl::flat_hash_set<std::int32_t>> viewFaces;
    // Set by weightCandidates and read only while it runs, so the mesh need not outlive that call.
    const isoOctree::IsoMesh *mesh_ = nullptr;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    std::vector<std::int32_t> neighbourOffsets;
    std::vector<std::int32_t> neighbours;
    RegionRings rings;
};

} // namespace

std::unique_ptr<UVMapper> UVMapper::create() {
    return std::make_unique<UVMapperImpl>();
}

} // namespace reconstruction
