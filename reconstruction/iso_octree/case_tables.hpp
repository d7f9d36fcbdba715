#ifndef TERVALO_RECONSTRUCTION_ISO_OCTREE_CASE_TABLES_HPP
#define TERVALO_RECONSTRUCTION_ISO_OCTREE_CASE_TABLES_HPP

// The iso-surface case tables: for every pattern of "below the iso-value"
// corner bits, the closed loops of cube edges whose crossings form the cell's
// iso-polygons. All of them come from one rule, marching squares on the six
// faces, whose segments are joined into loops; seen from outside the cube the
// set corners lie right of every segment, so loops are oriented alike (the
// right-hand normal points from below the iso-value to above it).
//
// The resolved tables also take one flag per face that decides the two
// ambiguous face patterns (set corners on a diagonal): flag 0 cuts off each set
// corner, flag 1 joins the set corners across the face.
//
// caseTables() generates the tables on its first call, exactly once per
// process, and is safe to call from any number of threads at once; the tables
// are read-only afterwards and live until the process ends.

#include <array>
#include <cstdint>
#include <vector>

#include "reconstruction/iso_octree/cube_numbering.hpp"

namespace isoOctree {

// Square numbering: corner j = u + 2v; directed edges 0: 0->1, 1: 1->3, 2: 3->2, 3: 2->0.
struct SquareCase {
    std::int32_t count = 0;
    // (entry edge, exit edge) pairs; the first `count` are valid.
    std::array<std::array<std::int32_t, 2>, 2> pairs{};
};

// One loop of cube edges, in loop order.
using EdgeLoop = std::vector<std::int32_t>;
// All loops of one configuration.
using CubeCase = std::vector<EdgeLoop>;

struct CaseTables {
    static constexpr int RESOLVED_CASE_COUNT = 656;
    static constexpr int RESOLVED_MAP_SIZE = 1 << 14;

    std::array<SquareCase, 16> squareCases{};
    // Indexed by flag * 16 + square configuration.
    std::array<SquareCase, 32> resolvedSquareCases{};
    // Indexed by cube configuration (bit c set when corner c is below).
    std::vector<CubeCase> cubeCases;
    std::vector<CubeCase> resolvedCubeCases;
    // Indexed by (face flags << 8) | configuration; entries index resolvedCubeCases.
    std::vector<std::int32_t> resolvedCaseMap;

    const CubeCase &resolvedCase(int caseIndex) const {
        return resolvedCubeCases[static_cast<std::size_t>(resolvedCaseMap[static_cast<std::size_t>(caseIndex)])];
    }
};

const CaseTables &caseTables();

// The square seen on a face: the cube corner of square corner j.
int faceSquareCorner(int face, int squareCorner);

// The cube edge that square edge `squareEdge` of the face coincides with.
int faceSquareEdge(int face, int squareEdge);

// The face's square configuration within cube configuration `configuration`.
int faceSquareConfiguration(int face, int configuration);

} // namespace isoOctree

#endif
