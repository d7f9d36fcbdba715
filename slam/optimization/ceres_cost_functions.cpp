/*
 * Adapts residual records to Ceres: each overload of makeCostFunction picks a class whose template
 * arguments fix the residual and block sizes, and Ceres then calls its Evaluate with parameter
 * blocks in that order. Most kinds pass straight through to the record's own evaluator. Two
 * reprojection kinds with intrinsics add work here: one reuses the plain reprojection chain, the
 * other computes its residual and derivatives in full. The reprojection classes also separate a
 * point behind the camera, which yields a large constant residual, from a projection that failed,
 * which makes Evaluate return false.
 */
#include "slam/optimization/ceres_cost_functions.hpp"

#include <algorithm>

#include <ceres/sized_cost_function.h>
#include <Eigen/Geometry>

#include "least_squares/factors/quaternion_helpers.hpp"
#include "least_squares/factors/residual_blocks.hpp"
#include "least_squares/problem/skew_symmetric.hpp"
#include "least_squares/problem/variable_intrinsics_records.hpp"
#include "util/error.hpp"

namespace slam::optimization {
namespace {

// Writes the residual of a point behind the camera: 1000 deviations along
// the first residual, zero Jacobians for every requested block.
template <int R, int... Ns>
bool behindCamera(double *residuals, double **jacobians) {
    // All entries are cleared first because Ceres reads the whole buffer. The one nonzero entry
    // gives a cost of 0.5 * 1000 * 1000 = 500000 before any loss function.
    std::fill(residuals, residuals + R, 0.0);
    residuals[0] = BEHIND_CAMERA_RESIDUAL;
    if (jacobians) {
        constexpr int sizes[] = {Ns...};
        for (std::size_t k = 0; k < sizeof...(Ns); ++k) {
            // Ceres passes a null entry for a block whose Jacobian it does not need, such as a
            // constant one. Each block holds R rows by sizes[k] columns, so 2 residuals by a
            // quaternion take 8 values.
            if (jacobians[k]) std::fill(jacobians[k], jacobians[k] + R * sizes[k], 0.0);
        }
    }
    // True tells Ceres that the evaluation is valid, so callers can return this result directly.
    return true;
}

// The camera coordinates of the point of a kind-0 chain (rolling-shutter
// correction included), to tell a point behind the camera from a failed
// projection.
Eigen::Vector3d chainCameraPoint(const ResidualBlock::ReprojectionError &record, const double *const *p) {
    // Block order is body position, body rotation, point, camera translation, camera rotation. The
    // conjugate turns the world offset into the body frame.
    const Eigen::Map<const Eigen::Quaterniond> q(p[1]), cameraRotation(p[4]);
    const Eigen::Vector3d body = q.conjugate() * (Eigen::Vector3d(p[2]) - Eigen::Vector3d(p[0]));
    Eigen::Vector3d c = cameraRotation * body + Eigen::Vector3d(p[3]);
    const double tau = record.timeOffset;
    if (record.motion && tau != 0.0) {
        // First-order motion over the time offset. With tau 0.01, angular velocity (0, 0, 1), no
        // linear velocity and c = (2, 0, 4), the cross product adds (0, 0.02, 0).
        c += (tau * record.motion->angularVelocity).cross(c) + tau * record.motion->linearVelocity;
    }
    return c;
}

// Written as a negated comparison so that a NaN depth counts as behind, as does one exactly at the
// limit.
bool isBehindCamera(const Eigen::Vector3d &c) { return !(c.z() > aft::MIN_PROJECTION_DEPTH); }

// Every fixed-size kind whose evaluator computes the whole block.
template <class Record, int... Ns>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<Record::RESIDUALS, Ns...> {
public:
    explicit GenericCeresErrorTerm(const Record &record) : record_(record) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const bool valid = Record::template evaluate<double>(record_, parameters, residuals, jacobians);
        // Decided at compile time: the other kinds hand a false result to Ceres unchanged.
        if constexpr (Record::KIND == ResidualBlock::ReprojectionError::KIND) {
            // The identity projection never fails: false means behind the camera.
            if (!valid) return behindCamera<Record::RESIDUALS, Ns...>(residuals, jacobians);
        }
        return valid;
    }

private:
    // Held by value, so the caller's record may go away after construction.
    const Record record_;
};

// The kinds that read their weights from the noise parameters.
template <class Record, int... Ns>
class GenericCeresErrorTermWithNoiseParameters final
    : public ceres::SizedCostFunction<Record::RESIDUALS, Ns...> {
public:
    GenericCeresErrorTermWithNoiseParameters(const Record &record, const NoiseParameters *noise)
        : record_(record), noise_(noise) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        // The noise parameters are read through the pointer at each evaluation, so it must not be
        // null, and a change to them takes effect at the next call.
        return Record::template evaluate<double>(record_, *noise_, parameters, residuals, jacobians);
    }

private:
    const Record record_;
    const NoiseParameters *noise_;
};

