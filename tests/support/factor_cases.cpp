/*
 * Builds randomised test cases for the least-squares factors. A builder draws parameter blocks,
 * fills a factor record that suits them, and hands both to bind, which wraps the record's
 * evaluators in type-erased calls. Blocks and noise must be in place before bind, and changes to
 * the exactness flags must come after it. The small quaternion helpers at the end serve the
 * builders; they store x, y, z, w, with the scalar last. Draws come from one generator in
 * sequence, so a change in one builder alters the cases built after it.
 */
#include "tests/support/factor_cases.hpp"

#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "least_squares/factors/residual_blocks.hpp"
#include "tests/support/synthetic_scene.hpp"

namespace test {
namespace {

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

template <int N>
Eigen::Matrix<double, N, 1> randomVector(std::mt19937 &rng, double scale) {
    Eigen::Matrix<double, N, 1> v;
    // Each component is drawn separately from -scale to scale, so the vector's length can exceed
    // scale.
    for (int i = 0; i < N; ++i) v(i) = uniformReal(rng, -scale, scale);
    return v;
}

// Well-conditioned weights: the identity times `scale`, perturbed.
template <int N>
Eigen::Matrix<float, N, N> randomWeight(std::mt19937 &rng, double scale) {
    // Before scaling, diagonal entries lie between 0.75 and 1.25 and the others between -0.25 and
    // 0.25. With scale 3 the diagonal runs from 2.25 to 3.75. The two triangles are drawn
    // independently, so the matrix is in general not symmetric.
    Eigen::Matrix<double, N, N> w = Eigen::Matrix<double, N, N>::Identity();
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) w(i, j) += uniformReal(rng, -0.25, 0.25);
    }
    return (scale * w).template cast<float>();
}

// Two orthonormal vectors perpendicular to `direction`.
Eigen::Matrix<double, 3, 2> perpendicularBasis(const Eigen::Vector3d &direction) {
    // The direction must not be zero, since it could not be normalised.
    const Eigen::Vector3d n = direction.normalized();
    // The helper must not be parallel to n, or the cross product vanishes. For n = (1, 0, 0) the x
    // axis would give zero, so the y axis is taken, and the columns become (0, 0, 1) and (0, -1,
    // 0).
    const Eigen::Vector3d helper =
        std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    Eigen::Matrix<double, 3, 2> basis;
    basis.col(0) = n.cross(helper).normalized();
    // No normalisation is needed here, as n and the first column are perpendicular unit vectors.
    basis.col(1) = n.cross(basis.col(0));
    return basis;
}

// The conversion to a dynamic vector happens when a fixed-size argument is passed.
Eigen::VectorXd dynamic(const Eigen::VectorXd &v) { return v; }

// The record's evaluators and visitors behind type-erased calls. The noise
// parameters must be set before.
template <class Record>
void bind(FactorCase &c, const Record &record, bool withVisitor = true) {
    // The callbacks and the case share one copy of the record, so copies of the case stay usable
    // after the builder's own record is gone.
    const auto shared = std::make_shared<const Record>(record);
    // Copied by value into the callbacks, so a later change to c.noise does not reach them.
    const slam::NoiseParameters noise = c.noise;
    c.kind = Record::KIND;
    c.residuals = Record::RESIDUALS;
    c.record = shared;
    // Starts with every block's Jacobian marked exact; builders with approximate ones overwrite
    // the list after this call.
    c.exact.assign(c.blocks.size(), true);
    // A block of four values is taken for a quaternion. The flags are appended, so a case may be
    // bound only once.
    for (const Eigen::VectorXd &block : c.blocks) c.orientation.push_back(block.size() == 4);
    const auto evaluate = [shared, noise](const double *const *p, auto *r, auto **j) {
        // Chooses at compile time between evaluators that take noise parameters and those that do
        // not. The scalar type follows from r and j, while the parameters stay double.
        if constexpr (requires { Record::evaluate(*shared, noise, p, r, j); }) {
            return Record::evaluate(*shared, noise, p, r, j);
        } else {
            return Record::evaluate(*shared, p, r, j);
        }
    };
    c.evaluateDouble = [evaluate](const double *const *p, double *r, double **j) {
        return evaluate(p, r, j);
    };
    c.evaluateFloat = [evaluate](const double *const *p, float *r, float **j) { return evaluate(p, r, j); };
    if (!withVisitor) return;
    // The visitors go through aft::evaluateBlock, which gets the state vector and block entries
    // instead of an array of pointers. The state is double in the float variant too.
    c.visitDouble = [shared, noise](int row, const Eigen::VectorXd &x,
                                    const aft::ParameterBlockEntry *const *b, int n,
                                    aft::OptimizationProblem<double>::ResidualBlockCallback *callback,
                                    aft::BlockCost cost) {
        return aft::evaluateBlock<Record, double>(*shared, row, x, b, n, noise, callback, cost);
    };
    c.visitFloat = [shared, noise](int row, const Eigen::VectorXd &x,
                                   const aft::ParameterBlockEntry *const *b, int n,
                                   aft::OptimizationProblem<float>::ResidualBlockCallback *callback,
                                   aft::BlockCost cost) {
        return aft::evaluateBlock<Record, float>(*shared, row, x, b, n, noise, callback, cost);
    };
}

