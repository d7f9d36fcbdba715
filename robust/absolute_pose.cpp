/*
 * Solves for a camera's pose from three image points and their world points, and fits such poses
 * to data with outliers. The consensus object gets candidates from estimateModel, which calls
 * solveP3p and turns each world-to-camera R, t into a rotation and a camera position, and
 * residuals from absolutePoseError. The solver keeps its quartic and roots in thread-local
 * vectors, but the estimator keeps its candidate lists in mutable members, so one estimator object
 * must not serve two threads at once.
 */
#include "robust/absolute_pose.hpp"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "robust/estimator.hpp"
#include "robust/polynomial.hpp"
#include "robust/sample_consensus_estimator.hpp"

namespace robust {
namespace {

// The quartic's coefficients and the real parts of its roots; kept per
// thread so that repeated solves do not allocate.
Eigen::VectorXd &threadQuarticRoots() {
    thread_local Eigen::VectorXd roots;
    return roots;
}

Eigen::VectorXd &threadQuartic() {
    thread_local Eigen::VectorXd quartic(5);
    return quartic;
}

class CalibratedAbsolutePoseEstimator
    : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
public:
    double sampleSize() const override { return 3.0; }

    bool estimateModel(const std::vector<FeatureCorrespondence2D3D> &sample,
                       std::vector<CalibratedAbsolutePose> *models) const override {
        if (sample.size() < 3) return false;
        const std::array<Eigen::Vector2d, 3> features{sample[0].feature, sample[1].feature,
                                                      sample[2].feature};
        const std::array<Eigen::Vector3d, 3> worldPoints{sample[0].worldPoint, sample[1].worldPoint,
                                                         sample[2].worldPoint};
        rotations.clear();
        translations.clear();
        if (!solveP3p(features, worldPoints, &rotations, &translations)) return false;
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            CalibratedAbsolutePose pose;
            pose.rotation = rotations[i];
            // From R * X + t = R * (X - c) follows c = -R^T * t: with R the identity and t = (0,
            // 0, 5) the camera sits at (0, 0, -5).
            pose.position = -rotations[i].transpose() * translations[i];
            models->push_back(pose);
        }
        return !models->empty();
    }

    double error(const FeatureCorrespondence2D3D &correspondence,
                 const CalibratedAbsolutePose &pose) const override {
        return absolutePoseError(correspondence, pose);
    }

    // Calls the free function directly, where the inherited version makes a virtual call to error
    // for each datum; the values are the same.
    void residualRange(const std::vector<FeatureCorrespondence2D3D> &data, std::size_t begin,
                       std::size_t end, const CalibratedAbsolutePose &pose,
                       double *output) const override {
        for (std::size_t i = begin; i < end; ++i) output[i] = absolutePoseError(data[i], pose);
    }

    // Squared reprojection errors.
    bool nonNegativeErrors() const override { return true; }

private:
    // Scratch of estimateModel, kept so that a hypothesis allocates nothing.
    mutable std::vector<Eigen::Matrix3d> rotations;
    mutable std::vector<Eigen::Vector3d> translations;
};

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
public:
    ReusableCalibratedAbsolutePoseEstimatorImpl(const SampleConsensusParameters *parameters,
                                                SampleConsensusType type)
        : consensus(createSampleConsensusEstimator(type, parameters, &estimator)) {}

    bool estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
                  CalibratedAbsolutePose *pose, SampleConsensusSummary *summary) override {
        return consensus->estimate(correspondences, pose, summary);
    }

private:
    CalibratedAbsolutePoseEstimator estimator;
    // Was given the address of estimator, so it is declared after it and destroyed first.
    std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> consensus;
};

Eigen::Vector3d bearing(const Eigen::Vector2d &feature) {
    return Eigen::Vector3d(feature.x(), feature.y(), 1.0).normalized();
}