// Kind 2: the kind-0 chain, then the projection with the intrinsics block.
template <int N>
class ReprojectionErrorWithVariableCamera final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
public:
    // Repacks the record as a plain reprojection so that the shared chain evaluator and
    // chainCameraPoint can both take it. The projection function is only pointed to and must
    // outlive this object.
    explicit ReprojectionErrorWithVariableCamera(const ResidualBlock::ReprojectionErrorWithVariableIntrinsics &r)
        : projection_(r.projection) {
        chain_.observation = r.observation;
        chain_.weight = r.weight;
        chain_.timeOffset = r.timeOffset;
        chain_.motion = r.motion;
    }

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        // The evaluator takes the intrinsics and their Jacobian apart from the five pose and point
        // blocks. The whole Jacobian array may be null when Ceres wants residuals only, hence the
        // test before reading entry 5.
        if (aft::evaluateProjectedReprojection(chain_, *projection_, parameters[5], N, parameters, residuals,
                                               jacobians, jacobians ? jacobians[5] : nullptr)) {
            return true;
        }
        // The evaluator returns false both for a point behind the camera and for a failed
        // projection, so the camera point is computed again to tell them apart. This costs extra
        // only on the failing path.
        if (isBehindCamera(chainCameraPoint(chain_, parameters))) {
            return behindCamera<2, 3, 4, 3, 3, 4, N>(residuals, jacobians);
        }
        return false;
    }

private:
    ResidualBlock::ReprojectionError chain_;
    const ProblemAdapter::ProjectionFunction *projection_;
};

// Ceres requires positive block sizes, so zero intrinsics needs its own base with three blocks
// instead of a fourth of size 0.
template <int N>
struct DepthTermSizes {
    using type = ceres::SizedCostFunction<3, 3, 4, 3, N>;
};
template <>
struct DepthTermSizes<0> {
    using type = ceres::SizedCostFunction<3, 3, 4, 3>;
};

// Kind 3: image coordinates and inverse depth along the optical axis, the
// camera extrinsics constant, N intrinsics (none for N = 0).
template <int N>
class ErrDepthAndVariableIntrinsics final : public DepthTermSizes<N>::type {
public:
    using Record = ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics;

    // The extrinsics are constant here, so their rotation matrix is made once; normalising first
    // keeps it a pure rotation.
    explicit ErrDepthAndVariableIntrinsics(const Record &record)
        : record_(record), cameraRotation_(record.camera.rotation().normalized().toRotationMatrix()),
          cameraTranslation_(record.camera.translation()) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const Eigen::Vector4d q(parameters[1][0], parameters[1][1], parameters[1][2], parameters[1][3]);
        const Eigen::Vector3d pointFromPosition = Eigen::Vector3d(parameters[2]) - Eigen::Vector3d(parameters[0]);
        // Each column holds the nine entries of the rotation matrix's derivative by one quaternion
        // component.
        Eigen::Matrix<double, 9, 4> byQ;
        const Eigen::Matrix3d rotation = aft::rotationMatrixWithQuaternionJacobian(q, byQ);
        const Eigen::Vector3d body = rotation.transpose() * pointFromPosition;
        Eigen::Vector3d c = cameraRotation_ * body + cameraTranslation_;

