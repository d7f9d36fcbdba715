#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "aft/backend/slam_response_computer.hpp"
#include "config/parameters.hpp"
#include "tests/aft/backend/back_end_maps.hpp"
#include "tests/support/synthetic_map.hpp"

namespace {

using slam::VariableId;
using test::addKeyFrame;
using test::idRange;
using test::keyFrameIds;

std::vector<int> idsOf(const std::vector<VariableId> &variables) {
    std::vector<int> out;
    for (const VariableId &v : variables) out.push_back(v.id);
    return out;
}

absl::flat_hash_set<VariableId> request(const std::vector<int> &ids) {
    absl::flat_hash_set<VariableId> out;
    for (const int id : ids) out.insert(test::keyFrameVariable(id));
    return out;
}

// Key frames 1..16 all seeing map points 100..119, except key frame 15,
// which shares only 9 of them with the others.
std::unique_ptr<slam::Map> chainMap() {
    auto map = slam::Map::create();
    for (int id = 1; id <= 16; ++id) {
        std::vector<int> points = idRange(100, 20);
        if (id == 15) {
            points = idRange(100, 9);
            points.push_back(300);
        }
        addKeyFrame(*map, id, points, id == 1 ? -1 : id - 1);
    }
    return map;
}

TEST(AftSlamBackEndResponse, PlainModeSharesRequestedCovisibleKeyFramesOfTheWindow) {
    struct Case {
        unsigned window;
        std::vector<int> requested;
        std::vector<int> shared;
    };
    const std::vector<int> all = idRange(1, 16);
    std::vector<int> without14 = all;
    without14.erase(without14.begin() + 13);
    for (const Case &c : {
             // Window 4 from 16 reaches 12; 15 shares too few map points.
             Case{4, all, {16, 14, 13, 12}},
             Case{4, without14, {16, 13, 12}},
             // Trail 20 less interval 8 less 1: at most 11.
             Case{20, all, {16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5}},
             // The newest is always shared once anything is offered.
             Case{4, {1}, {16}},
             Case{4, {}, {}},
         }) {
        odometry::Parameters p;
        p.slam.localBaWindow = c.window;
        auto map = chainMap();
        auto computer = aft::createSlamResponseComputer(p);
        aft::SlamToVioResponse response;
        // Whatever the record held before is replaced.
        response.map = slam::Map::create();
        addKeyFrame(*response.map, 99, {});
        computer->computeResponse(*map, request(c.requested), response);
        EXPECT_EQ(idsOf(response.sharedVariables), c.shared) << c.window << " " << c.requested.size();
        EXPECT_EQ(keyFrameIds(*response.map), std::set<int>(c.shared.begin(), c.shared.end()));
        EXPECT_FALSE(response.reset);
        EXPECT_FALSE(response.hasPrior);
    }
}

TEST(AftSlamBackEndResponse, SharedMapModeAddsNearestThenFarthestKeyFrames) {
    odometry::Parameters p;
    p.slam.aftFixSharedKeyFrames = true;
    p.slam.localBaWindow = 1;
    p.slam.keyframeCandidateInterval = 1;
    p.odometry.cameraTrailLength = 4;
    auto map = slam::Map::create();
    // Candidates 1 to 4 each share one map point (100 + id) with key frame
    // 20, at x = 5, 1, -6, 2. Key frame 5, one step behind the newest, and
    // everything newer are no candidates.
    const double x[] = {0.0, 5.0, 1.0, -6.0, 2.0};
    for (int id = 1; id <= 4; ++id) addKeyFrame(*map, id, {100 + id, 200 + id}, -1, true, x[id]);
    addKeyFrame(*map, 5, {101, 102, 103, 104}, -1, true, 50.0);
    addKeyFrame(*map, 20, {101, 102, 103, 104, 120}, -1, true, 0.0);
    auto computer = aft::createSlamResponseComputer(p);
    aft::SlamToVioResponse response;
    computer->computeResponse(*map, request({20}), response);
    EXPECT_EQ(idsOf(response.sharedVariables), std::vector<int>{20});
    // Second pick: nearest to 20 (key frame 2, at 1); third: farthest from
    // both chosen (key frame 3, at -6); fourth: nearest to 20 again (4, at 2).
    // The trail of 4 leaves out key frame 1.
    EXPECT_EQ(keyFrameIds(*response.map), (std::set<int>{2, 3, 4, 20}));
    // Map points seen by at least two of the chosen key frames only.
    std::set<int> points;
    for (const auto &entry : response.map->mapPoints()) points.insert(entry.first);
    EXPECT_EQ(points, (std::set<int>{102, 103, 104}));
}

TEST(AftSlamBackEndResponse, PriorModeSendsAPriorAndTheNewestSharedKeyFrame) {
    odometry::Parameters p;
    p.slam.aftFullMarginalization = true;
    p.slam.localBaWindow = 4;
    auto computer = aft::createSlamResponseComputer(p);
    auto map = chainMap();
    aft::SlamToVioResponse response;
    computer->computeResponse(*map, request({}), response);
    EXPECT_FALSE(response.hasPrior);
    EXPECT_TRUE(response.sharedVariables.empty());
    EXPECT_TRUE(keyFrameIds(*response.map).empty());

    // A real problem: key frames 0..5 seeing 60 map points, with inertial states.
    test::SyntheticMapOptions options;
    options.inertial = true;
    test::SyntheticMap synthetic(options);
    // Pose and velocity-and-biases priors, as the VIO side's key frames
    // carry them, make every direction observable.
    for (int id = 0; id < 6; ++id) {
        synthetic.map().addVioConstraint(id).setMark(slam::VioConstraint::KIND_POSE_PRIOR);
        synthetic.map().addVioConstraint(id).setMark(slam::VioConstraint::KIND_VIO_PRIOR);
    }
    computer->computeResponse(synthetic.map(), request(idRange(0, 6)), response);
    EXPECT_TRUE(response.hasPrior);
    EXPECT_FALSE(response.reset);
    EXPECT_EQ(idsOf(response.sharedVariables), (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(keyFrameIds(*response.map), std::set<int>{5});
    // Square-root form over position, rotation and velocity-and-biases of
    // each shared key frame.
    EXPECT_EQ(response.prior.form, slam::DensePrior::RESIDUAL_FORM);
    EXPECT_EQ(response.prior.matrix.cols(), 5 * 15);
    EXPECT_TRUE(response.prior.matrix.allFinite());

    // Without those priors velocities and biases are unobserved: the prior
    // holds the rest and says nothing about them.
    test::SyntheticMap unobserved(options);
    computer->computeResponse(unobserved.map(), request(idRange(0, 6)), response);
    EXPECT_FALSE(response.reset);
    ASSERT_TRUE(response.hasPrior);
    ASSERT_EQ(response.prior.form, slam::DensePrior::RESIDUAL_FORM);
    EXPECT_LT(response.prior.matrix.rows(), 5 * 15);
    for (int k = 0; k < 5; ++k) {
        EXPECT_LT(response.prior.matrix.middleCols(15 * k + 6, 9).norm(), 1e-6 * response.prior.matrix.norm()) << k;
    }
    EXPECT_EQ(keyFrameIds(*response.map), std::set<int>{5});
}

} // namespace
