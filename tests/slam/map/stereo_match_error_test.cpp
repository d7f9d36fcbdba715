// The stereo match error of a second camera: its conditional model from a
// solve's pairs, robust to mismatches, following a recording over solves.

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/stereo_match_error.hpp"

namespace {

using slam::StereoMatchError;

// Per axis: camera 0's sigma, the match error's own sigma, and the part of
// e0 the match error follows (d = follow e0 + own).
struct Axis {
    float track;
    float match;
    float follow;
};

std::vector<Eigen::Vector4f> pairs(std::mt19937 &rng, int count, const Axis &x, const Axis &y,
                                   float mismatchShare = 0.0f) {
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> share(0.0f, 1.0f);
    std::vector<Eigen::Vector4f> out;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector2f e0(x.track * unit(rng), y.track * unit(rng));
        Eigen::Vector2f d(x.follow * e0.x() + x.match * unit(rng), y.follow * e0.y() + y.match * unit(rng));
        // A mismatch: the match locked on a neighbouring structure along x.
        if (share(rng) < mismatchShare) d.x() += (share(rng) < 0.5f ? -30.0f : 30.0f) * x.match;
        const Eigen::Vector2f e = e0 + d;
        out.emplace_back(e0.x(), e0.y(), e.x(), e.y());
    }
    return out;
}

TEST(StereoMatchError, ModelOfOneSolveWithAndWithoutMismatches) {
    struct Case {
        const char *name;
        Axis x, y;
        float mismatchShare;
    };
    const Case cases[] = {
        {"independent match error", {1e-3f, 0.4e-3f, 0.0f}, {1e-3f, 0.25e-3f, 0.0f}, 0.0f},
        {"match error against e0", {2e-3f, 0.5e-3f, -0.1f}, {1e-3f, 0.3e-3f, -0.05f}, 0.0f},
        {"8 % mismatches along x", {1e-3f, 0.4e-3f, -0.1f}, {1e-3f, 0.3e-3f, 0.0f}, 0.08f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(7);
        StereoMatchError error;
        error.add(pairs(rng, 4000, c.x, c.y, c.mismatchShare));
        ASSERT_EQ(error.solves, 1);
        const StereoMatchError::Model m = error.model();
        const Axis axes[2] = {c.x, c.y};
        for (int axis = 0; axis < 2; ++axis) {
            const Axis &a = axes[axis];
            // The regression of e on e0 and what is left of e given e0.
            EXPECT_NEAR(m.slope[axis], 1.0f + a.follow, 0.03f) << axis;
            EXPECT_NEAR(m.sigma[axis] / a.match, 1.0f, 0.08f) << axis;
            EXPECT_NEAR(m.scale[axis] * a.match / a.track, 1.0f, 0.08f) << axis;
        }
    }
}

TEST(StereoMatchError, DefaultUntilASolveGivesEnoughPairs) {
    StereoMatchError error;
    const StereoMatchError::Model before = error.model();
    EXPECT_FLOAT_EQ(before.slope.x(), 0.8f);
    EXPECT_FLOAT_EQ(before.scale.y(), 1.0f / 0.6f);
    EXPECT_EQ(before.sigma, Eigen::Vector2f::Zero());

    std::mt19937 rng(3);
    const Axis axis{1e-3f, 0.3e-3f, 0.0f};
    error.add(pairs(rng, 10, axis, axis));
    // Pairs whose two views agree exactly measure nothing either.
    std::vector<Eigen::Vector4f> same = pairs(rng, 100, axis, axis);
    for (Eigen::Vector4f &p : same) p.tail<2>() = p.head<2>();
    error.add(same);
    EXPECT_EQ(error.solves, 0);
    EXPECT_EQ(error.model().slope, before.slope);
}

TEST(StereoMatchError, FollowsARecordingWhoseMatchErrorChanges) {
    std::mt19937 rng(5);
    StereoMatchError error;
    const Axis fine{1e-3f, 0.25e-3f, 0.0f};
    const Axis coarse{1e-3f, 0.8e-3f, 0.0f};
    for (int i = 0; i < 100; ++i) error.add(pairs(rng, 200, fine, fine));
    EXPECT_NEAR(error.model().scale.x(), 4.0f, 0.3f);
    for (int i = 0; i < 100; ++i) error.add(pairs(rng, 200, coarse, fine));
    EXPECT_NEAR(error.model().scale.x(), 1.25f, 0.1f);
    EXPECT_NEAR(error.model().scale.y(), 4.0f, 0.3f);
}

} // namespace
