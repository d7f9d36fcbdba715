#include "least_squares/solver/problem_adapter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "least_squares/factors/quaternion_helpers.hpp"
#include "least_squares/factors/residual_blocks.hpp"
#include "least_squares/solver/optimizer.hpp"
#include "least_squares/solver/residual_block_store.hpp"
#include "config/parameters.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

// A final cost above this counts as a numerical failure of the solve.
constexpr double MAX_FINAL_COST = 1e10;
// A marginal prior with a larger coefficient is refused.
constexpr double MAX_PRIOR_COEFFICIENT = 1e20;

template <class T>
class ProblemAdapterImpl : public ProblemAdapterWithGetType, public OptimizationProblem<T> {
public:
    using EntryReference = const ParameterBlockEntry *;

    // What a block's values measure, for the lazy relinearisation's test.
    enum class Units : std::uint8_t { METRES, UNIT_QUATERNION, SECONDS, VELOCITY_AND_BIASES, RELATIVE };
    // Velocity (m/s), gyroscope bias (rad/s) and accelerometer bias (m/s^2):
    // a walking pace and a consumer IMU's biases.
    static constexpr std::array<double, 3> VELOCITY_AND_BIAS_UNITS{1.0, 0.01, 0.1};

    ProblemAdapterImpl(const odometry::Parameters &parameters, int solverKind, const slam::NoiseParameters &noise)
        : optimizer_(createOptimizer(std::is_same_v<T, float>, solverKind)),
          relinearizationThreshold_(std::max(0.0, double(parameters.slam.aftRelinearizationThreshold))),
          store_(noise) {
        clear();
    }

    // Parameter blocks.
    void addVelocityAndBiasesBlock(const VariableBlock &block, bool withPoses) override {
        addParameterBlock(block.values, 9, block.constant, false, withPoses ? poses_ : velocityBiases_,
                          Units::VELOCITY_AND_BIASES);
    }
    void addPointBlock(const VariableBlock &block) override {
        addParameterBlock(block.values, 3, block.constant, false, points_, Units::METRES);
    }
    void addPoseBlocks(const PoseBlocks &blocks) override {
        addParameterBlock(blocks.position, 3, blocks.positionConstant, false, poses_, Units::METRES);
        addParameterBlock(blocks.orientation, 4, blocks.orientationConstant, true, poses_, Units::UNIT_QUATERNION);
    }
    void addCameraBlocks(const CameraBlocks &blocks) override {
        addParameterBlock(blocks.position, 3, blocks.positionConstant, false, cameras_, Units::METRES);
        addParameterBlock(blocks.orientation, 4, blocks.orientationConstant, true, cameras_,
                          Units::UNIT_QUATERNION);
        if (!blocks.intrinsicsConstant) {
            TERVALO_CHECK(blocks.intrinsicsCount > 0);
            addParameterBlock(blocks.intrinsics, blocks.intrinsicsCount, false, false, cameras_, Units::RELATIVE);
        }
    }

    void addTimeShiftBlock(const VariableBlock &block) override {
        addParameterBlock(block.values, 1, block.constant, false, cameras_, Units::SECONDS);
    }

