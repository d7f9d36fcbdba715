#include "least_squares/factors/reprojection_factors.hpp"

#include "least_squares/factors/factor_math.hpp"
#include "least_squares/problem/skew_symmetric.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

using ReprojectionError = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using ReprojectionErrorWithDepth = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;
using namespace math;

// Kind 0 projects with the identity: its residual lives on the normalised plane.
struct IdentityProjection {
    template <class T>
    bool operator()(const Vec2<T> &normalized, bool, Vec2<T> &image, Mat2<T> &) const {
        image = normalized;
        return true;
    }
};

template <class T>
void zeroResiduals(T *residuals) {
    residuals[0] = T(0);
    residuals[1] = T(0);
}

// The chain key frame -> body -> camera (-> rolling-shutter correction) ->
// normalised plane -> image, weighted. `project` maps the normalised point to
// the image and, when asked, gives its 2x2 derivative.
// The first-order motion of the observation: tau and the camera's motion
// (null: none), and where the derivative by tau goes (null: nowhere).
template <class T>
struct ObservationMotion {
    const slam::RollingShutterData *motion = nullptr;
    double tau = 0.0;
    T *byTau = nullptr;
};

// The key-frame pose and the point as every camera's chain reads them: the
// two views of a stereo pair share them.
template <class T>
struct PoseAndPoint {
    explicit PoseAndPoint(const double *const *parameters)
        : pointFromPosition(difference3<T>(parameters[2], parameters[0])), q(loadQuaternion<T>(parameters[1])),
          body(rotate(conjugate(q), pointFromPosition)) {}

    // For the Jacobians of the key-frame pose and the point, once per
    // evaluation: world to body and, with the orientation's, dR/dq_j^T (p - t).
    void prepareDerivatives(bool orientation) {
        if (!hasWorldToBody) worldToBody = unitRotationMatrix(q).transpose();
        hasWorldToBody = true;
        if (!orientation || hasByOrientation) return;
        Mat94<T> derivative;
        rotationWithDerivative(q, derivative);
        for (int j = 0; j < 4; ++j) byOrientation[j] = rotationDerivative(derivative, j).transpose() * pointFromPosition;
        hasByOrientation = true;
    }

    Vec3<T> pointFromPosition;
    Vec4<T> q;
    // The point in body coordinates.
    Vec3<T> body;
    bool hasWorldToBody = false;
    bool hasByOrientation = false;
    Mat3<T> worldToBody;
    Vec3<T> byOrientation[4];
};

