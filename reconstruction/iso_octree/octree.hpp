#ifndef TERVALO_RECONSTRUCTION_ISO_OCTREE_OCTREE_HPP
#define TERVALO_RECONSTRUCTION_ISO_OCTREE_OCTREE_HPP

// isoOctree::Octree<float>: extracts the zero iso-surface of a scalar field as
// a closed triangle mesh over an adaptive octree. The caller implements
// Octree<float>::Traverser: it names the cube to mesh and its deepest level,
// decides which cells to subdivide and evaluates the field at lattice corners
// (below 0 is inside). extract() builds the tree, puts one vertex on every edge
// crossing (shared by all cells touching that edge, whatever their size), forms
// each leaf's iso-polygons from the case tables, closes the gaps where a coarse
// leaf borders finer ones, and splits the polygons into least-area triangles.
// Triangles face from the negative side toward the positive side (right-hand
// rule).
//
// Each extract() call owns its tree and tables for the duration of the call;
// it calls the traverser only on the calling thread. Calls on different
// threads do not interfere. Diagnostics are bare "IsoOctree ERROR: " and
// "IsoOctree WARNING: " lines on standard error; they degrade the mesh locally
// and never stop the extraction. Running out of memory throws.

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

// The deepest level whose lattice keys stay unique; deeper requests are cut here.
inline constexpr int MAX_SUPPORTED_DEPTH = 20;

struct RootCube {
    std::array<float, 3> center{0.0f, 0.0f, 0.0f};
    // Edge length of the cube.
    float size = 1.0f;
    // Depth of the finest cells; the root is depth 0 and depth d has edge size / 2^d.
    std::int32_t maxDepth = 0;
};

// A node's place: child c of (d; x, y, z) is (d + 1; 2x + (c & 1), 2y + ((c >> 1) & 1), 2z + (c >> 2)).
struct NodeIndex {
    std::int32_t depth = 0;
    std::array<std::int32_t, 3> offset{0, 0, 0};
};

// The cell a refinement decision is asked for.
struct CellInfo {
    std::array<std::int64_t, 3> offset{0, 0, 0};
    std::int32_t depth = 0;
    // World position of the cell's minimum corner.
    std::array<float, 3> corner{0.0f, 0.0f, 0.0f};
    // Edge length, size / 2^depth.
    float width = 0.0f;
};

// The extraction's output: world-space vertices and triangles indexing them.
struct IsoMesh {
    std::vector<std::array<std::uint64_t, 3>> triangles;
    std::vector<std::array<float, 3>> vertices;
};

template <typename Real> class Octree;

template <> class Octree<float> {
public:
    // The field and refinement policy of one extraction. The octree never owns
    // or deletes a traverser (hence the protected, non-virtual destructor).
    class Traverser {
    public:
        // Called often (every tree node); must be cheap and must not change
        // during an extraction.
        virtual const RootCube &rootCube() = 0;
        // True subdivides the cell. `values` are its corner values in corner
        // order. Never asked for cells at maxDepth.
        virtual bool shouldRefine(const CellInfo &cell, const float *values) = 0;
        // The field at a world position; called once per distinct lattice corner.
        virtual float valueAt(float x, float y, float z) = 0;

    protected:
        Traverser() = default;
        Traverser(const Traverser &) = default;
        Traverser &operator=(const Traverser &) = default;
        ~Traverser() = default;
    };

    // Replaces mesh.triangles and mesh.vertices with the zero iso-surface.
    static void extract(Traverser &traverser, IsoMesh &mesh);
};

} // namespace isoOctree

#endif