    // Residual blocks.
    ResidualHandle addResidualBlock(const ResidualBlock::TimeShiftPrior &record) override { return addStored(record); }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndTimeShift &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithTimeShift &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::MarginalizationPrior &prior,
                                    const std::vector<double *> &blocks) override {
        // One dense prior per problem.
        TERVALO_CHECK(!store_.hasDensePrior());
        TERVALO_CHECK(prior.form == slam::DensePrior::HESSIAN_FORM || prior.form == slam::DensePrior::RESIDUAL_FORM);
        densePriorReferences_.resize(blocks.size());
        Eigen::Index tangent = 0, ambient = 0;
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            densePriorReferences_[k] = resolve(blocks[k]);
            tangent += densePriorReferences_[k]->tangentSize;
            ambient += densePriorReferences_[k]->ambientSize;
        }
        // The prior's arrays are read by these sizes.
        TERVALO_CHECK(prior.matrix.cols() == tangent && prior.linearizationPoint.size() == ambient);
        if (prior.form == slam::DensePrior::HESSIAN_FORM) {
            TERVALO_CHECK(prior.matrix.rows() == tangent && prior.vector.size() == tangent);
        } else {
            TERVALO_CHECK(prior.vector.size() == prior.matrix.rows());
        }
        const int rows = prior.form == slam::DensePrior::RESIDUAL_FORM ? static_cast<int>(prior.matrix.rows()) : 0;
        fixLayout();
        residualStarts_.push_back(numResiduals_);
        forgetNorms();
        try {
            store_.addKind17(prior, densePriorReferences_);
        } catch (...) {
            residualStarts_.pop_back();
            throw;
        }
        numResiduals_ += rows;
        return residualStarts_.size();
    }
    ResidualHandle addResidualBlock(const ResidualBlock::IntrinsicsPrior &) override {
        util::throwInternalError(__LINE__);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::VelocityAndBiasPrior &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::VioFactor &record) override { return addStored(record); }
    ResidualHandle addResidualBlock(const ResidualBlock::NonLinearRecoveredImuFactor &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ImuFactor &record) override { return addStored(record); }
    ResidualHandle addResidualBlock(const ResidualBlock::GaugeFixConstraint &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::GravityPrior &record) override { return addStored(record); }
    ResidualHandle addResidualBlock(const ResidualBlock::AbsolutePositionPrior &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::PosePrior &record) override { return addStored(record); }
    ResidualHandle addResidualBlock(const ResidualBlock::Vector4Prior &record) override { return addStored(record); }
    ResidualHandle addResidualBlock(const ResidualBlock::Vector3Prior &record) override { return addStored(record); }
    ResidualHandle addResidualBlock(const ResidualBlock::RobustPoseGraphConstraint &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::PoseGraphConstraint &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics &) override {
        util::throwInternalError(__LINE__);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithVariableIntrinsics &) override {
        util::throwInternalError(__LINE__);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepth &record) override {
        return addStored(record);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionError &record) override {
        return addStored(record);
    }

    void finishProblem() override { fixLayout(); }

    double residualBlockCost(ResidualHandle handle) override {
        if (handle < 1 || handle > residualStarts_.size()) throw std::out_of_range("invalid vector subscript");
        refreshValuesIfStale();
        if (normsAtValues_) return double(blockNorms_[handle - 1]);
        return double(store_.evaluate(handle - 1, residualStarts_[handle - 1], values_, nullptr,
                                      BlockCost::HalfSquaredNorm));
    }

    int solve(int maxIterations, double initialLambda) override {
        if (!setProblem(initialLambda)) return SOLVE_NOT_IMPROVED;
        lastStats_ = optimizer_->iterate(maxIterations);
        if (lastStats_.status == OptimizerStats::FAILED) return SOLVE_FAILED;
        if (lastStats_.costAfter > MAX_FINAL_COST) return SOLVE_FAILED;
        if (lastStats_.iterations - lastStats_.rejected <= 0) return SOLVE_NOT_IMPROVED;
        return lastStats_.costAfter < lastStats_.costBefore ? SOLVE_IMPROVED : SOLVE_NOT_IMPROVED;
    }

    // Only the values: no residual needs evaluating for that.
    double lastSolveCost() const override { return lastStats_.costAfter; }

    void synchronizeState() override {
        if (values_.size() != numParameters_) values_.resize(numParameters_);
        copyValues(values_);
        valuesCurrent_ = true;
        checkNormsAtValues();
    }

    bool marginalize(std::vector<double *> blocks, double damping,
                     ResidualBlock::MarginalizationPrior &prior) override {
        std::vector<const ParameterBlockEntry *> listed;
        listed.reserve(blocks.size());
        int tangent = 0, ambient = 0;
        for (double *pointer : blocks) {
            const ParameterBlockEntry *entry = resolve(pointer);
            TERVALO_CHECK(!entry->isConstant());
            listed.push_back(entry);
            tangent += entry->tangentSize;
            ambient += entry->ambientSize;
        }
        // The marginal system covers the tangent range [0, tangent) of the
        // reduced system: the listed blocks must tile it exactly, in any order.
        TERVALO_CHECK(tangent == 0 || (laidOut_ && tangent <= reducedSizeCopy_));
        std::vector<bool> covered(tangent, false);
        for (const ParameterBlockEntry *entry : listed) {
            TERVALO_CHECK(entry->tangentOffset >= 0 && entry->tangentOffset + entry->tangentSize <= tangent);
            for (int k = 0; k < entry->tangentSize; ++k) {
                TERVALO_CHECK(!covered[entry->tangentOffset + k]);
                covered[entry->tangentOffset + k] = true;
            }
        }
        workHessian_.resize(tangent, tangent);
        workRhs_.resize(tangent);
        prior.matrix.resize(tangent, tangent);
        prior.vector.resize(tangent);
        prior.linearizationPoint.resize(ambient);
        prior.form = slam::DensePrior::HESSIAN_FORM;
        prior.normalMatrix.resize(0, 0);
        if (values_.size() != numParameters_) values_.resize(numParameters_);

        if (!setProblem(-1.0)) {
            util::warn("unexpected empty problem\n");
            return false;
        }
        valuesCurrent_ = false;
        forgetNorms();
        // One linearisation, never followed by an incremental one: nothing to keep.
        lazySuspended_ = true;
        bool marginalized = false;
        try {
            marginalized = optimizer_->marginalize(0, tangent, damping, workHessian_, workRhs_, values_);
        } catch (...) {
            lazySuspended_ = false;
            throw;
        }
        lazySuspended_ = false;
        if (!marginalized) return false;
        valuesCurrent_ = true;
        TERVALO_CHECK(workHessian_.rows() == tangent && workHessian_.cols() == tangent && workRhs_.size() == tangent);

        int point = 0, row = 0;
        for (const ParameterBlockEntry *u : listed) {
            prior.linearizationPoint.segment(point, u->ambientSize) = values_.segment(u->ambientOffset, u->ambientSize);
            prior.vector.segment(row, u->tangentSize) = workRhs_.segment(u->tangentOffset, u->tangentSize);
            int column = 0;
            for (const ParameterBlockEntry *w : listed) {
                prior.matrix.block(row, column, u->tangentSize, w->tangentSize) =
                    workHessian_.block(u->tangentOffset, w->tangentOffset, u->tangentSize, w->tangentSize);
                column += w->tangentSize;
            }
            row += u->tangentSize;
            point += u->ambientSize;
        }

        // A NaN anywhere makes the largest coefficient NaN, which fails too.
        double largest = 0.0;
        const auto scan = [&largest](double value) {
            largest = std::isnan(value) || std::isnan(largest) ? NAN : std::max(largest, std::abs(value));
        };
        for (Eigen::Index i = 0; i < prior.vector.size(); ++i) scan(prior.vector(i));
        for (Eigen::Index i = 0; i < prior.matrix.size(); ++i) scan(prior.matrix.data()[i]);
        if (!(largest <= MAX_PRIOR_COEFFICIENT)) {
            util::warn("marginalization failed numerically with large coefficients (%g > %g)\n", largest,
                       MAX_PRIOR_COEFFICIENT);
            return false;
        }
        return true;
    }

    double evaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *hessian,
                    Eigen::VectorXd *negativeGradient) override {
        setProblem(-1.0);
        return optimizer_->debugEvaluate(jacobian, residuals, hessian, negativeGradient);
    }

    void clear() override {
        store_.clear();
        recentlyResolved_.fill({{nullptr, nullptr}, {nullptr, nullptr}});
        blockIndex_.clear();
        freeBlocks_.clear();
        entries_.clear();
        units_.clear();
        residualStarts_.clear();
        points_.clear();
        poses_.clear();
        velocityBiases_.clear();
        cameras_.clear();
        linkWeights_.clear();
        numParameters_ = 0;
        numTangentParameters_ = 0;
        numResiduals_ = 0;
        reducedSizeCopy_ = 0;
        velocityBiasTangentSize_ = 0;
        ordering_.state = -1;
        ordering_.reducedSize = 0;
        ordering_.ranges.clear();
        laidOut_ = false;
        valuesCurrent_ = false;
        forgetNorms();
    }

    int getType() const override { return optimizer_->getType(); }

    // The problem as the optimiser sees it.
    int numResiduals() const override { return numResiduals_; }
    int numParameters() const override { return numParameters_; }
    int numTangentParameters() const override { return numTangentParameters_; }

    T evaluate(Eigen::VectorXd &x, typename OptimizationProblem<T>::ResidualBlockCallback *callback) override {
        if (x.size() != numParameters_) x.resize(numParameters_);
        copyValues(x);
        // A cost-only pass keeps each block's half squared norm for the
        // outlier checks after a solve, which mostly ask at the last trial's
        // point.
        normsAtValues_ = false;
        normsRecorded_ = callback == nullptr;
        if (normsRecorded_) {
            blockNorms_.resize(residualStarts_.size());
            normsPoint_ = x;
        }
        const bool lazy = callback && relinearizationThreshold_ > 0.0 && !lazySuspended_ && callback->keepsJacobians();
        const bool incremental = lazy && lazyPrimed_;
        if (lazy) {
            markMovedEntries(x, incremental);
            callback->beginLazyPass(incremental);
            // Primed again only by a pass that ran to its end.
            lazyPrimed_ = false;
        }
        // Block costs add up in double in both precisions.
        double cost = 0.0;
        for (std::size_t i = 0; i < residualStarts_.size(); ++i) {
            if (lazy) callback->announceBlock(i, incremental && !store_.touchesMovedEntry(i));
            cost += double(store_.evaluate(i, residualStarts_[i], x, callback, BlockCost::Solver,
                                           normsRecorded_ ? &blockNorms_[i] : nullptr));
        }
        if (lazy) lazyPrimed_ = true;
        return T(cost);
    }

    // Lazy relinearisation: a variable block counts as moved when one of
    // its stored values left the value of its last linearisation by more
    // than the threshold times that value's unit; it is then linearised
    // afresh, with every residual block that reads it. A full pass takes
    // every block's values.
    void markMovedEntries(const Eigen::VectorXd &x, bool incremental) {
        if (linearizedValues_.size() != x.size()) {
            TERVALO_CHECK(!incremental);
            linearizedValues_.resize(x.size());
        }
        for (const auto &[index, data] : freeBlocks_) {
            ParameterBlockEntry &entry = entries_[index];
            const auto now = x.segment(entry.ambientOffset, entry.ambientSize);
            auto then = linearizedValues_.segment(entry.ambientOffset, entry.ambientSize);
            entry.moved = !incremental || movedBeyondThreshold(units_[std::size_t(index)], now, then);
            if (entry.moved) then = now;
        }
    }

    template <class Now, class Then>
    bool movedBeyondThreshold(Units units, const Now &now, const Then &then) const {
        const double threshold = relinearizationThreshold_;
        switch (units) {
        case Units::SECONDS:
            // A shift moves each observed point by its camera's motion over
            // the shift, about a metre per second: a second weighs as a
            // metre. Held to its prior's sigma (a millisecond) instead, it
            // moved past 0.01 of it in most passes, and every reprojection
            // reads it: nothing was kept.
            return std::abs(now(0) - then(0)) > threshold;
        case Units::VELOCITY_AND_BIASES:
            for (Eigen::Index i = 0; i < now.size(); ++i) {
                if (std::abs(now(i) - then(i)) > threshold * VELOCITY_AND_BIAS_UNITS[std::size_t(i / 3)]) return true;
            }
            return false;
        case Units::UNIT_QUATERNION: return (now - then).cwiseAbs().maxCoeff() > threshold;
        default: {
            // Relative to the block's size once it exceeds 1 (a map point
            // far from the origin slides along its ray by millimetres).
            const double scale = std::max(1.0, then.cwiseAbs().maxCoeff());
            return (now - then).cwiseAbs().maxCoeff() > threshold * scale;
        }
        }
    }

    bool plus(const Eigen::VectorXd &x, const typename OptimizationProblem<T>::Vector &step) override {
        TERVALO_CHECK(x.size() == numParameters_ && step.size() == numTangentParameters_);
        for (const auto &[index, data] : freeBlocks_) {
            const ParameterBlockEntry &entry = entries_[index];
            const double *start = x.data() + entry.ambientOffset;
            if (entry.isQuaternion) {
                const Eigen::Vector4d q(start[0], start[1], start[2], start[3]);
                const Eigen::Vector3d delta = step.template segment<3>(entry.tangentOffset).template cast<double>();
                Eigen::Map<Eigen::Vector4d> target(data);
                target = quaternionBoxPlus(q, delta);
            } else {
                for (int j = 0; j < entry.ambientSize; ++j) data[j] = start[j] + double(step(entry.tangentOffset + j));
            }
        }
        // A link weight stays a weight.
        for (double *weight : linkWeights_) *weight = std::clamp(*weight, 0.0, 1.0);
        return true;
    }

    const ParameterOrdering *ordering() const override { return &ordering_; }