template <class T, class Projection>
bool reprojectionChain(const ReprojectionError &record, const Projection &project, PoseAndPoint<T> &pose,
                       const double *const *parameters, T *residuals, T **jacobians,
                       bool wantProjectionDerivative, const ObservationMotion<T> &moved) {
    const Vec3<T> cameraTranslation = loadVector3<T>(parameters[3]);
    const Vec4<T> cameraRotation = loadQuaternion<T>(parameters[4]);

    const Vec3<T> &body = pose.body;
    Vec3<T> c = rotate(cameraRotation, body) + cameraTranslation;

    // First-order position of the point at the capture instant. A NaN offset
    // counts as non-zero.
    const T tau = T(moved.tau);
    const bool corrected = moved.motion != nullptr && tau != T(0);
    Vec3<T> tauOmega = Vec3<T>::Zero();
    Vec3<T> rate = Vec3<T>::Zero();
    if (moved.motion) {
        rate = cross(Vec3<T>(moved.motion->angularVelocity.template cast<T>()), c) +
               moved.motion->linearVelocity.template cast<T>();
    }
    if (corrected) {
        tauOmega = tau * moved.motion->angularVelocity.template cast<T>();
        c = c + tau * rate;
    }

    // Never divide by a depth at or behind the camera.
    if (!(c.z() > T(MIN_PROJECTION_DEPTH))) {
        zeroResiduals(residuals);
        return false;
    }
    const Vec2<T> n(c.x() / c.z(), c.y() / c.z());
    Vec2<T> image;
    Mat2<T> imageByNormalized;
    if (!project(n, wantProjectionDerivative || jacobians != nullptr, image, imageByNormalized)) {
        zeroResiduals(residuals);
        return false;
    }

    const Mat2<T> weight = record.weight.template cast<T>();
    const Vec2<T> error = image - record.observation.template cast<T>();
    rowMajor<2, 1>(residuals) = weight * error;
    if (!jacobians) return true;

    // (1 / c_z) [1, 0, -n_x; 0, 1, -n_y].
    const T inverseDepth = T(1) / c.z();
    Eigen::Matrix<T, 2, 3> byCamera;
    byCamera(0, 0) = inverseDepth, byCamera(0, 1) = T(0), byCamera(0, 2) = -n.x() * inverseDepth;
    byCamera(1, 0) = T(0), byCamera(1, 1) = inverseDepth, byCamera(1, 2) = -n.y() * inverseDepth;
    Eigen::Matrix<T, 2, 3> a;
    if constexpr (std::is_same_v<Projection, IdentityProjection>) {
        a = weight * byCamera;
    } else {
        a = weight * imageByNormalized * byCamera;
    }

    if (jacobians[0] || jacobians[1] || jacobians[2]) {
        // The correction's first-order factor applies to the key-frame pose
        // and the point, not to the camera blocks.
        Mat3<T> s = Mat3<T>::Identity();
        if (corrected) s += slam::optimization::skewSymmetricOf(tauOmega);
        const Eigen::Matrix<T, 2, 3> byBody = a * s * unitRotationMatrix(cameraRotation);
        pose.prepareDerivatives(jacobians[1] != nullptr);
        if (jacobians[0] || jacobians[2]) {
            // The position's Jacobian is the point's negated.
            const Eigen::Matrix<T, 2, 3> byPoint = byBody * pose.worldToBody;
            if (jacobians[0]) rowMajor<2, 3>(jacobians[0]) = -byPoint;
            if (jacobians[2]) rowMajor<2, 3>(jacobians[2]) = byPoint;
        }
        if (jacobians[1]) {
            RowMajorMap<T, 2, 4> out(jacobians[1]);
            for (int j = 0; j < 4; ++j) out.col(j) = byBody * pose.byOrientation[j];
        }
    }
    if (moved.byTau) rowMajor<2, 1>(moved.byTau) = a * rate;
    if (jacobians[3]) rowMajor<2, 3>(jacobians[3]) = a;
    if (jacobians[4]) {
        Mat94<T> derivative;
        rotationWithDerivative(cameraRotation, derivative);
        RowMajorMap<T, 2, 4> out(jacobians[4]);
        for (int j = 0; j < 4; ++j) out.col(j) = a * (rotationDerivative(derivative, j) * body);
    }
    return true;
}

