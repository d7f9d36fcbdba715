#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "robust/exhaustive_sampler.hpp"
#include "robust/prosac_sampler.hpp"
#include "robust/random_number_generator.hpp"
#include "robust/random_sampler.hpp"

namespace {

using robust::RandomNumberGenerator;

double uniformFromOutputs(std::uint32_t a, std::uint32_t b) {
    return (static_cast<double>(b) * 2097152.0 + static_cast<double>(a >> 11)) / 9007199254740992.0;
}

TEST(Samplers, UnseededThreadDrawsTheDefaultSequence) {
    // An instance made (and seeded) here draws from whichever thread calls it.
    RandomNumberGenerator rng(12345);
    std::vector<int> drawn;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) drawn.push_back(rng.randInt(0, INT_MAX));
    });
    worker.join();
    std::mt19937 reference; // seed 5489
    for (int value : drawn) EXPECT_EQ(value, static_cast<int>(reference() % 2147483648u));
}

TEST(Samplers, GeneratorContract) {
    // Two instances with one seed share the thread's stream.
    RandomNumberGenerator first(7);
    RandomNumberGenerator second(7);
    std::mt19937 reference(7);
    for (int i = 0; i < 4; ++i) {
        RandomNumberGenerator &rng = i % 2 == 0 ? first : second;
        EXPECT_EQ(rng.randInt(0, 999), static_cast<int>(reference() % 1000u));
    }
    // Degenerate and one-bit ranges, and a negative minimum.
    EXPECT_EQ(first.randInt(5, 5), 5);
    reference(); // the draw spent on randInt(5, 5)
    EXPECT_EQ(first.randInt(0, 1), static_cast<int>(reference() & 1u));
    EXPECT_EQ(first.randInt(-3, 3), -3 + static_cast<int>(reference() % 7u));
    // The whole int range is one draw, not a division by zero.
    EXPECT_EQ(first.randInt(INT_MIN, INT_MAX), static_cast<int>(0x80000000u + reference()));

    // The first uniform draw (outputs 1-2) becomes the last component.
    RandomNumberGenerator seeded(5489);
    const Eigen::Vector4d v = seeded.randomVector4d();
    std::mt19937 outputs;
    std::uint32_t o[8];
    for (auto &value : o) value = outputs();
    EXPECT_EQ(v[3], 2.0 * uniformFromOutputs(o[0], o[1]) - 1.0);
    EXPECT_EQ(v[2], 2.0 * uniformFromOutputs(o[2], o[3]) - 1.0);
    EXPECT_EQ(v[1], 2.0 * uniformFromOutputs(o[4], o[5]) - 1.0);
    EXPECT_EQ(v[0], 2.0 * uniformFromOutputs(o[6], o[7]) - 1.0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(v[i], -1.0);
        EXPECT_LT(v[i], 1.0);
    }
}

TEST(Samplers, RandomStreamStandsInForTheThreadsGenerator) {
    RandomNumberGenerator thread(7);
    std::mt19937 threadReference(7), streamReference;
    robust::RandomStream stream;
    EXPECT_EQ(thread.randInt(0, 999), static_cast<int>(threadReference() % 1000u));
    {
        // A fresh stream draws as a fresh thread (seed 5489); a generator
        // built in the scope seeds the stream, not the thread.
        robust::RandomStream::Scope scope(stream);
        EXPECT_EQ(thread.randInt(0, 999), static_cast<int>(streamReference() % 1000u));
        RandomNumberGenerator seeded(9);
        streamReference.seed(9);
        EXPECT_EQ(seeded.randInt(0, 999), static_cast<int>(streamReference() % 1000u));
    }
    EXPECT_EQ(thread.randInt(0, 999), static_cast<int>(threadReference() % 1000u));
    {
        // The stream goes on where its last scope left it.
        robust::RandomStream::Scope scope(stream);
        EXPECT_EQ(thread.randInt(0, 999), static_cast<int>(streamReference() % 1000u));
    }
    EXPECT_EQ(thread.randInt(0, 999), static_cast<int>(threadReference() % 1000u));
}

