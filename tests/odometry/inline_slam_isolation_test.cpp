// SLAM running inline on the odometry's thread must not change the odometry:
// when SLAM's results never reach the filter, the odometry's outputs are the
// same whether SLAM does its full work or none.

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "slam/sync_slam.hpp"
#include "slam/sync_slam_components.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/odometry/sync_slam_run.hpp"

namespace {

// Runs the real SLAM with its built-in parts (descriptor map points, place
// recognition, local bundle adjustment) or nothing at all, and in both cases
// hands the odometry an empty result, so both runs feed it the same.
class ResultHidingSlam : public slam::SyncSlam {
public:
    ResultHidingSlam(std::unique_ptr<slam::SyncSlam> inner, int &mappedSteps)
        : inner(std::move(inner)), mappedSteps(mappedSteps) {}
    bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        result.reset();
        if (inner) {
            inner->process(input, hidden);
            mappedSteps += !hidden.keyFrames.empty();
        }
        return true;
    }

private:
    std::unique_ptr<slam::SyncSlam> inner;
    int &mappedSteps;
    slam::Slam::Result hidden;
};

std::vector<test::OutputCopy> runWithSlam(const test::SyntheticSequence &sequence, bool slamWorks,
                                          int &mappedSteps) {
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.slam.useSlam = true;
    parameters.slam.asyncSlam = false;
    parameters.slam.asyncSlamResults = false;
    parameters.slam.localBaEnabled = true;
    parameters.slam.loopClosureEnabled = true;
    test::RunOptions options;
    options.components = test::controlWithSyncSlam(
        [&](const odometry::Parameters &q, const slam::Slam::Input &first, api::OutputProcessor *out,
            slam::DebugPublisher *publisher) -> std::unique_ptr<slam::SyncSlam> {
            std::unique_ptr<slam::SyncSlam> inner;
            if (slamWorks) inner = slam::createSyncSlam(q, first, out, publisher, slam::defaultSyncSlamComponents(q));
            return std::make_unique<ResultHidingSlam>(std::move(inner), mappedSteps);
        });
    return test::runThroughControl(sequence, parameters, options);
}

TEST(InlineSlamIsolation, OdometryOutputDoesNotDependOnSlamWorkWhenResultsAreNotApplied) {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 100;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    int idleSteps = 0, mappedSteps = 0;
    const std::vector<test::OutputCopy> idle = runWithSlam(sequence, false, idleSteps);
    const std::vector<test::OutputCopy> working = runWithSlam(sequence, true, mappedSteps);
    // SLAM did map (else the comparison shows nothing) and the odometry tracked.
    EXPECT_GT(mappedSteps, 3);
    ASSERT_EQ(idle.size(), working.size());
    std::size_t tracking = 0;
    for (const test::OutputCopy &output : idle) tracking += output.tracking();
    EXPECT_GT(tracking, idle.size() / 2);
    for (std::size_t i = 0; i < idle.size(); ++i) {
        if (idle[i] == working[i]) continue;
        ADD_FAILURE() << "output " << i << " of " << idle.size() << " (" << idle[i].time
                      << " s) differs; position difference " << (idle[i].position - working[i].position).norm()
                      << " m";
        break;
    }
}

} // namespace