template <class T, class Record>
bool reprojectionWithDepth(const Record &record, const double *const *parameters, T *residuals, T **jacobians,
                           const ObservationMotion<T> &moved) {
    const Vec3<T> pointFromPosition = difference3<T>(parameters[2], parameters[0]);
    const Vec4<T> q = loadQuaternion<T>(parameters[1]);
    const Vec3<T> cameraTranslation = record.camera.translation().template cast<T>();
    const Vec4<T> cameraRotation = record.camera.rotation().coeffs().template cast<T>();

    const Vec3<T> body = rotate(conjugate(q), pointFromPosition);
    Vec3<T> c = rotate(cameraRotation, body) + cameraTranslation;
    // The observation's first-order motion, as in the reprojection chain.
    const T tau = T(moved.tau);
    Mat3<T> s = Mat3<T>::Identity();
    Vec3<T> rate = Vec3<T>::Zero();
    if (moved.motion) {
        const Vec3<T> omega = moved.motion->angularVelocity.template cast<T>();
        rate = cross(omega, c) + moved.motion->linearVelocity.template cast<T>();
        c = c + tau * rate;
        s += slam::optimization::skewSymmetricOf(Vec3<T>(tau * omega));
    }
    const Mat3<T> alignment = record.rayAlignment.template cast<T>();
    const Vec3<T> k = alignment * c;

    // The floor keeps the residual finite for points too close or behind; a
    // NaN depth takes it too.
    const T floor = T(0.001f);
    const T h = k.z() > floor ? k.z() : floor;
    const Vec3<T> error(k.x() / h, k.y() / h, T(1) / h - T(record.inverseDepth));
    const Mat3<T> weight = record.weight.template cast<T>();
    rowMajor<3, 1>(residuals) = weight * error;
    if (!jacobians || !(jacobians[0] || jacobians[1] || jacobians[2] || moved.byTau)) return true;

    // The Jacobians use the true depth, except where it would divide by
    // (almost) zero.
    const T z = std::abs(k.z()) < T(MIN_PROJECTION_DEPTH) ? h : k.z();
    // clang-format off
    const Mat3<T> byAligned = rows3<T>(T(1) / z, T(0), -k.x() / (z * z),
                                       T(0), T(1) / z, -k.y() / (z * z),
                                       T(0), T(0), T(-1) / (z * z));
    // clang-format on
    const Mat3<T> byCamera = weight * byAligned * alignment;
    if (moved.byTau) rowMajor<3, 1>(moved.byTau) = byCamera * rate;
    const Mat3<T> byBody = byCamera * s * unitRotationMatrix(cameraRotation);
    const Mat3<T> worldToBody = unitRotationMatrix(q).transpose();
    if (jacobians[0]) rowMajor<3, 3>(jacobians[0]) = -(byBody * worldToBody);
    if (jacobians[2]) rowMajor<3, 3>(jacobians[2]) = byBody * worldToBody;
    if (jacobians[1]) {
        Mat94<T> derivative;
        rotationWithDerivative(q, derivative);
        RowMajorMap<T, 3, 4> out(jacobians[1]);
        for (int j = 0; j < 4; ++j) {
            out.col(j) = byBody * (rotationDerivative(derivative, j).transpose() * pointFromPosition);
        }
    }
    return true;
}

// Room for the intrinsics derivative of the supported camera models.
constexpr int MAX_INTRINSICS = 8;

} // namespace

bool evaluateProjectedReprojection(const ReprojectionError &record,
                                   const slam::ProblemAdapter::ProjectionFunction &projection,
                                   const double *intrinsics, int intrinsicsCount,
                                   const double *const *parameters, double *residuals, double **jacobians,
                                   double *intrinsicsJacobian) {
    TERVALO_CHECK(intrinsicsCount >= 0 && intrinsicsCount <= MAX_INTRINSICS);
    double byIntrinsics[2 * MAX_INTRINSICS];
    const auto project = [&](const Vec2<double> &normalized, bool withDerivative, Vec2<double> &image,
                             Mat2<double> &imageByNormalized) {
        return projection(normalized, intrinsics, image, withDerivative ? &imageByNormalized : nullptr,
                          intrinsicsJacobian ? byIntrinsics : nullptr);
    };
    const ObservationMotion<double> moved{record.motion, double(record.timeOffset), nullptr};
    PoseAndPoint<double> pose(parameters);
    if (!reprojectionChain<double>(record, project, pose, parameters, residuals, jacobians,
                                   intrinsicsJacobian != nullptr, moved)) {
        return false;
    }
    if (intrinsicsJacobian) {
        const Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic>> columns(byIntrinsics, 2,
                                                                                 intrinsicsCount);
        Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>>(
            intrinsicsJacobian, 2, intrinsicsCount) = record.weight.cast<double>() * columns;
    }
    return true;
}

} // namespace aft

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

template <class T>
bool ResidualBlock::ReprojectionError::evaluate(const ReprojectionError &record,
                                                const double *const *parameters, T *residuals,
                                                std::type_identity_t<T> **jacobians) {
    const aft::ObservationMotion<T> moved{record.motion, double(record.timeOffset), nullptr};
    aft::PoseAndPoint<T> pose(parameters);
    return aft::reprojectionChain<T>(record, aft::IdentityProjection(), pose, parameters, residuals, jacobians,
                                     false, moved);
}
TERVALO_EVALUATE_TWINS(ResidualBlock::ReprojectionError)