struct Pose {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
};

Pose randomPose(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    // The braces evaluate left to right, so the position is drawn before the orientation. Each
    // coordinate lies within 2 of the offset.
    return {offset + randomVector<3>(rng, 2.0), randomUnitQuaternion(rng)};
}

// A key frame, a camera and a map point in front of the camera; c holds the
// point in camera coordinates.
struct CameraScene {
    Pose keyFrame;
    Eigen::Vector3d cameraTranslation;
    Eigen::Vector4d cameraRotation;
    Eigen::Vector3d point;
    Eigen::Vector3d c;
};

CameraScene cameraScene(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    CameraScene s;
    s.keyFrame = randomPose(rng, offset);
    s.cameraTranslation = randomVector<3>(rng, 0.1);
    s.cameraRotation = randomUnitQuaternion(rng);
    // The point is drawn in camera coordinates first, which keeps it in front of the camera: depth
    // is at least 2 and x / z at most 0.6 / 2 = 0.3 in size.
    s.c = Eigen::Vector3d(uniformReal(rng, -0.6, 0.6), uniformReal(rng, -0.6, 0.6), uniformReal(rng, 2.0, 5.0));
    // Undoes the camera transform c = R * body + t to get the point in the body frame; the next
    // step carries it into the world through the key-frame pose. An evaluator that goes from world
    // to camera thus arrives back at c.
    const Eigen::Vector3d body = rotationOf(s.cameraRotation).transpose() * (s.c - s.cameraTranslation);
    s.point = s.keyFrame.position + rotationOf(s.keyFrame.orientation) * body;
    return s;
}

// One shared motion record per process: records keep a pointer to it.
const slam::RollingShutterData &sharedMotion() {
    // A function-local static is initialised once and keeps its address until the program ends, so
    // a record's pointer outlives the builder that set it.
    static const slam::RollingShutterData motion = [] {
        slam::RollingShutterData m;
        m.angularVelocity = Eigen::Vector3d(0.4, -0.7, 0.3);
        m.linearVelocity = Eigen::Vector3d(0.5, 0.2, -0.6);
        m.referenceRow = 240.0f;
        m.timePerRow = 3e-5f;
        return m;
    }();
    return motion;
}

ResidualBlock::ReprojectionError reprojectionRecord(std::mt19937 &rng, const CameraScene &s,
                                                    bool rollingShutter) {
    ResidualBlock::ReprojectionError record;
    // The true normalised projection plus up to 0.02 per axis, so the residual is small but in
    // general not zero.
    record.observation = Eigen::Vector2f(float(s.c.x() / s.c.z() + uniformReal(rng, -0.02, 0.02)),
                                         float(s.c.y() / s.c.z() + uniformReal(rng, -0.02, 0.02)));
    record.weight = randomWeight<2>(rng, 3.0);
    // Without rolling shutter the time offset and motion pointer keep the record's defaults.
    if (rollingShutter) {
        record.timeOffset = float(uniformReal(rng, 0.01, 0.03));
        record.motion = &sharedMotion();
    }
    return record;
}