        const double tau = record_.timeOffset;
        const bool corrected = record_.motion && tau != 0.0;
        // The derivative of the corrected camera point by the uncorrected one; it stays the
        // identity when there is no correction.
        Eigen::Matrix3d s = Eigen::Matrix3d::Identity();
        if (corrected) {
            const Eigen::Vector3d tauOmega = tau * record_.motion->angularVelocity;
            c += tauOmega.cross(c) + tau * record_.motion->linearVelocity;
            s += skewSymmetricOf(tauOmega);
        }
        // Must come before the division by z below.
        if (isBehindCamera(c)) {
            if constexpr (N == 0) {
                return behindCamera<3, 3, 4, 3>(residuals, jacobians);
            } else {
                return behindCamera<3, 3, 4, 3, N>(residuals, jacobians);
            }
        }

        const double inverseZ = 1.0 / c.z();
        const Eigen::Vector2d n(c.x() * inverseZ, c.y() * inverseZ);
        // The index expression keeps the instantiation for N = 0 from naming a fourth entry, since
        // that variant has only three blocks.
        const bool anyJacobian = jacobians && (jacobians[0] || jacobians[1] || jacobians[2] ||
                                               (N > 0 && jacobians[N > 0 ? 3 : 0]));
        // Without a projection function, the image point stays in normalised coordinates: c = (1,
        // 2, 4) gives (0.25, 0.5).
        Eigen::Vector2d image = n;
        Eigen::Matrix2d imageByNormalized = Eigen::Matrix2d::Identity();
        // Sized for at least one column because C++ has no zero-length arrays.
        double byIntrinsics[2 * (N > 0 ? N : 1)];
        const bool wantIntrinsics = N > 0 && jacobians && jacobians[N > 0 ? 3 : 0];
        if (record_.projection) {
            const double *intrinsics = N > 0 ? parameters[N > 0 ? 3 : 0] : nullptr;
            if (!(*record_.projection)(n, intrinsics, image, anyJacobian ? &imageByNormalized : nullptr,
                                       wantIntrinsics ? byIntrinsics : nullptr)) {
                return false;
            }
        }

        const Eigen::Matrix3d weight = record_.weight.cast<double>();
        // The third component compares inverse depths: z = 4 against a stored 0.2 gives 0.25 - 0.2
        // = 0.05.
        const Eigen::Vector3d error(image.x() - record_.observation.x(), image.y() - record_.observation.y(),
                                    inverseZ - double(record_.inverseDepth));
        Eigen::Map<Eigen::Vector3d> residual(residuals);
        residual = weight * error;
        // Residual-only evaluations stop here and skip the matrix products.
        if (!anyJacobian) return true;

        using RowMajor3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
        using RowMajor34 = Eigen::Matrix<double, 3, 4, Eigen::RowMajor>;
        Eigen::Matrix3d byCamera;
        // Derivative of (x/z, y/z, 1/z) by the camera point. For c = (1, 2, 4) the rows are (0.25,
        // 0, -0.0625), (0, 0.25, -0.125) and (0, 0, -0.0625).
        byCamera << inverseZ, 0.0, -c.x() * inverseZ * inverseZ, 0.0, inverseZ, -c.y() * inverseZ * inverseZ, 0.0,
            0.0, -inverseZ * inverseZ;
        Eigen::Matrix3d e = Eigen::Matrix3d::Identity();
        // Only the image rows pass through the projection; the third row stays the identity
        // because inverse depth does not depend on it.
        e.topLeftCorner<2, 2>() = imageByNormalized;
        // The chain rule read right to left: body to camera, time correction, normalised
        // coordinates, image, weighting. The result is the derivative by the body-frame point,
        // which the three blocks below share.
        const Eigen::Matrix3d g = weight * e * byCamera * s * cameraRotation_;
        // The body point depends on the point minus the position, so this block is the negative of
        // the point's block. Ceres expects row-major storage, hence the mapped types.
        if (jacobians[0]) {
            Eigen::Map<RowMajor3> out(jacobians[0]);
            out = -g * rotation.transpose();
        }
        if (jacobians[2]) {
            Eigen::Map<RowMajor3> out(jacobians[2]);
            out = g * rotation.transpose();
        }
        if (jacobians[1]) {
            Eigen::Map<RowMajor34> out(jacobians[1]);
            for (int j = 0; j < 4; ++j) {
                const Eigen::Map<const Eigen::Matrix3d> derivative(byQ.col(j).data());
                // The body point uses the transposed rotation, so each derivative matrix is
                // transposed as well.
                out.col(j) = g * (derivative.transpose() * pointFromPosition);
            }
        }
        if constexpr (N > 0) {
            if (jacobians[3]) {
                // Intrinsics do not change the inverse depth, so the third row is zero before
                // weighting; a full weight matrix can still mix the image rows into it.
                Eigen::Matrix<double, 3, N> padded = Eigen::Matrix<double, 3, N>::Zero();
                // The projection's intrinsics derivatives are read column by column, two values
                // per intrinsic, unlike Ceres's row-major output.
                padded.template topRows<2>() = Eigen::Map<const Eigen::Matrix<double, 2, N>>(byIntrinsics);
                Eigen::Map<Eigen::Matrix<double, 3, N, Eigen::RowMajor>> out(jacobians[3]);
                out = weight * padded;
            }
        }
        return true;
    }

