/*
 * Lets factor tests feed parameter blocks to the visiting code and look at what comes back.
 * ProblemBlocks lays the blocks out: variable blocks go into state at running ambient and tangent
 * offsets, constant ones into separate storage, and pointers() hands the entries over.
 * RecordingCallback copies what each call delivers, since views only borrow their data, and
 * sequence() condenses the calls into one line of text to compare. DiscardingCallback takes the
 * same calls without storing blocks. The recorder's two throw switches let a test break a visit
 * off in the middle.
 */
#ifndef TERVALO_TESTS_AFT_FACTORS_SOLVER_FIXTURES_HPP
#define TERVALO_TESTS_AFT_FACTORS_SOLVER_FIXTURES_HPP

// A small stand-in for the own solver's problem: parameter blocks laid out in
// one state vector with their entries, and a callback that records every call
// it receives.

#include <deque>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "least_squares/factors/quaternion_helpers.hpp"
#include "least_squares/solver_interfaces/optimization_problem.hpp"
#include "least_squares/solver_interfaces/parameter_block_entry.hpp"

namespace test {

class ProblemBlocks {
public:
    // Offsets start away from 0 so that reports show they are passed through.
    explicit ProblemBlocks(int firstAmbient = 5, int firstTangent = 10)
        : ambient_(firstAmbient), tangent_(firstTangent) {}

    // The two running offsets advance at different rates: with the default starts a quaternion
    // takes ambient 5 to 8 and tangent 10 to 12, so the next variable block begins at 9 and 13. A
    // constant block advances neither.
    void add(const Eigen::VectorXd &values, bool orientation, bool constant) {
        aft::ParameterBlockEntry entry;
        entry.ambientSize = static_cast<int>(values.size());
        entry.tangentSize = orientation ? 3 : entry.ambientSize;
        entry.isQuaternion = orientation;
        // The Jacobian is taken at the values given here and does not follow later edits of state.
        // The conversion needs exactly four values.
        if (orientation) entry.plusJacobian = aft::quaternionPlusJacobian(Eigen::Vector4d(values));
        if (constant) {
            constants_.push_back(values);
            // A deque keeps its elements in place when it grows at the end, so pointers handed out
            // for earlier constants still hold.
            entry.constantData = constants_.back().data();
        } else {
            entry.ambientOffset = ambient_;
            entry.tangentOffset = tangent_;
            // Resizing keeps the blocks already stored; add writes nothing below the first offset.
            state.conservativeResize(ambient_ + entry.ambientSize);
            state.segment(ambient_, entry.ambientSize) = values;
            ambient_ += entry.ambientSize;
            tangent_ += entry.tangentSize;
        }
        entries.push_back(entry);
    }

    // Valid until the next add.
    std::vector<const aft::ParameterBlockEntry *> pointers() const {
        std::vector<const aft::ParameterBlockEntry *> result;
        for (const aft::ParameterBlockEntry &entry : entries) result.push_back(&entry);
        return result;
    }

    Eigen::VectorXd state = Eigen::VectorXd::Zero(0);
    std::deque<aft::ParameterBlockEntry> entries;

private:
    std::deque<Eigen::VectorXd> constants_;
    int ambient_;
    int tangent_;
};

template <class T>
class RecordingCallback : public aft::OptimizationProblem<T>::ResidualBlockCallback {
public:
    struct Call {
        char kind; // 'b'egin, 'j'acobian, 'e'nd, 'h'essian, 'g'radient
        int offset = 0;
        int offset2 = 0;
        long rows = 0;
        long cols = 0;
        Eigen::MatrixXd data; // widened to double
    };

    void beginResidualBlock(const aft::ResidualView<T> &r) override {
        if (throwOnBegin) throw std::runtime_error("begin refused");
        // A refused call throws before this point and leaves no record.
        calls.push_back({'b', r.offset, 0, long(r.rows), long(r.cols), copy(r)});
    }
    void addJacobianBlock(const aft::JacobianBlockView<T> &j) override {
        if (throwOnJacobian) throw std::runtime_error("Jacobian refused");
        calls.push_back({'j', j.offset, 0, long(j.rows), long(j.cols), copy(j)});
    }
    void endResidualBlock() override { calls.push_back({'e', 0, 0, 0, 0, {}}); }
    void addHessianBlock(int row, int col, const aft::BlockView<T> &h) override {
        calls.push_back({'h', row, col, long(h.rows), long(h.cols), copy(h)});
    }
    void addGradientBlock(int offset, const aft::BlockView<T> &g) override {
        calls.push_back({'g', offset, 0, long(g.rows), long(g.cols), copy(g)});
    }

    // One word per call: b, e, or j/h/g followed by rows x cols @ offset(s).
    std::string sequence() const {
        std::ostringstream text;
        for (const Call &c : calls) {
            if (!text.str().empty()) text << ' ';
            text << c.kind;
            // For example b j2x3@10 e h3x3@10,10 g3x1@10; the residual's own size and offset stay
            // out of the text and are found in calls.
            if (c.kind == 'j' || c.kind == 'h' || c.kind == 'g')
                text << c.rows << 'x' << c.cols << '@' << c.offset;
            if (c.kind == 'h') text << ',' << c.offset2;
        }
        return text.str();
    }

    bool takesNormalEquations() const override { return normalEquations; }

    std::vector<Call> calls;
    bool throwOnBegin = false;
    bool throwOnJacobian = false;
    bool normalEquations = false;

private:
    static Eigen::MatrixXd copy(const aft::BlockView<T> &v) {
        Eigen::MatrixXd m(v.rows, v.cols);
        for (long i = 0; i < v.rows; ++i) {
            // Views are row-major: with 3 columns, element (1, 2) is data[5].
            for (long j = 0; j < v.cols; ++j) m(i, j) = double(v.data[i * v.cols + j]);
        }
        return m;
    }
};

// Keeps nothing: for checks that the visitors themselves do not allocate.
template <class T>
class DiscardingCallback : public aft::OptimizationProblem<T>::ResidualBlockCallback {
public:
    // Reads the first element, so the view must hold at least one.
    void beginResidualBlock(const aft::ResidualView<T> &r) override { sum += r.data[0]; }
    void addJacobianBlock(const aft::JacobianBlockView<T> &j) override { sum += j.data[0]; }
    void endResidualBlock() override {}
    void addHessianBlock(int, int, const aft::BlockView<T> &h) override { sum += h.data[0]; }
    void addGradientBlock(int, const aft::BlockView<T> &g) override { sum += g.data[0]; }
    T sum = T(0);
};

} // namespace test

#endif