FactorCase reprojectionCase(std::mt19937 &rng, const Eigen::Vector3d &offset, bool rollingShutter) {
    const CameraScene s = cameraScene(rng, offset);
    FactorCase c;
    c.name = rollingShutter ? "ReprojectionError, rolling shutter" : "ReprojectionError";
    // The block order is the one the evaluator reads: key-frame position and orientation, point,
    // camera translation and rotation.
    c.blocks = {s.keyFrame.position, s.keyFrame.orientation, s.point, s.cameraTranslation, s.cameraRotation};
    // Must precede the flags below, because bind marks all blocks exact.
    bind(c, reprojectionRecord(rng, s, rollingShutter));
    // The correction's first-order factor is left out of the camera blocks.
    if (rollingShutter) c.exact = {true, true, true, false, false};
    return c;
}

// The kind-0 chain to pixels through a pinhole projection with variable
// intrinsics (the sixth block).
FactorCase projectedReprojectionCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const CameraScene s = cameraScene(rng, offset);
    FactorCase c;
    c.name = "projected reprojection, pinhole";
    const Eigen::Vector4d intrinsics(500.0, 480.0, 320.0, 240.0);
    c.blocks = {s.keyFrame.position, s.keyFrame.orientation, s.point,
                s.cameraTranslation, s.cameraRotation,       intrinsics};
    auto record = reprojectionRecord(rng, s, false);
    // In pixels, and deliberately off the true projection by 1 in u (321 against 320) and -2 in v
    // (238 against 240).
    record.observation =
        Eigen::Vector2f(float(500.0 * s.c.x() / s.c.z() + 321.0), float(480.0 * s.c.y() / s.c.z() + 238.0));
    record.weight = randomWeight<2>(rng, 0.5);
    const auto projection = std::make_shared<slam::ProblemAdapter::ProjectionFunction>(
        [](const Eigen::Vector2d &n, const double *theta, Eigen::Vector2d &u, Eigen::Matrix2d *byN,
           double *byTheta) {
            // The parameters are two focal lengths followed by the principal point.
            u = Eigen::Vector2d(theta[0] * n.x() + theta[2], theta[1] * n.y() + theta[3]);
            if (byN) *byN = Eigen::Vector2d(theta[0], theta[1]).asDiagonal();
            if (byTheta) {
                // The comma list fills row by row, whatever the storage order of the map: the u
                // row is n.x, 0, 1, 0 and the v row 0, n.y, 0, 1.
                Eigen::Map<Eigen::Matrix<double, 2, 4>>(byTheta) << n.x(), 0.0, 1.0, 0.0, 0.0, n.y(), 0.0,
                    1.0;
            }
            return true;
        });
    // These fields are set by hand because bind cannot pass a projection to the evaluator. The
    // visitors stay empty, so factorCase passes over this case, and there is no float evaluator
    // either.
    c.kind = 0;
    c.residuals = 2;
    c.exact.assign(6, true);
    // The last block also has four values but holds intrinsics, so the size rule of bind would
    // wrongly call it an orientation.
    c.orientation = {false, true, false, false, true, false};
    c.evaluateDouble = [record, projection](const double *const *p, double *r, double **j) {
        // The intrinsics go in separately as p[5] with their count, 4. Their Jacobian is the sixth
        // entry, which may be read only when j is given.
        return aft::evaluateProjectedReprojection(record, *projection, p[5], 4, p, r, j, j ? j[5] : nullptr);
    };
    return c;
}

