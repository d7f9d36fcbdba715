/*
 * Parameter blocks are reduced here to address, size and constancy, and residuals to a tally per
 * kind, with the whole record copied for a few kinds whose contents tests inspect. Every residual
 * overload ends in the private add(), which counts the kind and issues the handle that
 * residualBlockCost() later looks up. Nothing is optimised, so the registered values stay as the
 * caller left them. Recordings build up until clear(), so tests read them after a build and before
 * the next clear.
 */
#ifndef TERVALO_TESTS_SLAM_OPTIMIZATION_RECORDING_PROBLEM_HPP
#define TERVALO_TESTS_SLAM_OPTIMIZATION_RECORDING_PROBLEM_HPP

// A problem that records what the map optimiser registers and adds, answers
// residual costs from a table and solves with a chosen status, for tests of
// the problem construction and the judging operations.

#include <map>
#include <vector>

#include "least_squares/factors/residual_blocks.hpp"
#include "least_squares/problem/variable_intrinsics_records.hpp"

namespace test {

class RecordingProblem : public slam::ProblemAdapter {
public:
    // The address is the block's identity and is not owned: a lookup works only while the caller's
    // storage stays where it was at registration.
    struct Registration {
        const double *values;
        int size;
        bool constant;
    };

    // Residual blocks per kind, in order; registrations in order.
    std::map<int, int> kinds;
    std::vector<Registration> registrations;
    std::vector<ResidualBlock::PosePrior> posePriors;
    std::vector<ResidualBlock::ReprojectionErrorWithTimeShift> timeShiftReprojections;
    // Copies stand in the order they were added, so two problems built from the same map can be
    // compared index by index.
    std::vector<ResidualBlock::ReprojectionError> reprojections;
    std::vector<ResidualBlock::IntrinsicsPrior> intrinsicsPriors;
    // Holds only the block pointers each dense prior was given; the prior's own contents are not
    // recorded.
    std::vector<std::vector<double *>> densePriorBlocks;
    // Costs by handle (handles count from 1); 0 when absent.
    std::map<ResidualHandle, double> costs;
    // Set by the test; clear() leaves it alone, so it holds across rebuilds.
    int solveStatus = SOLVE_IMPROVED;
    int synchronizations = 0;
    int clears = 0;

    // Uses find rather than operator[], which would not compile in a const method; a kind that was
    // not added counts as 0.
    int count(int kind) const {
        const auto found = kinds.find(kind);
        return found == kinds.end() ? 0 : found->second;
    }
    // Searches by address, and the first match wins if an address was registered twice. The result
    // points into the vector, so a further registration or clear() can invalidate it.
    const Registration *registration(const double *values) const {
        for (const Registration &r : registrations) {
            if (r.values == values) return &r;
        }
        return nullptr;
    }

    void addVelocityAndBiasesBlock(const VariableBlock &b, bool) override { registrations.push_back({b.values, 9, b.constant}); }
    void addPointBlock(const VariableBlock &b) override { registrations.push_back({b.values, 3, b.constant}); }
    // One pose makes two entries, 3 position values and then 4 orientation values, each with its
    // own constant flag, so a test can see a held position beside a free orientation.
    void addPoseBlocks(const PoseBlocks &b) override {
        registrations.push_back({b.position, 3, b.positionConstant});
        registrations.push_back({b.orientation, 4, b.orientationConstant});
    }
    void addCameraBlocks(const CameraBlocks &b) override {
        registrations.push_back({b.position, 3, b.positionConstant});
        registrations.push_back({b.orientation, 4, b.orientationConstant});
        // Constant intrinsics get no entry at all: looking them up gives nullptr, not an entry
        // marked constant. A camera thus makes two entries, or three when its intrinsics vary.
        if (!b.intrinsicsConstant) registrations.push_back({b.intrinsics, b.intrinsicsCount, false});
    }

    void addTimeShiftBlock(const VariableBlock &b) override { registrations.push_back({b.values, 1, b.constant}); }

    // The literal passed to add() is the kind number that tests give to count(), so changing one
    // here means changing the expectations there.
    ResidualHandle addResidualBlock(const ResidualBlock::TimeShiftPrior &) override { return add(20); }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndTimeShift &) override {
        return add(19);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithTimeShift &r) override {
        timeShiftReprojections.push_back(r);
        return add(18);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::MarginalizationPrior &, const std::vector<double *> &blocks) override {
        densePriorBlocks.push_back(blocks);
        return add(17);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::IntrinsicsPrior &r) override {
        intrinsicsPriors.push_back(r);
        return add(15);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::VelocityAndBiasPrior &) override { return add(13); }
    ResidualHandle addResidualBlock(const ResidualBlock::VioFactor &) override { return add(12); }
    ResidualHandle addResidualBlock(const ResidualBlock::NonLinearRecoveredImuFactor &) override { return add(11); }
    ResidualHandle addResidualBlock(const ResidualBlock::ImuFactor &) override { return add(10); }
    ResidualHandle addResidualBlock(const ResidualBlock::GaugeFixConstraint &) override { return add(16); }
    ResidualHandle addResidualBlock(const ResidualBlock::GravityPrior &) override { return add(14); }
    ResidualHandle addResidualBlock(const ResidualBlock::AbsolutePositionPrior &) override { return add(9); }
    ResidualHandle addResidualBlock(const ResidualBlock::PosePrior &r) override {
        posePriors.push_back(r);
        return add(8);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::Vector4Prior &) override { return add(7); }
    ResidualHandle addResidualBlock(const ResidualBlock::Vector3Prior &) override { return add(6); }
    ResidualHandle addResidualBlock(const ResidualBlock::RobustPoseGraphConstraint &) override { return add(5); }
    ResidualHandle addResidualBlock(const ResidualBlock::PoseGraphConstraint &) override { return add(4); }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics &) override {
        return add(3);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithVariableIntrinsics &) override {
        return add(2);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepth &) override { return add(1); }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionError &r) override {
        reprojections.push_back(r);
        return add(0);
    }

    void finishProblem() override {}
    double residualBlockCost(ResidualHandle handle) override {
        const auto found = costs.find(handle);
        return found == costs.end() ? 0.0 : found->second;
    }
    int solve(int, double) override { return solveStatus; }
    void synchronizeState() override { ++synchronizations; }
    // Reports success without writing the output prior, which keeps whatever the caller had in it.
    bool marginalize(std::vector<double *>, double, ResidualBlock::MarginalizationPrior &) override { return true; }
    double evaluate(Eigen::MatrixXd *, Eigen::VectorXd *, Eigen::MatrixXd *, Eigen::VectorXd *) override { return 0.0; }
    // Keeps costs, solveStatus and synchronizations. As handles restart at 1, a cost table keyed
    // by handle fits the next problem too if its residuals are added in the same order.
    void clear() override {
        kinds.clear();
        registrations.clear();
        posePriors.clear();
        timeShiftReprojections.clear();
        reprojections.clear();
        intrinsicsPriors.clear();
        densePriorBlocks.clear();
        next_ = 1;
        ++clears;
    }

private:
    // Handles run in one sequence across all kinds: a kind 4 residual followed by a kind 0
    // residual gets handles 1 and 2, with each kind counted once.
    ResidualHandle add(int kind) {
        ++kinds[kind];
        return next_++;
    }
    ResidualHandle next_ = 1;
};

} // namespace test

#endif
