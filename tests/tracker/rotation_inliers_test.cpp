/*
 * Checks the code that rotates reference rays and dots them with current rays against plain Eigen
 * arithmetic, for both values in ROTATION_CODES. makeRayPairs builds the data from a seed, and
 * eigensDot gives the expected value of one pair. The first test compares the batch and
 * single-pair results with it bit by bit. The second counts inliers pair by pair and holds the
 * early-stopping counter to that count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "tracker/rotation_inliers.hpp"

namespace {

using tracker::RayColumns;
using tracker::RotationCode;

const RotationCode ROTATION_CODES[] = {RotationCode::BEST, RotationCode::PORTABLE};

// Rays near a rotated copy of each other (inliers), unrelated ones
// (outliers), and special values spread over the lanes.
struct RayPairs {
    Eigen::Matrix3f rotation;
    RayColumns reference, current;
};

RayPairs makeRayPairs(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    RayPairs pairs;
    pairs.rotation =
        Eigen::AngleAxisf(0.3f, Eigen::Vector3f(0.2f, -1.0f, 0.4f).normalized()).toRotationMatrix();
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              0.0f,
                              -0.0f,
                              1e30f,
                              1e-40f};
    for (std::size_t k = 0; k < count; ++k) {
        Eigen::Vector3f a(uniform(generator), uniform(generator), 1.0f);
        // The noise turns a ray by roughly a hundredth of a radian, so inliers can land on either
        // side of the cos(0.02) threshold used below.
        Eigen::Vector3f b = pairs.rotation * a + Eigen::Vector3f(noise(generator), noise(generator),
                                                                 noise(generator));
        if (k % 3 == 2) b = Eigen::Vector3f(uniform(generator), uniform(generator), 1.0f);
        a.normalize();
        b.normalize();
        // Specials go in after normalizing, which would otherwise spread a NaN to the whole ray or
        // scale 1e30 away. Steps of 11 and 13 share no factor with a lane count of 8, so they
        // wander over the lanes. For k = 5, a(2) becomes specials[0], the NaN; for k = 7, b(2)
        // becomes specials[3], which is 0.
        if (k % 11 == 5) a(k % 3) = specials[(k / 11) % 7];
        if (k % 13 == 7) b((k + 1) % 3) = specials[(k / 13 + 3) % 7];
        pairs.reference.push_back(a);
        pairs.current.push_back(b);
    }
    return pairs;
}

// The order of operations matters: rotating first and then taking the dot fixes the rounding that
// the tested code must reproduce exactly.
float eigensDot(const RayPairs &pairs, const Eigen::Matrix3f &rotation, std::size_t k) {
    const Eigen::Vector3f a(pairs.reference.x[k], pairs.reference.y[k], pairs.reference.z[k]);
    const Eigen::Vector3f b(pairs.current.x[k], pairs.current.y[k], pairs.current.z[k]);
    return (rotation * a).dot(b);
}

// Every start lane and short runs (the single tail), then the whole run;
// nothing is written past the range.
TEST(RotationInliers, BothCodesGiveEigensDotsBitForBit) {
    const RayPairs pairs = makeRayPairs(203, 1);
    const Eigen::Matrix3f rotations[] = {
        pairs.rotation, Eigen::Matrix3f::Identity(),
        Eigen::AngleAxisf(2.5f, Eigen::Vector3f(1.0f, 0.5f, -0.3f).normalized())
            .toRotationMatrix()};
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t begin = 0; begin < 9; ++begin) {
        for (std::size_t length = 0; length < 20; ++length) {
            ranges.push_back({begin, begin + length});
        }
    }
    ranges.push_back({0, pairs.reference.size()});
    for (const Eigen::Matrix3f &rotation : rotations) {
        for (const RotationCode code : ROTATION_CODES) {
            for (const auto &[begin, end] : ranges) {
                // One element more than the range needs, so the last one keeps -7 unless the call
                // writes too far. An empty range still has this element to check.
                std::vector<float> output(end - begin + 1, -7.0f);
                tracker::rotatedRayDots(rotation, pairs.reference, pairs.current, begin, end,
                                        output.data(), code);
                for (std::size_t k = begin; k < end; ++k) {
                    const float expected = eigensDot(pairs, rotation, k);
                    const float single =
                        tracker::rotatedRayDot(rotation, pairs.reference, pairs.current, k);
                    // Comparing bytes lets a NaN match an equal NaN and tells 0 from -0, neither
                    // of which == would do.
                    ASSERT_EQ(std::memcmp(&output[k - begin], &expected, sizeof(float)), 0)
                        << "pair " << k << " from " << begin << ": " << output[k - begin]
                        << " against " << expected;
                    ASSERT_EQ(std::memcmp(&single, &expected, sizeof(float)), 0) << "pair " << k;
                }
                ASSERT_EQ(output.back(), -7.0f) << "written past " << end;
            }
        }
    }
}

// Above `best` the count is exact; otherwise it may stop early but never
// claims more than `best`. Runs of every length around the lane width.
TEST(RotationInliers, CountsAreExactAboveTheBestAndNeverClaimMore) {
    for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 203u}) {
        const RayPairs pairs = makeRayPairs(n, 2 + static_cast<std::uint32_t>(n));
        // A threshold equal to one pair's dot: that pair is an inlier.
        const float equalToAPair = n > 0 ? eigensDot(pairs, pairs.rotation, 0) : 0.5f;
        // The last two thresholds lie outside the range of unit-ray dots: -2 accepts every
        // ordinary pair and 2 rejects them, leaving only special values to decide. A NaN dot fails
        // >= and is never an inlier, so with n = 7 the threshold -2 gives 6, since pair 5 holds a
        // NaN.
        for (const float threshold :
             {std::cos(0.02f), std::cos(0.5f), equalToAPair, -2.0f, 2.0f}) {
            std::size_t exact = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (eigensDot(pairs, pairs.rotation, k) >= threshold) ++exact;
            }
            // Values right around the exact count test the switch between the two promises: exact
            // - 1 must return the exact count, while exact itself already permits an early stop.
            std::vector<std::size_t> bests = {0, n / 2, n, exact, exact + 1};
            // The counts are unsigned, so subtracting from zero would wrap to a huge best; the
            // same holds for n - 1.
            if (exact > 0) bests.push_back(exact - 1);
            if (n > 0) bests.push_back(n - 1);
            for (const RotationCode code : ROTATION_CODES) {
                for (const std::size_t best : bests) {
                    const std::size_t count = tracker::countRotationInliersAbove(
                        pairs.rotation, pairs.reference, pairs.current, threshold, best, code);
                    if (exact > best) {
                        EXPECT_EQ(count, exact) << n << " pairs, best " << best;
                    } else {
                        EXPECT_LE(count, best) << n << " pairs, best " << best;
                    }
                }
            }
        }
    }
}

} // namespace