// Rows e1, e2, e3 of the camera-side frame spanned by the first two bearings.
Eigen::Matrix3d cameraFrame(const Eigen::Vector3d &f1, const Eigen::Vector3d &f2) {
    // In this frame f1 becomes (1, 0, 0) and f2 lies in the plane z = 0 with y > 0. The bearings
    // must not be parallel, or e3 has no direction.
    const Eigen::Vector3d e1 = f1;
    const Eigen::Vector3d e3 = f1.cross(f2).normalized();
    const Eigen::Vector3d e2 = e3.cross(e1);
    Eigen::Matrix3d frame;
    frame.row(0) = e1.transpose();
    frame.row(1) = e2.transpose();
    frame.row(2) = e3.transpose();
    return frame;
}

} // namespace

double absolutePoseError(const FeatureCorrespondence2D3D &correspondence,
                         const CalibratedAbsolutePose &pose) {
    const Eigen::Vector3d p = pose.rotation * (correspondence.worldPoint - pose.position);
    // With p = (2, 0, 4) the projection is (0.5, 0); against a feature at (0.4, 0) the error is
    // 0.1 squared, 0.01.
    const Eigen::Vector2d e =
        Eigen::Vector2d(p.x() / p.z(), p.y() / p.z()) - correspondence.feature;
    return e.x() * e.x() + e.y() * e.y();
}