// Kind 18's record as kind 0's with rolling shutter, on the shared motion.
ResidualBlock::ReprojectionErrorWithTimeShift timeShiftRecord(std::mt19937 &rng, const CameraScene &s) {
    // Drawn with rolling shutter on, so that a time offset is present.
    const ResidualBlock::ReprojectionError kind0 = reprojectionRecord(rng, s, true);
    ResidualBlock::ReprojectionErrorWithTimeShift record;
    record.observation = kind0.observation;
    record.weight = kind0.weight;
    record.timeOffset = kind0.timeOffset;
    // This record holds the motion by value, where kind 0 keeps a pointer.
    record.motion = sharedMotion();
    return record;
}

// Draws the shift (a few milliseconds) and binds the record's blocks.
void bindTimeShiftCase(std::mt19937 &rng, const CameraScene &s,
                       const ResidualBlock::ReprojectionErrorWithTimeShift &record, FactorCase &c) {
    const Eigen::VectorXd shift = Eigen::VectorXd::Constant(1, uniformReal(rng, -0.02, 0.02));
    // The shift is a sixth block with a single value.
    c.blocks = {s.keyFrame.position, s.keyFrame.orientation, s.point, s.cameraTranslation, s.cameraRotation, shift};
    // The flags below replace the ones bind sets, so the order matters.
    bind(c, record);
    // As kind 0 with rolling shutter.
    c.exact = {true, true, true, false, false, true};
}

// Kind 0 with the time shift; the motion is the shared record's, tau its
// rolling-shutter part plus the shift.
FactorCase timeShiftReprojectionCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const CameraScene s = cameraScene(rng, offset);
    FactorCase c;
    c.name = "ReprojectionErrorWithTimeShift";
    // The record is an argument, so its random values are drawn before the shift.
    bindTimeShiftCase(rng, s, timeShiftRecord(rng, s), c);
    return c;
}

// Kind 18 seen as the second view of a stereo pair: the partner camera
// elsewhere on the body, its own motion and observation, and a slope and
// scale that differ per axis.
FactorCase stereoPartnerReprojectionCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const CameraScene s = cameraScene(rng, offset);
    FactorCase c;
    c.name = "ReprojectionErrorWithTimeShift, stereo partner";
    ResidualBlock::ReprojectionErrorWithTimeShift record = timeShiftRecord(rng, s);
    // The partner sits 0.1 away along x and is turned by 0.05 rad, so its view is close to the
    // first but distinct.
    const Eigen::Vector3d translation = s.cameraTranslation + Eigen::Vector3d(0.1, 0.0, 0.0);
    const Eigen::Vector4d q = turned(s.cameraRotation, 0.05, rng);
    // Eigen's constructor takes w first, unlike the stored x, y, z, w.
    record.partnerCamera =
        util::SE3::fromTranslationRotation(translation, Eigen::Quaterniond(q.w(), q.x(), q.y(), q.z()));
    // Takes the world point back into the body frame, then through the partner camera, so that its
    // observation fits the same point.
    const Eigen::Vector3d body = rotationOf(s.keyFrame.orientation).transpose() * (s.point - s.keyFrame.position);
    const Eigen::Vector3d seen = rotationOf(q) * body + translation;
    record.partnerObservation = Eigen::Vector2f(float(seen.x() / seen.z() + uniformReal(rng, -0.02, 0.02)),
                                                float(seen.y() / seen.z() + uniformReal(rng, -0.02, 0.02)));
    record.partnerTimeOffset = float(uniformReal(rng, 0.01, 0.03));
    record.partnerMotion = sharedMotion();
    // Changes the record's own copy; the shared motion stays as it was.
    record.partnerMotion.linearVelocity += Eigen::Vector3d(0.1, -0.2, 0.05);
    record.partnerSlope = Eigen::Vector2f(0.9f, 0.6f);
    record.partnerScale = Eigen::Vector2f(2.3f, 1.25f);
    bindTimeShiftCase(rng, s, record, c);
    return c;
}

