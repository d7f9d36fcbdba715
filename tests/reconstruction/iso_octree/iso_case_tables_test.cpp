/*
 * Checks the tables that map the eight corner bits of a cube to loops of crossed edges, both plain
 * and with one flag per face that settles ambiguous faces. Small vector helpers place corners and
 * edges on the unit cube, which lets checkEntry test the geometry of an entry without listed
 * values. Known cases and table sizes are compared directly, sweeps run checkEntry over the whole
 * index range, and the last test makes the first use of the tables from several threads.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "reconstruction/iso_octree/case_tables.hpp"

namespace {

using isoOctree::CaseTables;
using isoOctree::CubeCase;
using isoOctree::EdgeLoop;

using Vec = std::array<double, 3>;

// Bits 0, 1 and 2 of the corner number are x, y and z: corner 6 (binary 110) is at (0, 1, 1).
Vec cornerPosition(int corner) {
    return {double(corner & 1), double((corner >> 1) & 1), double((corner >> 2) & 1)};
}

// Serves as the crossing point of the surface on the edge; halfway is enough to test sides and
// directions.
Vec edgeMidpoint(int edge) {
    const std::array<int, 2> ends = isoOctree::edgeCorners(edge);
    const Vec a = cornerPosition(ends[0]);
    const Vec b = cornerPosition(ends[1]);
    return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
}

Vec sub(const Vec &a, const Vec &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec cross(const Vec &a, const Vec &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec &a, const Vec &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

int ambiguousFaceCount(int configuration) {
    int count = 0;
    for (int face = 0; face < 6; ++face) {
        const int s = isoOctree::faceSquareConfiguration(face, configuration);
        // 6 (0110) and 9 (1001) set two corners on a diagonal, so the four crossed sides can be
        // paired in two ways.
        if (s == 6 || s == 9) ++count;
    }
    return count;
}

using Pairs = std::vector<std::array<int, 2>>;

void expectSquare(const isoOctree::SquareCase &square, const Pairs &want) {
    // Fatal, because the loop indexes `want` up to square.count. It leaves only this helper; the
    // caller goes on.
    ASSERT_EQ(square.count, static_cast<int>(want.size()));
    for (int k = 0; k < square.count; ++k) {
        EXPECT_EQ(square.pairs[k][0], want[k][0]);
        EXPECT_EQ(square.pairs[k][1], want[k][1]);
    }
}

TEST(IsoCaseTables, SquareCasesPairEntriesWithExits) {
    // (entry, exit) pairs per square configuration.
    const std::vector<Pairs> plain = {
        {}, {{3, 0}}, {{0, 1}}, {{3, 1}}, {{2, 3}}, {{2, 0}}, {{0, 1}, {2, 3}}, {{2, 1}},
        {{1, 2}}, {{1, 0}, {3, 2}}, {{0, 2}}, {{3, 2}}, {{1, 3}}, {{1, 0}}, {{0, 3}}, {}};
    // Flag 0 cuts off each set corner, flag 1 joins the set corners across the face.
    std::vector<Pairs> flag0 = plain;
    // The plain table joins the set corners of 9 but separates those of 6. Cutting off corners 3
    // and 0 gives the pairs of configurations 8 and 1.
    flag0[9] = {{1, 2}, {3, 0}};
    std::vector<Pairs> flag1 = plain;
    // Joining corners 1 and 2 cuts off the clear corners instead, with the pairs of configurations
    // 14 and 7.
    flag1[6] = {{0, 3}, {2, 1}};
    const CaseTables &tables = isoOctree::caseTables();
    for (int s = 0; s < 16; ++s) {
        SCOPED_TRACE(s);
        expectSquare(tables.squareCases[s], plain[s]);
        expectSquare(tables.resolvedSquareCases[s], flag0[s]);
        expectSquare(tables.resolvedSquareCases[s + 16], flag1[s]);
    }
}

TEST(IsoCaseTables, LoopsOfKnownConfigurations) {
    const CaseTables &tables = isoOctree::caseTables();
    struct Case {
        int configuration;
        CubeCase loops;
    };
    // Loops are compared as stored, so the starting edge matters too. 0x81 sets the opposite
    // corners 0 and 7, which share no face. 0x69 sets corners 0, 3, 5 and 6, a diagonal on each
    // face, and its loops use all 12 edges.
    const std::vector<Case> cases = {
        {0, {}},
        {255, {}},
        {1, {{4, 8, 0}}},
        {3, {{4, 8, 9, 5}}},
        {0x81, {{4, 8, 0}, {7, 3, 11}}},
        {0x69, {{4, 10, 1}, {3, 6, 8, 0, 5, 11}, {7, 9, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configuration);
        EXPECT_EQ(tables.cubeCases[c.configuration], c.loops);
        // Without ambiguous faces the resolved entry is the same for every flag pattern.
        if (ambiguousFaceCount(c.configuration) != 0) continue;
        for (int flags : {0, 0x15, 0x3f}) {
            EXPECT_EQ(tables.resolvedCase((flags << 8) | c.configuration), c.loops);
        }
    }
}

TEST(IsoCaseTables, FaceFlagResolvesAnAmbiguousFace) {
    const CaseTables &tables = isoOctree::caseTables();
    // Corners 1 and 2 set: face 4 (z = 0) holds them on a diagonal.
    EXPECT_EQ(ambiguousFaceCount(6), 1);
    // Both results use the same six edges: a triangle around each corner, or one hexagon
    // connecting them.
    const CubeCase apart = {{10, 4, 1}, {5, 0, 9}};
    const CubeCase joined = {{10, 4, 0, 9, 5, 1}};
    EXPECT_EQ(tables.cubeCases[6], apart);
    EXPECT_EQ(tables.resolvedCase(6), apart);
    // The index is flags << 8 | configuration, with face f at flag bit f: here 4096 + 6 = 4102.
    EXPECT_EQ(tables.resolvedCase((1 << 4) << 8 | 6), joined);
    // Flags of the other faces change nothing.
    EXPECT_EQ(tables.resolvedCase(((1 << 4) | 0x2f) << 8 | 6), joined);
    // 0x2f is binary 101111, the flags of all faces except 4.
    EXPECT_EQ(tables.resolvedCase(0x2f << 8 | 6), apart);
}

TEST(IsoCaseTables, ResolvedTableSizesAndNumbering) {
    const CaseTables &tables = isoOctree::caseTables();
    ASSERT_EQ(tables.cubeCases.size(), 256u);
    ASSERT_EQ(tables.resolvedCubeCases.size(), 656u);
    ASSERT_EQ(tables.resolvedCaseMap.size(), 16384u);
    std::array<int, 7> configurationsByAmbiguity{};
    for (int m = 0; m < 256; ++m) ++configurationsByAmbiguity[ambiguousFaceCount(m)];
    // A configuration with k ambiguous faces needs 2^k entries: 136 + 72 x 2 + 30 x 4 + 16 x 8 + 2
    // x 64 = 656, the table size above.
    EXPECT_EQ(configurationsByAmbiguity, (std::array<int, 7>{136, 72, 30, 16, 0, 0, 2}));

    std::set<int> used;
    for (int index = 0; index < 16384; ++index) {
        const int entry = tables.resolvedCaseMap[index];
        ASSERT_GE(entry, 0) << index;
        ASSERT_LT(entry, 656) << index;
        used.insert(entry);
    }
    // Many indices share an entry, as flags of unambiguous faces have no effect, yet no entry is
    // left unreachable.
    EXPECT_EQ(used.size(), 656u);
    EXPECT_EQ(tables.resolvedCaseMap[0], 0);
    EXPECT_EQ(tables.resolvedCaseMap[(63 << 8) | 255], 655);
    // Entries are numbered by configuration: all of m's choices before m + 1's.
    for (int m = 1; m < 256; ++m) {
        EXPECT_LT(tables.resolvedCaseMap[m - 1], tables.resolvedCaseMap[m]) << m;
    }
}

// Every loop of every entry: sizes, closure through shared faces, each crossing
// edge used once, and the set corners right of each segment seen from outside.
void checkEntry(const CubeCase &loops, int configuration, std::size_t maxLoopSize,
                std::size_t maxLoops) {
    EXPECT_LE(loops.size(), maxLoops);
    std::multiset<int> usedEdges;
    for (const EdgeLoop &loop : loops) {
        EXPECT_GE(loop.size(), 3u);
        EXPECT_LE(loop.size(), maxLoopSize);
        for (std::size_t k = 0; k < loop.size(); ++k) {
            const int from = loop[k];
            const int to = loop[(k + 1) % loop.size()];
            usedEdges.insert(from);
            // A segment runs across one face, so consecutive edges must share it. A negative
            // result means none, and would break the indexing of `outward`.
            const int face = isoOctree::commonFace(from, to);
            ASSERT_GE(face, 0) << from << " " << to;
            Vec outward{0, 0, 0};
            // Faces come in pairs per axis, the odd one at coordinate 1: face 4 has the normal (0,
            // 0, -1).
            outward[face / 2] = (face & 1) != 0 ? 1.0 : -1.0;
            const Vec start = edgeMidpoint(from);
            // Direction x outward points right for a viewer outside. For configuration 1, segment
            // 4->8 runs from (0, 0.5, 0) to (0, 0, 0.5) on x = 0; right is (0, -0.5, -0.5), and
            // corner 0 gives 0.25 > 0.
            const Vec right = cross(sub(edgeMidpoint(to), start), outward);
            for (int edge : {from, to}) {
                for (int corner : isoOctree::edgeCorners(edge)) {
                    if (((configuration >> corner) & 1) == 0) continue;
                    EXPECT_GT(dot(sub(cornerPosition(corner), start), right), 0.0)
                        << "segment " << from << "->" << to << " corner " << corner;
                }
            }
        }
    }
    std::multiset<int> crossingEdges;
    for (int edge = 0; edge < 12; ++edge) {
        const std::array<int, 2> ends = isoOctree::edgeCorners(edge);
        if (((configuration >> ends[0]) & 1) != ((configuration >> ends[1]) & 1)) crossingEdges.insert(edge);
    }
    // As multisets, these differ if an edge is missing, is used twice or does not cross the
    // surface.
    EXPECT_EQ(usedEdges, crossingEdges);
}

TEST(IsoCaseTables, EveryLoopIsClosedAndOrientedAlike) {
    const CaseTables &tables = isoOctree::caseTables();
    for (int m = 0; m < 256; ++m) {
        SCOPED_TRACE(m);
        checkEntry(tables.cubeCases[m], m, 8, 3);
    }
    for (int index = 0; index < 16384; ++index) {
        SCOPED_TRACE(index);
        // The limits are higher than for plain cases: 0x69 without flags separates its four set
        // corners into four triangles.
        checkEntry(tables.resolvedCase(index), index & 0xff, 12, 4);
        if (HasFailure()) return;
    }
}

TEST(IsoCaseTables, SingleCornerLoopFacesAwayFromTheCorner) {
    const EdgeLoop &loop = isoOctree::caseTables().cubeCases[1][0];
    ASSERT_EQ(loop.size(), 3u);
    const Vec a = edgeMidpoint(loop[0]);
    // Loop 4, 8, 0 has the midpoints (0, 0.5, 0), (0, 0, 0.5) and (0.5, 0, 0), so the normal is
    // (0.25, 0.25, 0.25).
    const Vec n = cross(sub(edgeMidpoint(loop[1]), a), sub(edgeMidpoint(loop[2]), a));
    EXPECT_GT(n[0], 0.0);
    EXPECT_DOUBLE_EQ(n[0], n[1]);
    EXPECT_DOUBLE_EQ(n[0], n[2]);
}

// Eight threads make their first call at the same moment; exits 0 when all got
// the same, complete tables.
[[noreturn]] void useTablesConcurrentlyAndExit() {
    std::atomic<int> ready{0};
    std::array<const CaseTables *, 8> seen{};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            // Spins until the last thread has arrived, so that none calls caseTables early.
            while (ready.load() < static_cast<int>(seen.size())) {
            }
            // Each thread writes only its own slot, and the slots are read after the joins, so no
            // lock is needed.
            seen[t] = &isoOctree::caseTables();
        });
    }
    for (std::thread &thread : threads) thread.join();
    bool same = true;
    for (const CaseTables *tables : seen) same = same && tables == seen[0];
    const bool complete = seen[0]->resolvedCubeCases.size() == 656 &&
                          seen[0]->resolvedCaseMap[(63 << 8) | 255] == 655 &&
                          seen[0]->cubeCases[1] == CubeCase{{4, 8, 0}};
    std::exit(same && complete ? 0 : 1);
}

TEST(IsoCaseTables, ConcurrentFirstUseGeneratesOnce) {
    // A fresh process, so that these threads make the very first calls.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(useTablesConcurrentlyAndExit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