template <class T>
bool ResidualBlock::ReprojectionErrorWithDepth::evaluate(const ReprojectionErrorWithDepth &record,
                                                         const double *const *parameters, T *residuals,
                                                         std::type_identity_t<T> **jacobians) {
    return aft::reprojectionWithDepth<T>(record, parameters, residuals, jacobians, aft::ObservationMotion<T>());
}
TERVALO_EVALUATE_TWINS(ResidualBlock::ReprojectionErrorWithDepth)

namespace aft {
namespace {

using ReprojectionErrorWithTimeShift = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithTimeShift;

// Both views of kind 18 with a stereo partner, unweighted, each with the
// Jacobians its pointers ask for (null: none): this view, and the partner
// through its own, constant camera with the key frame's, point's and
// shift's. The two chains share the key-frame pose and point terms.
template <class T>
bool pairChains(const ReprojectionErrorWithTimeShift &record, const double *const *parameters, T *ownResidual,
                T **ownJacobians, T *partnerResidual, T **partnerJacobians) {
    const double tau = parameters[5][0];
    ReprojectionError chain;
    chain.observation = record.observation;
    const ObservationMotion<T> moved{&record.motion, double(record.timeOffset) + tau,
                                     ownJacobians ? ownJacobians[5] : nullptr};
    PoseAndPoint<T> pose(parameters);
    if (!reprojectionChain<T>(chain, IdentityProjection(), pose, parameters, ownResidual, ownJacobians, false,
                              moved)) {
        return false;
    }
    const Eigen::Vector3d partnerTranslation = record.partnerCamera.translation();
    const Eigen::Vector4d partnerRotation = record.partnerCamera.rotation().coeffs();
    const double *partnerParameters[5] = {parameters[0], parameters[1], parameters[2], partnerTranslation.data(),
                                          partnerRotation.data()};
    ReprojectionError partnerChain;
    partnerChain.observation = record.partnerObservation;
    const ObservationMotion<T> partnerMoved{&record.partnerMotion, double(record.partnerTimeOffset) + tau,
                                            partnerJacobians ? partnerJacobians[5] : nullptr};
    return reprojectionChain<T>(partnerChain, IdentityProjection(), pose, partnerParameters, partnerResidual,
                                partnerJacobians, false, partnerMoved);
}

// Kind 18 with a stereo partner: both views' unweighted errors and
// Jacobians, then the conditional residual of this view given the partner.
template <class T>
bool partneredReprojection(const ReprojectionErrorWithTimeShift &record, const double *const *parameters,
                           T *residuals, T **jacobians) {
    constexpr int BLOCKS = 6;
    constexpr std::array<int, BLOCKS> widths{3, 4, 3, 3, 4, 1};
    // Both views' Jacobians of the blocks asked for (a constant block's
    // would go unread); the partner has none by its constant camera.
    std::array<std::array<T, 8>, BLOCKS> own;
    std::array<T *, BLOCKS> ownPointers{};
    std::array<std::array<T, 8>, BLOCKS> partner;
    std::array<T *, BLOCKS> partnerPointers{};
    if (jacobians) {
        for (std::size_t b = 0; b < std::size_t(BLOCKS); ++b) {
            if (!jacobians[b]) continue;
            ownPointers[b] = own[b].data();
            if (b != 3 && b != 4) partnerPointers[b] = partner[b].data();
        }
    }
    T ownResidual[2];
    T partnerResidual[2];
    if (!pairChains<T>(record, parameters, ownResidual, jacobians ? ownPointers.data() : nullptr, partnerResidual,
                       jacobians ? partnerPointers.data() : nullptr)) {
        zeroResiduals(residuals);
        return false;
    }

    // weight diag(scale) (e - diag(slope) e_partner).
    const Mat2<T> a = record.weight.template cast<T>() * record.partnerScale.template cast<T>().asDiagonal();
    const Mat2<T> b = -(a * record.partnerSlope.template cast<T>().asDiagonal());
    rowMajor<2, 1>(residuals) = a * Vec2<T>(ownResidual[0], ownResidual[1]) +
                                b * Vec2<T>(partnerResidual[0], partnerResidual[1]);
    if (!jacobians) return true;
    for (int k = 0; k < BLOCKS; ++k) {
        if (!jacobians[k]) continue;
        const int w = widths[std::size_t(k)];
        for (int j = 0; j < w; ++j) {
            const std::size_t kk = std::size_t(k);
            Vec2<T> column = a * Vec2<T>(own[kk][std::size_t(j)], own[kk][std::size_t(w + j)]);
            // The partner's camera is constant: blocks 3 and 4 are this view's only.
            if (k != 3 && k != 4) column += b * Vec2<T>(partner[kk][std::size_t(j)], partner[kk][std::size_t(w + j)]);
            jacobians[k][j] = column.x();
            jacobians[k][w + j] = column.y();
        }
    }
    return true;
}

} // namespace
} // namespace aft