// The fields kinds 1 and 19 share: a measured depth near the point's.
template <class Record>
void randomDepthFields(std::mt19937 &rng, const CameraScene &s, Record &record) {
    // Starts from the identity quaternion and turns it by 0.2 rad about a random axis, giving a
    // slight misalignment.
    record.rayAlignment = rotationOf(turned(Eigen::Vector4d(0, 0, 0, 1), 0.2, rng)).cast<float>();
    // The inverse of the distance to the point, not of its z. The distance is at most about 5.07,
    // so the value stays positive even after subtracting 0.02: 0.197 - 0.02 = 0.177.
    record.inverseDepth = float(1.0 / s.c.norm() + uniformReal(rng, -0.02, 0.02));
    record.weight = randomWeight<3>(rng, 2.0);
    // The camera pose is part of the record here, which is why these kinds have no camera blocks.
    record.camera = util::SE3::fromTranslationRotation(
        s.cameraTranslation, Eigen::Quaterniond(s.cameraRotation.w(), s.cameraRotation.x(),
                                                s.cameraRotation.y(), s.cameraRotation.z()));
}

FactorCase reprojectionWithDepthCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const CameraScene s = cameraScene(rng, offset);
    FactorCase c;
    c.name = "ReprojectionErrorWithDepth";
    c.blocks = {s.keyFrame.position, s.keyFrame.orientation, s.point};
    ResidualBlock::ReprojectionErrorWithDepth record;
    randomDepthFields(rng, s, record);
    bind(c, record);
    return c;
}

FactorCase timeShiftDepthCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const CameraScene s = cameraScene(rng, offset);
    FactorCase c;
    c.name = "ReprojectionErrorWithDepthAndTimeShift";
    const Eigen::VectorXd shift = Eigen::VectorXd::Constant(1, uniformReal(rng, -0.02, 0.02));
    // The same three blocks as the depth case, followed by the time shift.
    c.blocks = {s.keyFrame.position, s.keyFrame.orientation, s.point, shift};
    ResidualBlock::ReprojectionErrorWithDepthAndTimeShift record;
    randomDepthFields(rng, s, record);
    record.timeOffset = float(uniformReal(rng, 0.01, 0.03));
    record.motion = sharedMotion();
    bind(c, record);
    return c;
}

FactorCase timeShiftPriorCase(std::mt19937 &rng) {
    FactorCase c;
    c.name = "TimeShiftPrior";
    c.blocks = {Eigen::VectorXd::Constant(1, uniformReal(rng, -0.02, 0.02))};
    ResidualBlock::TimeShiftPrior record;
    // Drawn apart from the block's value, so the two differ by at most 0.04.
    record.mean = uniformReal(rng, -0.02, 0.02);
    record.weight = uniformReal(rng, 100.0, 1000.0);
    bind(c, record);
    return c;
}

template <class Record>
Record poseGraphRecord(std::mt19937 &rng) {
    Record record;
    // The measurement does not depend on the two poses of the case, so residuals can be large and
    // rotation errors of any angle occur.
    record.translation = randomVector<3>(rng, 1.0);
    record.rotation = randomUnitQuaternion(rng);
    record.weight = randomWeight<6>(rng, 2.0);
    return record;
}

FactorCase poseGraphCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const Pose a = randomPose(rng, offset), b = randomPose(rng, offset);
    FactorCase c;
    c.name = "PoseGraphConstraint";
    c.blocks = {a.position, a.orientation, b.position, b.orientation};
    bind(c, poseGraphRecord<ResidualBlock::PoseGraphConstraint>(rng));
    return c;
}

FactorCase robustPoseGraphCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const Pose a = randomPose(rng, offset), b = randomPose(rng, offset);
    FactorCase c;
    c.name = "RobustPoseGraphConstraint";
    // The fifth block is a scalar, kept away from both 0 and 1.
    c.blocks = {a.position, a.orientation, b.position, b.orientation,
                Eigen::Matrix<double, 1, 1>(uniformReal(rng, 0.2, 0.9))};
    auto record = poseGraphRecord<ResidualBlock::RobustPoseGraphConstraint>(rng);
    record.weightPrior = 2.5f;
    bind(c, record);
    return c;
}

