/*
 * Builds lookup tables that give, for each of the 256 set/unset patterns of a cube's corners, the
 * closed loops of cube edges where the pattern changes. Each face is solved as a square, its
 * segments are mapped to cube edges, and the segments of all faces are joined into loops. A second
 * set of tables adds one flag per face, which chooses between the two ways to connect a face whose
 * diagonal corners are set. generate must fill the square tables before the cube tables that read
 * them. caseTables builds everything on first use and then hands out the same constant object.
 */
#include "reconstruction/iso_octree/case_tables.hpp"

#include <utility>

namespace isoOctree {
namespace {

// The edges run around the square, each starting at the corner where the previous one ends.
// Walking them therefore meets as many unset-to-set changes as set-to-unset ones, which
// marchingSquare relies on to pair them.
constexpr std::array<std::array<int, 2>, 4> SQUARE_EDGE_CORNERS = {{{0, 1}, {1, 3}, {3, 2}, {2, 0}}};

bool isSet(int configuration, int bit) { return ((configuration >> bit) & 1) != 0; }

// Pairs the k-th entry with the k-th exit. For s = 1 only corner 0 is set: edge 3 enters, edge 0
// leaves, giving the pair {3, 0}. For s = 6 the pairs are {0, 1} and {2, 3}.
SquareCase marchingSquare(int s) {
    SquareCase result;
    std::array<int, 4> entries{};
    std::array<int, 4> exits{};
    int entryCount = 0;
    int exitCount = 0;
    for (int e = 0; e < 4; ++e) {
        const bool start = isSet(s, SQUARE_EDGE_CORNERS[e][0]);
        const bool end = isSet(s, SQUARE_EDGE_CORNERS[e][1]);
        if (!start && end) entries[entryCount++] = e;
        if (start && !end) exits[exitCount++] = e;
    }
    result.count = entryCount;
    for (int k = 0; k < entryCount; ++k) result.pairs[k] = {entries[k], exits[k]};
    return result;
}

// Adjacent edges share one corner; opposite edges share none and give -1.
int sharedSquareCorner(int edgeA, int edgeB) {
    for (int a : SQUARE_EDGE_CORNERS[edgeA]) {
        for (int b : SQUARE_EDGE_CORNERS[edgeB]) {
            if (a == b) return a;
        }
    }
    return -1;
}

// The directed cube-edge segments of one configuration, faces 0..5 in order;
// flags selects the resolved square entry of each face (null: plain squares).
std::vector<std::pair<int, int>> cubeEdgePairs(const CaseTables &tables, int configuration,
                                               const int *flags) {
    std::vector<std::pair<int, int>> pairs;
    for (int face = 0; face < CUBE_FACES; ++face) {
        const int s = faceSquareConfiguration(face, configuration);
        const SquareCase &square = flags == nullptr ? tables.squareCases[s]
                                                    : tables.resolvedSquareCases[flags[face] * 16 + s];
        for (int k = 0; k < square.count; ++k) {
            const int entry = faceSquareEdge(face, square.pairs[k][0]);
            const int exit = faceSquareEdge(face, square.pairs[k][1]);
            // Squares on the two sides of an axis are walked in the same sense, so one side is
            // reversed to make all segments run consistently as seen from outside the cube.
            if (faceSide(face) == 1) {
                pairs.emplace_back(entry, exit);
            } else {
                pairs.emplace_back(exit, entry);
            }
        }
    }
    return pairs;
}

// Joins segments into closed loops; the closing edge is not repeated.
CubeCase joinLoops(std::vector<std::pair<int, int>> pairs) {
    // A crossed cube edge lies on two faces and so ends two segments, which is why following them
    // closes. For (3,0), (0,5), (5,3) the loop starts as {3} with 0 open, then takes 0 and 5; the
    // open end is now 3, nothing is left, and the result is {3, 0, 5}.
    CubeCase loops;
    while (!pairs.empty()) {
        const std::pair<int, int> first = pairs.front();
        pairs.front() = pairs.back();
        pairs.pop_back();
        EdgeLoop loop{first.first};
        int current = first.second;
        bool found = true;
        while (found) {
            found = false;
            for (std::size_t i = pairs.size(); i-- > 0;) {
                if (pairs[i].first != current && pairs[i].second != current) continue;
                loop.push_back(current);
                // Must be read before the slot is overwritten by the last pair.
                current = pairs[i].first == current ? pairs[i].second : pairs[i].first;
                pairs[i] = pairs.back();
                pairs.pop_back();
                found = true;
                break;
            }
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

// In 6 and 9 just two diagonally opposite corners are set, so two segment layouts fit.
bool isAmbiguous(int squareConfiguration) { return squareConfiguration == 6 || squareConfiguration == 9; }

CaseTables generate() {
    CaseTables tables;
    for (int s = 0; s < 16; ++s) tables.squareCases[s] = marchingSquare(s);

    tables.cubeCases.resize(256);
    for (int m = 0; m < 256; ++m) tables.cubeCases[m] = joinLoops(cubeEdgePairs(tables, m, nullptr));

    for (int s = 0; s < 16; ++s) {
        tables.resolvedSquareCases[s] = tables.squareCases[s];
        tables.resolvedSquareCases[s + 16] = tables.squareCases[s];
        if (tables.squareCases[s].count != 2) continue;
        const SquareCase &plain = tables.squareCases[s];
        SquareCase recombined = plain;
        recombined.pairs[0] = {plain.pairs[0][0], plain.pairs[1][1]};
        recombined.pairs[1] = {plain.pairs[1][0], plain.pairs[0][1]};
        // The shared corner is the one the first plain segment cuts off. In both 6 and 9 it is
        // corner 1, set in 6 but not in 9, so the recombined pairs go to entries 22 and 9. Flag 0
        // thus cuts off the set corners and flag 1 joins them.
        const int corner = sharedSquareCorner(plain.pairs[0][0], plain.pairs[0][1]);
        tables.resolvedSquareCases[isSet(s, corner) ? s + 16 : s] = recombined;
    }

    // The index holds the six face flags above the eight corner bits. The loops below reach every
    // flag mask of each configuration, so no -1 remains.
    tables.resolvedCaseMap.assign(CaseTables::RESOLVED_MAP_SIZE, -1);
    tables.resolvedCubeCases.clear();
    tables.resolvedCubeCases.reserve(CaseTables::RESOLVED_CASE_COUNT);
    for (int m = 0; m < 256; ++m) {
        std::vector<int> ambiguousFaces;
        int otherFaceMask = 0;
        for (int face = 0; face < CUBE_FACES; ++face) {
            if (isAmbiguous(faceSquareConfiguration(face, m))) {
                ambiguousFaces.push_back(face);
            } else {
                otherFaceMask |= 1 << face;
            }
        }
        const int choices = 1 << ambiguousFaces.size();
        // Each bit of c is the flag of one ambiguous face: with faces 1 and 4 ambiguous, c = 2
        // sets only face 4.
        for (int c = 0; c < choices; ++c) {
            int flags[CUBE_FACES] = {0, 0, 0, 0, 0, 0};
            int ambiguousFlags = 0;
            for (std::size_t k = 0; k < ambiguousFaces.size(); ++k) {
                if (((c >> k) & 1) == 0) continue;
                flags[ambiguousFaces[k]] = 1;
                ambiguousFlags |= 1 << ambiguousFaces[k];
            }
            const int number = static_cast<int>(tables.resolvedCubeCases.size());
            tables.resolvedCubeCases.push_back(joinLoops(cubeEdgePairs(tables, m, flags)));
            // Every subset of the other faces' flags maps to the same entry.
            for (int other = otherFaceMask;; other = (other - 1) & otherFaceMask) {
                tables.resolvedCaseMap[static_cast<std::size_t>(((ambiguousFlags | other) << 8) | m)] = number;
                // Checked after the store so that the empty subset is entered too. A mask of 5
                // yields 5, 4, 1, 0; going on from 0 would start again at 5.
                if (other == 0) break;
            }
        }
    }
    return tables;
}

} // namespace

int faceSquareCorner(int face, int squareCorner) {
    const int u = squareCorner & 1;
    const int v = (squareCorner >> 1) & 1;
    const int side = faceSide(face);
    switch (faceAxis(face)) {
    case 0: return cornerIndex(side, u, v);
    // Flipping v keeps the turning sense of this axis equal to the other two, which the side test
    // in cubeEdgePairs depends on.
    case 1: return cornerIndex(u, side, 1 - v);
    default: return cornerIndex(u, v, side);
    }
}

int faceSquareEdge(int face, int squareEdge) {
    return edgeBetween(faceSquareCorner(face, SQUARE_EDGE_CORNERS[squareEdge][0]),
                       faceSquareCorner(face, SQUARE_EDGE_CORNERS[squareEdge][1]));
}

// Bit j of the result is the bit of the cube corner lying at corner j of the face.
int faceSquareConfiguration(int face, int configuration) {
    int s = 0;
    for (int j = 0; j < 4; ++j) {
        if (isSet(configuration, faceSquareCorner(face, j))) s |= 1 << j;
    }
    return s;
}

const CaseTables &caseTables() {
    // A function-local static: initialised once, and other callers wait for it.
    static const CaseTables tables = generate();
    return tables;
}

} // namespace isoOctree