private:
    using Group = std::vector<int>;


    void addParameterBlock(double *data, int size, bool constant, bool quaternion, Group &group, Units units) {
        TERVALO_CHECK(data != nullptr && size > 0);
        const auto found = blockIndex_.find(data);
        if (found != blockIndex_.end()) {
            // The same block again (as Ceres allows): the first registration stands.
            const ParameterBlockEntry &known = entries_[found->second];
            TERVALO_CHECK(known.ambientSize == size && known.isQuaternion == quaternion);
            return;
        }
        // Blocks come before the first residual block fixes the layout.
        TERVALO_CHECK(!laidOut_);
        appendEntry(data, size, constant, quaternion, &group, units);
    }

    // Appends the entry; a variable one joins the group and the sizes.
    int appendEntry(double *data, int size, bool constant, bool quaternion, Group *group, Units units) {
        ParameterBlockEntry entry;
        entry.ambientSize = size;
        entry.tangentSize = quaternion ? 3 : size;
        entry.isQuaternion = quaternion;
        entry.constantData = constant ? data : nullptr;
        const int index = static_cast<int>(entries_.size());
        entries_.push_back(entry);
        units_.push_back(units);
        blockIndex_.emplace(data, index);
        valuesCurrent_ = false;
        forgetNorms();
        if (constant) return index;
        freeBlocks_.emplace_back(index, data);
        numTangentParameters_ += entry.tangentSize;
        numParameters_ += size;
        if (group) group->push_back(index);
        return index;
    }

    // The weight of a robust pose-graph link, registered by the solver after
    // the layout: it goes last, eliminated on its own.
    void registerLinkWeight(double *data) {
        TERVALO_CHECK(data != nullptr && laidOut_);
        if (blockIndex_.contains(data)) return;
        const int tangentOffset = numTangentParameters_;
        const int ambientOffset = numParameters_;
        const int index = appendEntry(data, 1, false, false, nullptr, Units::RELATIVE);
        entries_[index].tangentOffset = tangentOffset;
        entries_[index].ambientOffset = ambientOffset;
        linkWeights_.push_back(data);
    }

    const ParameterBlockEntry *resolve(double *data) const {
        const auto found = blockIndex_.find(data);
        // Every block a residual block names is registered first.
        TERVALO_CHECK(found != blockIndex_.end());
        return &entries_[found->second];
    }

    // resolve(data) for block k of a residual record, through the two
    // entries the same place resolved last: a map point's observations come
    // in a row and share the point and the time shift, and alternate between
    // the two cameras of a stereo pair; a hash lookup per block was a hot
    // spot of construction. An entry stays where it is and keeps its block
    // until clear().
    const ParameterBlockEntry *resolveBlock(std::size_t k, double *data) {
        if (k >= recentlyResolved_.size()) return resolve(data);
        auto &[last, before] = recentlyResolved_[k];
        if (last.first == data) return last.second;
        if (before.first == data) {
            std::swap(last, before);
            return last.second;
        }
        before = last;
        last = {data, resolve(data)};
        return last.second;
    }

    template <class Kind>
    ResidualHandle addStored(const Kind &record) {
        constexpr std::size_t count = Kind::BLOCK_SIZES.size();
        EntryReference references[count];
        for (std::size_t k = 0; k < count; ++k) {
            if constexpr (Kind::KIND == RobustPoseGraphConstraint::KIND) {
                if (k == count - 1) continue;
            }
            references[k] = resolveBlock(k, record.blocks[k]);
            TERVALO_CHECK(references[k]->ambientSize == Kind::BLOCK_SIZES[k]);
        }
        fixLayout();
        if constexpr (Kind::KIND == RobustPoseGraphConstraint::KIND) {
            registerLinkWeight(record.blocks[count - 1]);
            references[count - 1] = resolve(record.blocks[count - 1]);
            TERVALO_CHECK(references[count - 1]->ambientSize == 1);
        }
        residualStarts_.push_back(numResiduals_);
        forgetNorms();
        try {
            store_.add(record, references);
        } catch (...) {
            residualStarts_.pop_back();
            throw;
        }
        numResiduals_ += Kind::RESIDUALS;
        return residualStarts_.size();
    }

    // Poses, cameras (the reduced system), velocity-and-biases blocks (the
    // dense group), points; the link weights follow as they come.
    void fixLayout() {
        if (laidOut_) return;
        ordering_.state = -1;
        ordering_.ranges.clear();
        int tangent = 0, ambient = 0;
        const auto place = [&](const Group &group) {
            for (const int index : group) {
                ParameterBlockEntry &entry = entries_[index];
                entry.tangentOffset = tangent;
                entry.ambientOffset = ambient;
                tangent += entry.tangentSize;
                ambient += entry.ambientSize;
            }
        };
        place(poses_);
        place(cameras_);
        ordering_.state = 0;
        ordering_.reducedSize = tangent;
        reducedSizeCopy_ = tangent;
        place(velocityBiases_);
        velocityBiasTangentSize_ = tangent - reducedSizeCopy_;
        place(points_);
        // The velocity-and-biases blocks are eliminated together: IMU
        // factors couple them. Known now, as no block comes after the layout.
        ordering_.ranges.push_back({reducedSizeCopy_, velocityBiasTangentSize_, -1, 0, 1});
        laidOut_ = true;
    }

    void copyValues(Eigen::VectorXd &x) {
        for (const auto &[index, data] : freeBlocks_) {
            ParameterBlockEntry &entry = entries_[index];
            std::copy(data, data + entry.ambientSize, x.data() + entry.ambientOffset);
            if (entry.isQuaternion) {
                entry.plusJacobian = quaternionPlusJacobian(Eigen::Vector4d(data[0], data[1], data[2], data[3]));
            }
        }
    }

    void refreshValuesIfStale() {
        if (valuesCurrent_ && values_.size() == numParameters_) return;
        if (values_.size() != numParameters_) values_.resize(numParameters_);
        copyValues(values_);
        valuesCurrent_ = true;
        checkNormsAtValues();
    }

    // Whether the kept norms are those of values_, bit for bit.
    void checkNormsAtValues() {
        normsAtValues_ = normsRecorded_ && blockNorms_.size() == residualStarts_.size() &&
                         normsPoint_.size() == values_.size() &&
                         std::memcmp(normsPoint_.data(), values_.data(), sizeof(double) * std::size_t(values_.size())) == 0;
    }

    // The problem or its state changes outside an evaluation.
    void forgetNorms() {
        normsRecorded_ = false;
        normsAtValues_ = false;
    }

    bool setProblem(double lambda) {
        // The next linearisation of the (re)started problem is a full one.
        lazyPrimed_ = false;
        if constexpr (std::is_same_v<T, float>) {
            return optimizer_->setProblem(static_cast<OptimizationProblem<float> &>(*this), float(lambda));
        } else {
            return optimizer_->setProblem(static_cast<OptimizationProblem<double> &>(*this), lambda);
        }
    }

    std::unique_ptr<Optimizer> optimizer_;
    OptimizerStats lastStats_;
    // Lazy relinearisation (off at 0): the threshold on a stored value's
    // change, whether the receiver holds this problem's linearisation, and
    // each variable block's values at its last linearisation.
    double relinearizationThreshold_ = 0.0;
    bool lazyPrimed_ = false;
    bool lazySuspended_ = false;
    Eigen::VectorXd linearizedValues_;
    ResidualBlockStore<T> store_;
    ParameterOrdering ordering_;
    bool laidOut_ = false;
    Eigen::VectorXd values_;
    // values_ holds this problem's state of the last evaluation through it.
    bool valuesCurrent_ = false;
    // The half squared norm of every residual block at normsPoint_, kept by
    // the last evaluation when it was a cost-only one (normsRecorded_), and
    // whether values_ is that point.
    std::vector<T> blockNorms_;
    Eigen::VectorXd normsPoint_;
    bool normsRecorded_ = false;
    bool normsAtValues_ = false;
    absl::flat_hash_map<const double *, int> blockIndex_;
    std::vector<std::pair<int, double *>> freeBlocks_;
    // A deque: stored residual blocks refer to entries, which must not move
    // when link weights are appended.
    std::deque<ParameterBlockEntry> entries_;
    // Per entry, in the same order.
    std::vector<Units> units_;
    // The last two blocks and entries resolveBlock gave for each block
    // position, the latest first.
    using Resolved = std::pair<const double *, const ParameterBlockEntry *>;
    std::array<std::pair<Resolved, Resolved>, 8> recentlyResolved_{};
    std::vector<std::int32_t> residualStarts_;
    std::int32_t numParameters_ = 0;
    std::int32_t numTangentParameters_ = 0;
    std::int32_t numResiduals_ = 0;
    Eigen::MatrixXd workHessian_;
    Eigen::VectorXd workRhs_;
    std::vector<EntryReference> densePriorReferences_;
    Group points_;
    Group poses_;
    Group velocityBiases_;
    Group cameras_;
    std::vector<double *> linkWeights_;
    std::int32_t reducedSizeCopy_ = 0;
    std::int32_t velocityBiasTangentSize_ = 0;
};

} // namespace

std::unique_ptr<ProblemAdapterWithGetType> createProblemAdapter(const odometry::Parameters &parameters,
                                                                int solverKind) {
    return createProblemAdapter(parameters, solverKind, slam::NoiseParameters::fromParameters(parameters));
}

std::unique_ptr<ProblemAdapterWithGetType> createProblemAdapter(const odometry::Parameters &parameters,
                                                                int solverKind,
                                                                const slam::NoiseParameters &noise) {
    if (parameters.slam.aftSolverSinglePrecision) {
        return std::make_unique<ProblemAdapterImpl<float>>(parameters, solverKind, noise);
    }
    return std::make_unique<ProblemAdapterImpl<double>>(parameters, solverKind, noise);
}

} // namespace aft