TEST(Samplers, RandomSamplerPartialShuffle) {
    auto rng = std::make_shared<RandomNumberGenerator>(42);
    robust::RandomSampler full(rng, 6);
    ASSERT_TRUE(full.initialize(6));
    for (int round = 0; round < 5; ++round) {
        std::vector<int> sample;
        ASSERT_TRUE(full.sample(&sample));
        std::sort(sample.begin(), sample.end());
        EXPECT_EQ(sample, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }

    // Exactly the Fisher-Yates steps from the front, carried across samples.
    RandomNumberGenerator reseed(99);
    robust::RandomSampler sampler(rng, 3);
    ASSERT_TRUE(sampler.initialize(10));
    std::mt19937 reference(99);
    std::vector<int> permutation(10);
    std::iota(permutation.begin(), permutation.end(), 0);
    for (int round = 0; round < 3; ++round) {
        std::vector<int> expected;
        for (int i = 0; i < 3; ++i) {
            const int j = i + static_cast<int>(reference() % static_cast<std::uint32_t>(10 - i));
            std::swap(permutation[i], permutation[j]);
            expected.push_back(permutation[i]);
        }
        std::vector<int> sample;
        ASSERT_TRUE(sampler.sample(&sample));
        EXPECT_EQ(sample, expected);
    }

    EXPECT_FALSE(sampler.initialize(2)); // fewer data than a sample
}

// Every index of the PROSAC sample lies in the top set of `topSize` points and
// the newest point of that set is included.
void expectProsacTopSet(const std::vector<int> &sample, int topSize) {
    ASSERT_EQ(sample.size(), 3u);
    EXPECT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 3u) << "indices not distinct";
    EXPECT_NE(std::find(sample.begin(), sample.end(), topSize - 1), sample.end());
    for (int index : sample) EXPECT_LT(index, topSize);
}

TEST(Samplers, ProsacGrowthSchedule) {
    auto rng = std::make_shared<RandomNumberGenerator>(1);
    robust::ProsacSampler sampler(rng, 3);
    ASSERT_TRUE(sampler.initialize(100));
    const int topSizes[] = {3, 4, 5, 6, 6, 7};
    for (int k = 0; k < 6; ++k) {
        std::vector<int> sample;
        ASSERT_TRUE(sampler.sample(&sample));
        if (k == 0) {
            std::sort(sample.begin(), sample.end());
            EXPECT_EQ(sample, (std::vector<int>{0, 1, 2}));
        }
        expectProsacTopSet(sample, topSizes[k]);
    }

    // The schedule restarts with every estimation; with 20 points the top set
    // stays at 4 points from sample 2 to sample 54.
    ASSERT_TRUE(sampler.initialize(20));
    for (int k = 1; k <= 55; ++k) {
        std::vector<int> sample;
        ASSERT_TRUE(sampler.sample(&sample));
        const int topSize = k == 1 ? 3 : (k <= 54 ? 4 : 5);
        expectProsacTopSet(sample, topSize);
    }

    // With as many data as a sample, every sample is all of them.
    ASSERT_TRUE(sampler.initialize(3));
    for (int k = 0; k < 4; ++k) {
        std::vector<int> sample;
        ASSERT_TRUE(sampler.sample(&sample));
        std::sort(sample.begin(), sample.end());
        EXPECT_EQ(sample, (std::vector<int>{0, 1, 2}));
    }
    EXPECT_FALSE(sampler.initialize(2));
}

TEST(Samplers, ExhaustivePairOrder) {
    robust::ExhaustiveSampler sampler(std::make_shared<RandomNumberGenerator>(1), 2);
    ASSERT_TRUE(sampler.initialize(4));
    const std::vector<std::vector<int>> expected{{0, 1}, {0, 2}, {0, 3}, {1, 2},
                                                 {1, 3}, {2, 3}, {0, 1}, {0, 2}};
    for (const auto &pair : expected) {
        std::vector<int> sample;
        ASSERT_TRUE(sampler.sample(&sample));
        EXPECT_EQ(sample, pair);
    }

    // The cursor carries over while the data do not shrink ...
    ASSERT_TRUE(sampler.initialize(4));
    std::vector<int> sample;
    ASSERT_TRUE(sampler.sample(&sample));
    EXPECT_EQ(sample, (std::vector<int>{0, 3}));
    ASSERT_TRUE(sampler.sample(&(sample = {})));
    ASSERT_TRUE(sampler.sample(&(sample = {})));
    EXPECT_EQ(sample, (std::vector<int>{1, 3}));
    // ... and restarts when they do, so no index leaves the new range.
    ASSERT_TRUE(sampler.initialize(3));
    ASSERT_TRUE(sampler.sample(&(sample = {})));
    EXPECT_EQ(sample, (std::vector<int>{0, 1}));

    EXPECT_FALSE(sampler.initialize(1));
    robust::ExhaustiveSampler triples(std::make_shared<RandomNumberGenerator>(1), 3);
    EXPECT_FALSE(triples.initialize(10));
}

} // namespace