// Kinds 6 and 7: a 3-vector, or a unit quaternion as the 4-value block.
template <class Record>
FactorCase normalPriorCase(std::mt19937 &rng, const char *name) {
    // The residual count selects the kind of value: 4 gives a unit quaternion, and anything else a
    // 3-vector, so a record must have 3 or 4 residuals.
    constexpr int N = Record::RESIDUALS;
    const auto value = [&] {
        // Both branches are converted to a dynamic vector to give the conditional one type; only
        // the chosen one draws numbers.
        return N == 4 ? Eigen::VectorXd(randomUnitQuaternion(rng))
                      : Eigen::VectorXd(randomVector<3>(rng, 2.0));
    };
    FactorCase c;
    c.name = name;
    c.blocks = {value()};
    Record record;
    // A second call draws anew, so the mean differs from the block's value.
    record.mean = value();
    record.matrix = randomWeight<N>(rng, 2.0);
    bind(c, record);
    return c;
}

FactorCase posePriorCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const Pose a = randomPose(rng, offset);
    FactorCase c;
    c.name = "PosePrior";
    c.blocks = {a.position, a.orientation};
    ResidualBlock::PosePrior record;
    // Set relative to the pose rather than the origin, so a large offset does not enlarge the
    // position error. The orientation below is independent of the pose.
    record.position = a.position + randomVector<3>(rng, 0.5);
    record.orientation = randomUnitQuaternion(rng);
    record.weight = randomWeight<6>(rng, 2.0);
    bind(c, record);
    return c;
}

FactorCase absolutePositionPriorCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const Pose a = randomPose(rng, offset);
    FactorCase c;
    c.name = "AbsolutePositionPrior";
    c.blocks = {a.position, a.orientation};
    ResidualBlock::AbsolutePositionPrior record;
    // Within 0.5 per axis of the body position; the lever arm adds up to 1 per axis more.
    record.position = a.position + randomVector<3>(rng, 0.5);
    record.leverArm = randomVector<3>(rng, 1.0).cast<float>();
    record.weight = randomWeight<3>(rng, 2.0);
    bind(c, record);
    return c;
}

// Two consecutive states (position, orientation, velocity and biases) whose
// relative rotation is well inside (0.1, 1.2) rad.
std::vector<Eigen::VectorXd> twoStates(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    const Pose a = randomPose(rng, offset);
    Eigen::Matrix<double, 9, 1> s1, s2;
    // Nine values in three groups: velocity, then two bias vectors, each with its own range.
    s1 << randomVector<3>(rng, 1.5), randomVector<3>(rng, 0.05), randomVector<3>(rng, 0.2);
    s2 << randomVector<3>(rng, 1.5), randomVector<3>(rng, 0.05), randomVector<3>(rng, 0.2);
    // The order is position, orientation, nine-value state, then the same for the second state.
    // The orientations thus stand at 1 and 4, where linearizedRecord looks for them.
    return {a.position,
            a.orientation,
            dynamic(s1),
            a.position + randomVector<3>(rng, 0.5),
            turned(a.orientation, uniformReal(rng, 0.1, 1.2), rng),
            dynamic(s2)};
}

FactorCase imuCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    FactorCase c;
    c.name = "ImuFactor";
    c.blocks = twoStates(rng, offset);
    // Set before bind, which copies the noise into the callbacks.
    c.noise = factorNoise();
    ResidualBlock::ImuFactor record;
    record.dt = float(uniformReal(rng, 0.05, 0.2));
    record.angularVelocity = randomVector<3>(rng, 1.0).cast<float>();
    // About what an upright sensor at rest measures, 9.81 along z, with up to 1 added per axis.
    record.acceleration = (Eigen::Vector3d(0, 0, 9.81) + randomVector<3>(rng, 1.0)).cast<float>();
    bind(c, record);
    return c;
}