template <class T>
bool ResidualBlock::ReprojectionErrorWithTimeShift::evaluate(const ReprojectionErrorWithTimeShift &record,
                                                             const double *const *parameters, T *residuals,
                                                             std::type_identity_t<T> **jacobians) {
    if (record.partnerScale != Eigen::Vector2f::Zero()) {
        return aft::partneredReprojection<T>(record, parameters, residuals, jacobians);
    }
    ReprojectionError chain;
    chain.observation = record.observation;
    chain.weight = record.weight;
    const aft::ObservationMotion<T> moved{&record.motion, double(record.timeOffset) + parameters[5][0],
                                          jacobians ? jacobians[5] : nullptr};
    aft::PoseAndPoint<T> pose(parameters);
    return aft::reprojectionChain<T>(chain, aft::IdentityProjection(), pose, parameters, residuals, jacobians, false,
                                     moved);
}
TERVALO_EVALUATE_TWINS(ResidualBlock::ReprojectionErrorWithTimeShift)

bool ResidualBlock::ReprojectionErrorWithTimeShift::pairErrors(const ReprojectionErrorWithTimeShift &record,
                                                               Eigen::Vector2d &own, Eigen::Vector2d &partner) {
    const std::array<const double *, 6> parameters{record.blocks[0], record.blocks[1], record.blocks[2],
                                                   record.blocks[3], record.blocks[4], record.blocks[5]};
    double ownResidual[2];
    double partnerResidual[2];
    if (!aft::pairChains<double>(record, parameters.data(), ownResidual, nullptr, partnerResidual, nullptr)) {
        return false;
    }
    own = Eigen::Vector2d(ownResidual[0], ownResidual[1]);
    partner = Eigen::Vector2d(partnerResidual[0], partnerResidual[1]);
    return true;
}

template <class T>
bool ResidualBlock::ReprojectionErrorWithDepthAndTimeShift::evaluate(
    const ReprojectionErrorWithDepthAndTimeShift &record, const double *const *parameters, T *residuals,
    std::type_identity_t<T> **jacobians) {
    const aft::ObservationMotion<T> moved{&record.motion, double(record.timeOffset) + parameters[3][0],
                                          jacobians ? jacobians[3] : nullptr};
    return aft::reprojectionWithDepth<T>(record, parameters, residuals, jacobians, moved);
}
TERVALO_EVALUATE_TWINS(ResidualBlock::ReprojectionErrorWithDepthAndTimeShift)

slam::RollingShutterData aft::motionInCamera(const slam::RollingShutterData &motion, const util::SE3 &from,
                                             const util::SE3 &to) {
    // Body motion first: w_b = R_f^T w_f, v_b = R_f^T (v_f + w_f x t_f);
    // then w_t = R_t w_b, v_t = R_t v_b - w_t x t_t.
    const Eigen::Matrix3d fromRotation = from.rotation().toRotationMatrix();
    const Eigen::Matrix3d toRotation = to.rotation().toRotationMatrix();
    const Eigen::Vector3d bodyOmega = fromRotation.transpose() * motion.angularVelocity;
    const Eigen::Vector3d bodyVelocity =
        fromRotation.transpose() * (motion.linearVelocity + motion.angularVelocity.cross(from.translation()));
    slam::RollingShutterData out = motion;
    out.angularVelocity = toRotation * bodyOmega;
    out.linearVelocity = toRotation * bodyVelocity - out.angularVelocity.cross(to.translation());
    return out;
}