private:
    const Record record_;
    const Eigen::Matrix3d cameraRotation_;
    const Eigen::Vector3d cameraTranslation_;
};

// Being noreturn, it can end the switches below without a return value.
[[noreturn]] void unsupportedIntrinsics(int count) { util::throwError("unsupported number of intrinsics %d", count); }

} // namespace

// The sizes after the record name are its parameter blocks, in the order in which its evaluator
// reads them; they must also match the blocks given to Ceres when the residual is added.
#define TERVALO_GENERIC_TERM(Record, ...)                                                                    \
    std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::Record &record) {            \
        return std::make_unique<GenericCeresErrorTerm<ResidualBlock::Record, __VA_ARGS__>>(record);         \
    }
TERVALO_GENERIC_TERM(ReprojectionError, 3, 4, 3, 3, 4)
TERVALO_GENERIC_TERM(ReprojectionErrorWithDepth, 3, 4, 3)
TERVALO_GENERIC_TERM(PoseGraphConstraint, 3, 4, 3, 4)
TERVALO_GENERIC_TERM(RobustPoseGraphConstraint, 3, 4, 3, 4, 1)
TERVALO_GENERIC_TERM(PosePrior, 3, 4)
TERVALO_GENERIC_TERM(AbsolutePositionPrior, 3, 4)
TERVALO_GENERIC_TERM(NonLinearRecoveredImuFactor, 3, 4, 9, 3, 4, 9)
TERVALO_GENERIC_TERM(VioFactor, 3, 4, 9, 3, 4, 9)
TERVALO_GENERIC_TERM(GravityPrior, 4)
#undef TERVALO_GENERIC_TERM

std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::ImuFactor &record,
                                                      const NoiseParameters *noise) {
    // Blocks are position, rotation and a nine-value state for each of two key frames.
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<ResidualBlock::ImuFactor, 3, 4, 9, 3, 4, 9>>(
        record, noise);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::GaugeFixConstraint &record,
                                                      const NoiseParameters *noise) {
    // A single quaternion block: this term constrains orientation alone.
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<ResidualBlock::GaugeFixConstraint, 4>>(
        record, noise);
}

std::unique_ptr<ceres::CostFunction>
makeCostFunction(const ResidualBlock::ReprojectionErrorWithVariableIntrinsics &record) {
    // Block sizes are template arguments, so the run-time count has to select an instantiation;
    // supporting another count takes a new case.
    switch (record.intrinsicsCount) {
    case 3:
        return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(record);
    case 4:
        return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(record);
    default:
        unsupportedIntrinsics(record.intrinsicsCount);
    }
}

std::unique_ptr<ceres::CostFunction>
makeCostFunction(const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics &record) {
    switch (record.intrinsicsCount) {
    // Zero is accepted only for this kind: the term then has no intrinsics block, and its
    // projection function receives a null intrinsics pointer.
    case 0:
        return std::make_unique<ErrDepthAndVariableIntrinsics<0>>(record);
    case 3:
        return std::make_unique<ErrDepthAndVariableIntrinsics<3>>(record);
    case 4:
        return std::make_unique<ErrDepthAndVariableIntrinsics<4>>(record);
    default:
        unsupportedIntrinsics(record.intrinsicsCount);
    }
}

} // namespace slam::optimization