// A linearised factor whose linearisation point lies near the case's states.
template <class Record>
Record linearizedRecord(std::mt19937 &rng, const std::vector<Eigen::VectorXd> &states) {
    Record record;
    // The rotation from the first state to the second, expressed in the first body frame. Turning
    // it by 0.1 rad puts the reference near the states without matching them.
    const Eigen::Vector4d relative = multiply(conjugate(states[1]), states[4]);
    record.referenceRotation = turned(relative, 0.1, rng);
    // World down seen from the first body. The disturbance added next is at most about 0.17 long
    // against a unit vector, so the sum cannot vanish.
    const Eigen::Vector3d down = rotationOf(states[1]).transpose() * Eigen::Vector3d(0, 0, -1);
    record.gravityBasis = perpendicularBasis(down + randomVector<3>(rng, 0.1));
    // setRandom fills from -1 to 1 using Eigen's generator, not rng. Halving leaves the
    // coefficients within 0.5, while the offset keeps the full range.
    record.coefficients.setRandom();
    record.coefficients *= 0.5;
    record.offset.setRandom();
    return record;
}

FactorCase recoveredImuCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    FactorCase c;
    c.name = "NonLinearRecoveredImuFactor";
    c.blocks = twoStates(rng, offset);
    // Reads the blocks, so they must be drawn first.
    auto record = linearizedRecord<aft::NonLinearRecoveredImuFactor>(rng, c.blocks);
    record.dt = float(uniformReal(rng, 0.05, 0.2));
    bind(c, record);
    return c;
}

FactorCase vioCase(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    FactorCase c;
    c.name = "VioFactor";
    c.blocks = twoStates(rng, offset);
    // Unlike the recovered IMU factor, this record gets no time step.
    bind(c, linearizedRecord<ResidualBlock::VioFactor>(rng, c.blocks));
    return c;
}

FactorCase velocityAndBiasPriorCase(std::mt19937 &rng, bool velocityOnly) {
    FactorCase c;
    c.name = velocityOnly ? "VelocityAndBiasPrior, velocity only" : "VelocityAndBiasPrior";
    // One block of nine values, the layout of the third block in twoStates.
    c.blocks = {randomVector<9>(rng, 1.0)};
    c.noise = factorNoise();
    ResidualBlock::VelocityAndBiasPrior record;
    record.velocityOnly = velocityOnly ? 1 : 0;
    bind(c, record);
    return c;
}

FactorCase gravityPriorCase(std::mt19937 &rng) {
    FactorCase c;
    c.name = "GravityPrior";
    c.blocks = {randomUnitQuaternion(rng)};
    ResidualBlock::GravityPrior record;
    // The basis spans the plane perpendicular to a random direction, unrelated to the fixed z
    // direction below.
    record.basis = perpendicularBasis(randomVector<3>(rng, 1.0)).cast<float>();
    record.direction = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
    record.weight = randomWeight<2>(rng, 2.0);
    bind(c, record);
    return c;
}

FactorCase gaugeFixCase(std::mt19937 &rng) {
    FactorCase c;
    c.name = "GaugeFixConstraint";
    c.blocks = {randomUnitQuaternion(rng)};
    c.noise = factorNoise();
    ResidualBlock::GaugeFixConstraint record;
    // Independent of the block's orientation, so the angle between them can be large.
    record.reference = randomUnitQuaternion(rng).cast<float>();
    bind(c, record);
    return c;
}

} // namespace

// Noise parameters of a realistic order of magnitude, small enough for
// central differences.
slam::NoiseParameters factorNoise() {
    slam::NoiseParameters noise;
    // Agrees with the 9.81 that imuCase puts into its acceleration.
    noise.gravityNorm = 9.81f;
    noise.imuMinSigmaWeight = 2.0f;
    noise.imuNoiseWeight1 = 1.5f;
    noise.imuNoiseWeight2 = 3.0f;
    noise.biasWalkSigma1 = 0.5f;
    noise.biasWalkSigma2 = 0.25f;
    noise.velocityPriorWeight = 1.5f;
    noise.biasPriorWeight1 = 3.0f;
    noise.biasPriorWeight2 = 0.5f;
    noise.velocityOnlyPriorWeight = 4.0f;
    noise.gaugeFixWeight = 3.0f;
    return noise;
}

