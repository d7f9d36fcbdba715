// The residual-block store: entries in insertion order with per-kind
// indices, clearing, costs with and without a callback, the dense prior,
// and entries out of range.

#include <stdexcept>

#include <gtest/gtest.h>

#include "least_squares/factors/residual_blocks.hpp"
#include "least_squares/solver/residual_block_store.hpp"
#include "tests/least_squares/factors/solver_fixtures.hpp"

namespace {

// Checks a store that keeps residual blocks of several kinds in one ordered list and evaluates
// them by position. The fixture supplies five parameter blocks, pointers to them in the order they
// were added, and ready-made factors. Each test adds factors together with a pointer to the first
// parameter block they use, then reads back the entry list or asks for costs at the state held by
// the same blocks. Clearing is checked last, since it empties what the earlier steps rely on.
struct StoreFixture {
    StoreFixture() {
        // The first flag is true for the two four-element orientations, the second for the two
        // camera blocks.
        blocks.add(Eigen::Vector3d(0.1, -0.2, 0.3), false, false);         // position
        blocks.add(Eigen::Vector4d(0.1, 0.2, -0.1, 1.0).normalized(), true, false); // orientation
        blocks.add(Eigen::Vector3d(0.5, 0.4, 4.0), false, false);          // point
        blocks.add(Eigen::Vector3d::Zero(), false, true);                  // camera position
        blocks.add(Eigen::Vector4d(0, 0, 0, 1), true, true);               // camera orientation
        references = blocks.pointers();
        reprojection.observation = Eigen::Vector2f(0.05f, 0.2f);
        reprojection.weight = Eigen::Matrix2f::Identity() * 100.0f;
        position.mean = Eigen::Vector3d(1, 2, 3);
    }

    test::ProblemBlocks blocks;
    std::vector<const aft::ParameterBlockEntry *> references;
    aft::ReprojectionError reprojection;
    aft::AbsolutePositionPrior absolute;
    aft::Kind6 position;
};

TEST(AftResidualBlockStore, EntriesKeepInsertionOrderWithPerKindIndices) {
    StoreFixture f;
    aft::ResidualBlockStore<double> store{slam::NoiseParameters()};
    store.addReprojectionError(f.reprojection, f.references.data());
    store.addAbsolutePositionPrior(f.absolute, f.references.data());
    store.addReprojectionError(f.reprojection, f.references.data());
    using Entry = std::pair<std::int32_t, std::uint64_t>;
    // Each entry pairs a kind with an index counted within that kind, so the second reprojection
    // error is {0, 1} although it sits third in the store.
    EXPECT_EQ((std::vector<Entry>{{0, 0}, {9, 0}, {0, 1}}), store.entries());
    EXPECT_EQ(2u, store.countReprojectionError());
    EXPECT_EQ(1u, store.countAbsolutePositionPrior());

    store.clear();
    EXPECT_EQ(0u, store.size());
    EXPECT_EQ(0u, store.countReprojectionError());
    // Passing the address of element 2 makes the point the first block the factor sees. Its index
    // starts again at 0 after the clear.
    store.addKind6(f.position, &f.references[2]);
    EXPECT_EQ((std::vector<Entry>{{6, 0}}), store.entries());
}

TEST(AftResidualBlockStore, CostsWithAndWithoutCallbackAndTheDenseSlot) {
    StoreFixture f;
    slam::NoiseParameters noise;
    // The threshold must be small enough for the weighted reprojection residual to exceed it; a
    // Huber loss leaves smaller residuals unchanged, and the strict comparison at the end would
    // fail.
    noise.huberThreshold = 0.5f;
    aft::ResidualBlockStore<float> store(noise);
    store.addReprojectionError(f.reprojection, f.references.data());
    store.addKind6(f.position, &f.references[2]);
    slam::DensePrior prior;
    prior.form = slam::DensePrior::RESIDUAL_FORM;
    prior.matrix = Eigen::MatrixXd::Identity(3, 3);
    prior.vector = Eigen::Vector3d(1, 0, 0);
    // Equal to the point block's value, so the offset from linearization is zero and the residual
    // is just the vector (1, 0, 0), costing 0.5 * 1 = 0.5.
    prior.linearizationPoint = Eigen::Vector3d(0.5, 0.4, 4.0);
    store.addKind17(prior, {f.references[2]});
    EXPECT_EQ((std::pair<std::int32_t, std::uint64_t>{17, 0}), store.entries().back());
    EXPECT_TRUE(store.hasDensePrior());
    EXPECT_THROW(store.addKind17(prior, {f.references[2]}), std::runtime_error) << "one dense prior";

    for (std::uint64_t i = 0; i < store.size(); ++i) {
        SCOPED_TRACE(i);
        test::RecordingCallback<float> callback;
        const float withCallback = store.evaluate(i, 4, f.blocks.state, &callback);
        // Exact float equality: asking for the callback must not alter the cost at all.
        EXPECT_EQ(withCallback, store.evaluate(i, 4, f.blocks.state, nullptr));
        EXPECT_EQ(4, callback.calls.front().offset);
    }
    // The dense prior at its linearisation point: half of |b|^2.
    EXPECT_FLOAT_EQ(0.5f, store.evaluate(2, 0, f.blocks.state, nullptr));
    // The loss applies to the solver's cost only.
    const float solver = store.evaluate(0, 0, f.blocks.state, nullptr);
    const float plain = store.evaluate(0, 0, f.blocks.state, nullptr, aft::BlockCost::HalfSquaredNorm);
    EXPECT_LT(solver, plain);

    // The size is the first index past the end.
    EXPECT_THROW(store.evaluate(store.size(), 0, f.blocks.state, nullptr), std::out_of_range);
    store.clear();
    EXPECT_FALSE(store.hasDensePrior());
    EXPECT_THROW(store.evaluate(0, 0, f.blocks.state, nullptr), std::out_of_range);
}

} // namespace
