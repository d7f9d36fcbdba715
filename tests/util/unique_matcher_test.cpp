/*
 * Checks that UniqueMatcher resolves conflicts between descriptor matches by keeping the closest
 * ones, in order of distance. Candidates go in through add, each filter narrows the current list
 * and returns it, and the next filter or add continues from there until clear. The tests convert
 * the results to a small comparable struct. Beyond hand-made cases, they check the greedy rule on
 * random candidates and that repeated passes reuse their memory.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <vector>

#include "tests/support/allocation_counter.hpp"
#include "util/unique_matcher.hpp"

namespace {

// Stands in for cv::DMatch, which has no equality operator. A NaN distance never equals itself, so
// lists holding one cannot be compared this way.
struct M {
    int query, train;
    float distance;
    bool operator==(const M &) const = default;
};

// GoogleTest finds this operator when a check fails and prints the values instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const M &m) {
    return out << "(" << m.query << ", " << m.train << ", " << m.distance << ")";
}

// The image index is dropped, so a test that cares about it has to read the cv::DMatch directly.
std::vector<M> plain(const std::vector<cv::DMatch> &matches) {
    std::vector<M> result;
    for (const cv::DMatch &m : matches) result.push_back({m.queryIdx, m.trainIdx, m.distance});
    return result;
}

// Clearing first matters because add appends to whatever the previous filter left behind.
void addAll(util::UniqueMatcher &matcher, const std::vector<M> &matches) {
    matcher.clear();
    for (const M &m : matches) matcher.add(cv::DMatch(m.query, m.train, -1, m.distance));
}

TEST(UniqueMatcher, FiltersKeepTheBestOfEveryConflict) {
    auto matcher = util::UniqueMatcher::create();
    const std::vector<M> grid = {{1, 1, 4.0f}, {0, 1, 2.0f}, {1, 0, 3.0f}, {0, 0, 1.0f}};

    addAll(*matcher, grid);
    // Taken by distance: (0, 0) is kept, (0, 1) finds query 0 used, (1, 0) finds train 0 used, and
    // (1, 1) is still free although it is the farthest.
    EXPECT_EQ(plain(matcher->filterOneToOne()), (std::vector<M>{{0, 0, 1.0f}, {1, 1, 4.0f}}));
    addAll(*matcher, grid);
    // Only train indices must be unique, so query 0 may win both of them.
    EXPECT_EQ(plain(matcher->filterUniqueTrain()), (std::vector<M>{{0, 0, 1.0f}, {0, 1, 2.0f}}));
    addAll(*matcher, grid);
    // The mirror case: each query keeps its closest train, and both queries may share train 0.
    EXPECT_EQ(plain(matcher->filterUniqueQuery()), (std::vector<M>{{0, 0, 1.0f}, {1, 0, 3.0f}}));
    addAll(*matcher, grid);
    EXPECT_EQ(plain(matcher->sortByDistance()),
              (std::vector<M>{{0, 0, 1.0f}, {0, 1, 2.0f}, {1, 0, 3.0f}, {1, 1, 4.0f}}));

    // Equal distances: the one added first wins and keeps its place.
    addAll(*matcher, {{1, 5, 10.0f}, {2, 5, 10.0f}});
    EXPECT_EQ(plain(matcher->filterUniqueTrain()), (std::vector<M>{{1, 5, 10.0f}}));
    // Three matches tie at 2.0 and must stay in the order added, queries 3, 2, 0, which an
    // unstable sort could change.
    addAll(*matcher, {{3, 1, 2.0f}, {1, 2, 1.0f}, {2, 3, 2.0f}, {0, 4, 2.0f}});
    EXPECT_EQ(plain(matcher->sortByDistance()),
              (std::vector<M>{{1, 2, 1.0f}, {3, 1, 2.0f}, {2, 3, 2.0f}, {0, 4, 2.0f}}));
}

TEST(UniqueMatcher, MaxPerTrainAndChaining) {
    auto matcher = util::UniqueMatcher::create();
    const std::vector<M> candidates = {{0, 7, 5.0f}, {1, 7, 1.0f}, {2, 7, 3.0f},
                                       {3, 8, 2.0f}, {1, 8, 0.5f}};
    addAll(*matcher, candidates);
    EXPECT_TRUE(matcher->filterMaxPerTrain(0).empty());

    addAll(*matcher, candidates);
    // Train 7 has distances 5, 1 and 3 and loses the 5; train 8 has just two matches and keeps
    // both.
    EXPECT_EQ(plain(matcher->filterMaxPerTrain(2)),
              (std::vector<M>{{1, 8, 0.5f}, {1, 7, 1.0f}, {3, 8, 2.0f}, {2, 7, 3.0f}}));
    // Filters work on the previous result: query 1 keeps only its best.
    EXPECT_EQ(plain(matcher->filterUniqueQuery()),
              (std::vector<M>{{1, 8, 0.5f}, {3, 8, 2.0f}, {2, 7, 3.0f}}));
    // Adding after a filter appends to what was kept.
    matcher->add(cv::DMatch(9, 9, -1, 0.1f));
    // Three matches survived the filters, and the new one makes four.
    EXPECT_EQ(matcher->sortByDistance().size(), 4u);
    matcher->clear();
    EXPECT_TRUE(matcher->sortByDistance().empty());
}

TEST(UniqueMatcher, EmptyListsAndNaNDistances) {
    auto matcher = util::UniqueMatcher::create();
    EXPECT_TRUE(matcher->filterOneToOne().empty());
    EXPECT_TRUE(matcher->filterUniqueTrain().empty());
    EXPECT_TRUE(matcher->filterUniqueQuery().empty());
    EXPECT_TRUE(matcher->filterMaxPerTrain(3).empty());
    EXPECT_TRUE(matcher->sortByDistance().empty());

    // Every ordered comparison with NaN is false, which breaks the ordering a sort relies on, so
    // such matches have to be left out.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    addAll(*matcher, {{0, 0, nan}, {1, 0, 2.0f}, {0, 1, nan}, {2, 2, 1.0f}});
    // Nothing valid competes for query 0 or train 1, so (0, 1) is missing purely because of its
    // NaN distance.
    EXPECT_EQ(plain(matcher->filterOneToOne()), (std::vector<M>{{2, 2, 1.0f}, {1, 0, 2.0f}}));
    // The image index passes through.
    matcher->clear();
    matcher->add(cv::DMatch(4, 5, 6, 1.0f));
    EXPECT_EQ(matcher->filterOneToOne().at(0).imgIdx, 6);
}

// On random candidates: the kept set is one-to-one, sorted, and maximal (every
// dropped candidate conflicts with a kept one that is not farther).
TEST(UniqueMatcher, OneToOneIsGreedyOnRandomCandidates) {
    // The fixed seed gives the same candidates on each run. Drawing 200 pairs from 40 by 40
    // indices forces many conflicts, and just 50 possible distances force ties.
    std::mt19937 rng(3);
    auto matcher = util::UniqueMatcher::create();
    for (int round = 0; round < 20; ++round) {
        std::vector<M> candidates;
        for (int i = 0; i < 200; ++i) {
            candidates.push_back({static_cast<int>(rng() % 40), static_cast<int>(rng() % 40),
                                  static_cast<float>(rng() % 50)});
        }
        addAll(*matcher, candidates);
        const std::vector<M> kept = plain(matcher->filterOneToOne());
        std::set<int> queries, trains;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // insert reports false when the index was there already, which means it was kept
            // twice.
            EXPECT_TRUE(queries.insert(kept[i].query).second);
            EXPECT_TRUE(trains.insert(kept[i].train).second);
            if (i > 0) {
                EXPECT_LE(kept[i - 1].distance, kept[i].distance);
            }
        }
        for (const M &c : candidates) {
            bool blocked = false;
            for (const M &k : kept) {
                // A kept candidate is blocked by itself, having the same query and an equal
                // distance. Only a candidate that was dropped without a closer or equally close
                // rival fails.
                blocked |= (k.query == c.query || k.train == c.train) && k.distance <= c.distance;
            }
            EXPECT_TRUE(blocked) << c;
        }
    }
}

TEST(UniqueMatcher, SteadyStatePassesDoNotAllocate) {
    std::mt19937 rng(11);
    std::vector<M> candidates;
    for (int i = 0; i < 3000; ++i) {
        candidates.push_back({static_cast<int>(rng() % 500), static_cast<int>(rng() % 500),
                              static_cast<float>(rng() % 1000) / 7.0f});
    }
    auto matcher = util::UniqueMatcher::create();
    // Reloads the candidates before each group of filters, so every pass works on the full list of
    // 3000.
    const auto run = [&] {
        addAll(*matcher, candidates);
        matcher->filterMaxPerTrain(2);
        matcher->filterUniqueQuery();
        addAll(*matcher, candidates);
        matcher->filterOneToOne();
        addAll(*matcher, candidates);
        matcher->filterUniqueTrain();
    };
    // This first pass may allocate while the buffers grow to their working size; only the second
    // one is counted.
    run();
    // Converting to a vector allocates, so both conversions stay outside the counted block.
    const std::vector<M> first = plain(matcher->sortByDistance());
    std::size_t allocations = 0;
    {
        const test::AllocationScope scope;
        run();
        allocations = scope.allocations();
    }
    const std::vector<M> second = plain(matcher->sortByDistance());
    EXPECT_EQ(allocations, 0u);
    // Reused buffers must not carry anything over from the earlier pass into the result.
    EXPECT_EQ(first, second);
}

} // namespace