std::vector<const double *> FactorCase::parameters() const {
    std::vector<const double *> p;
    // The pointers lead into the blocks themselves: values changed in place are seen through them,
    // but they are invalid once the case is destroyed or a block is resized.
    for (const Eigen::VectorXd &b : blocks) p.push_back(b.data());
    return p;
}

std::vector<FactorCase> allFactorCases(std::mt19937 &rng, const Eigen::Vector3d &offset) {
    // The braced list is evaluated left to right, which fixes the order of the random draws. A
    // case inserted in the middle changes the ones after it, and factorCase depends on the order
    // among cases of one kind.
    return {reprojectionCase(rng, offset, false),
            reprojectionCase(rng, offset, true),
            projectedReprojectionCase(rng, offset),
            reprojectionWithDepthCase(rng, offset),
            timeShiftReprojectionCase(rng, offset),
            stereoPartnerReprojectionCase(rng, offset),
            timeShiftDepthCase(rng, offset),
            timeShiftPriorCase(rng),
            poseGraphCase(rng, offset),
            robustPoseGraphCase(rng, offset),
            normalPriorCase<ResidualBlock::Vector3Prior>(rng, "Vector3Prior"),
            normalPriorCase<ResidualBlock::Vector4Prior>(rng, "Vector4Prior"),
            posePriorCase(rng, offset),
            absolutePositionPriorCase(rng, offset),
            imuCase(rng, offset),
            recoveredImuCase(rng, offset),
            vioCase(rng, offset),
            velocityAndBiasPriorCase(rng, false),
            velocityAndBiasPriorCase(rng, true),
            gravityPriorCase(rng),
            gaugeFixCase(rng)};
}

FactorCase factorCase(int kind, std::mt19937 &rng) {
    // Builds the whole set even for one kind, so rng advances by the same calls whatever is asked
    // for.
    for (FactorCase &c : allFactorCases(rng)) {
        // The first match with a visitor wins: kind 0 gives the case without rolling shutter, and
        // VelocityAndBiasPrior the full one. It is copied out, as the list ends with the loop.
        if (c.kind == kind && c.visitDouble) return c;
    }
    // An unknown kind gives an empty case, so callers can test visitDouble.
    return {};
}

Eigen::Vector4d randomUnitQuaternion(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    // Four independent normal values, once normalised, spread evenly over the unit sphere, so no
    // rotation is favoured.
    Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
    return q.normalized();
}

Eigen::Vector4d turned(const Eigen::Vector4d &q, double angle, std::mt19937 &rng) {
    const Eigen::Vector3d axis = randomVector<3>(rng, 1.0).normalized();
    // A quaternion holds half the angle: for 0.2 rad the vector part has length sin 0.1 = 0.0998
    // and w is cos 0.1 = 0.995.
    const Eigen::Vector3d v = std::sin(angle / 2.0) * axis;
    // Multiplying on the right applies the turn in the frame that q rotates from.
    return multiply(q, Eigen::Vector4d(v.x(), v.y(), v.z(), std::cos(angle / 2.0)));
}

Eigen::Vector4d multiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const Eigen::Vector3d av = a.head<3>(), bv = b.head<3>();
    Eigen::Vector4d r;
    // The Hamilton product, so the rotation of the result is that of a times that of b, with b
    // acting first. Swapping the arguments flips the cross product.
    r.head<3>() = a.w() * bv + b.w() * av + av.cross(bv);
    r.w() = a.w() * b.w() - av.dot(bv);
    return r;
}

// This is the inverse only for unit quaternions, as nothing is divided by the squared norm.
Eigen::Vector4d conjugate(const Eigen::Vector4d &q) { return Eigen::Vector4d(-q.x(), -q.y(), -q.z(), q.w()); }

Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    // Normalising keeps the matrix a rotation when q has drifted from unit length; q must not be
    // zero.
    return Eigen::Quaterniond(q.w(), q.x(), q.y(), q.z()).normalized().toRotationMatrix();
}

} // namespace test