// Each side gets its own frame, T from the bearings and N from the world points. Still unknown are
// theta, the tilt of the plane through the camera and the first two points, and alpha, the angle
// at P1 in that plane; the quartic gives cos(theta), and alpha follows from it.
bool solveP3p(const std::array<Eigen::Vector2d, 3> &features,
              const std::array<Eigen::Vector3d, 3> &worldPoints,
              std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations) {
    Eigen::Vector3d f1 = bearing(features[0]);
    Eigen::Vector3d f2 = bearing(features[1]);
    const Eigen::Vector3d f3 = bearing(features[2]);
    Eigen::Vector3d P1 = worldPoints[0];
    Eigen::Vector3d P2 = worldPoints[1];
    const Eigen::Vector3d P3 = worldPoints[2];

    // This is the square of twice the triangle's area, so the limit depends on the world's scale:
    // perpendicular legs of 0.03 give 0.0009 squared, 8.1e-7, and are rejected.
    if ((P2 - P1).cross(P3 - P1).squaredNorm() < 1e-6) return false;

    Eigen::Matrix3d T = cameraFrame(f1, f2);
    Eigen::Vector3d f3p = T * f3;
    // The derivation needs the third bearing on the negative side.
    if (f3p.z() > 0.0) {
        // Exchanging the first two bearings reverses e3 and so the sign of f3p.z. The world points
        // must swap with them to keep each ray paired with its point.
        std::swap(f1, f2);
        std::swap(P1, P2);
        T = cameraFrame(f1, f2);
        f3p = T * f3;
    }

    const double d12 = (P2 - P1).norm();
    const Eigen::Vector3d n1 = (P2 - P1) / d12;
    // The frame has its origin at P1 and n1 towards P2, so P3 becomes (p1, p2, 0) with p2 > 0. The
    // collinearity test above keeps this cross product away from zero.
    const Eigen::Vector3d n3 = n1.cross(P3 - P1).normalized();
    const Eigen::Vector3d n2 = n3.cross(n1);
    Eigen::Matrix3d N;
    N.row(0) = n1.transpose();
    N.row(1) = n2.transpose();
    N.row(2) = n3.transpose();
    const Eigen::Vector3d P3p = N * (P3 - P1);

    const double phi1 = f3p.x() / f3p.z();
    const double phi2 = f3p.y() / f3p.z();
    const double p1 = P3p.x();
    const double p2 = P3p.y();
    const double cosBeta = f1.dot(f2);
    // The cotangent of the angle between the first two bearings. The root loses the sign, which
    // the cosine restores: cosBeta = 0.5 gives sqrt(1 / 0.75 - 1) = 0.577, cosBeta = -0.5 gives
    // -0.577.
    double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
    if (cosBeta < 0.0) b = -b;

    const double phi1_2 = phi1 * phi1, phi2_2 = phi2 * phi2;
    const double p1_2 = p1 * p1, p1_3 = p1_2 * p1, p1_4 = p1_3 * p1;
    const double p2_2 = p2 * p2, p2_3 = p2_2 * p2, p2_4 = p2_3 * p2;
    const double d12_2 = d12 * d12, b_2 = b * b;

    Eigen::VectorXd &quartic = threadQuartic();
    // Coefficients of the quartic in cos(theta), from the fourth power down to the constant.
    quartic[0] = -phi2_2 * p2_4 - phi1_2 * p2_4 - p2_4;
    quartic[1] =
        2.0 * p2_3 * d12 * b + 2.0 * phi2_2 * p2_3 * d12 * b - 2.0 * phi1 * phi2 * p2_3 * d12;
    quartic[2] = -phi2_2 * p1_2 * p2_2 - phi2_2 * p2_2 * d12_2 * b_2 - phi2_2 * p2_2 * d12_2 +
                 phi2_2 * p2_4 + phi1_2 * p2_4 + 2.0 * p1 * p2_2 * d12 +
                 2.0 * phi1 * phi2 * p1 * p2_2 * d12 * b - phi1_2 * p1_2 * p2_2 +
                 2.0 * phi2_2 * p1 * p2_2 * d12 - p2_2 * d12_2 * b_2 - 2.0 * p1_2 * p2_2;
    quartic[3] = 2.0 * p1_2 * p2 * d12 * b + 2.0 * phi1 * phi2 * p2_3 * d12 -
                 2.0 * phi2_2 * p2_3 * d12 * b - 2.0 * p1 * p2 * d12_2 * b;
    quartic[4] = -2.0 * phi1 * phi2 * p1 * p2_2 * d12 * b + phi2_2 * p2_2 * d12_2 +
                 2.0 * p1_3 * d12 - p1_2 * d12_2 + phi2_2 * p1_2 * p2_2 - p1_4 -
                 2.0 * phi2_2 * p1 * p2_2 * d12 + phi1_2 * p1_2 * p2_2 +
                 phi2_2 * p2_2 * d12_2 * b_2;

    // A failed root search leaves the vector empty: no solution.
    Eigen::VectorXd &roots = threadQuarticRoots();
    FindPolynomialRoots(quartic, &roots, nullptr);
    const Eigen::Index count = roots.size();
    rotations->resize(count);
    translations->resize(count);

    for (Eigen::Index i = 0; i < count; ++i) {
        const double cosTheta = roots[i];
        const double cotAlpha = (-phi1 * p1 / phi2 - cosTheta * p2 + d12 * b) /
                                (-phi1 * cosTheta * p2 / phi2 + p1 - d12);
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        // Alpha lies between 0 and pi, so its sine is taken positive and the cosine gets the
        // cotangent's sign: cotAlpha = -1 gives 0.707 and -0.707.
        const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
        double cosAlpha = std::sqrt(1.0 - sinAlpha * sinAlpha);
        if (cotAlpha < 0.0) cosAlpha = -cosAlpha;

        // By the law of sines d12 * m is the distance from P1 to the camera. In an equilateral
        // triangle, m = 0.866 * 0.577 + 0.5 = 1, so the distance is d12.
        const double m = sinAlpha * b + cosAlpha;
        const Eigen::Vector3d Cp(d12 * cosAlpha * m, d12 * sinAlpha * cosTheta * m,
                                 d12 * sinAlpha * sinTheta * m);
        const Eigen::Vector3d C = P1 + N.transpose() * Cp;

        Eigen::Matrix3d Q;
        // The rows are the axes of the bearing frame in world-side coordinates; the first points
        // from the camera to P1, along f1.
        Q << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta, //
            sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,   //
            0.0, -sinTheta, cosTheta;
        // Read from the right: camera to bearing frame, to world-side frame, to world. The outputs
        // need the opposite direction, hence the transposes below.
        const Eigen::Matrix3d cameraToWorld = N.transpose() * Q.transpose() * T;
        (*rotations)[i] = cameraToWorld.transpose();
        (*translations)[i] = -cameraToWorld.transpose() * C;
    }
    return count > 0;
}

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator>
ReusableCalibratedAbsolutePoseEstimator::create(const SampleConsensusParameters *parameters,
                                                SampleConsensusType type) {
    return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(parameters, type);
}

} // namespace robust
