#ifndef TERVALO_CALIB_CAMERA_KANNALA_BRANDT_CAMERA18_HPP
#define TERVALO_CALIB_CAMERA_KANNALA_BRANDT_CAMERA18_HPP

// calib::KannalaBrandtCamera18, the generic Kannala-Brandt model with two
// asymmetric terms: parameters fx, fy, cx, cy, then k1..k4 (radial
// polynomial), l1..l3 (radial asymmetric polynomial), m1..m3 (tangential
// asymmetric polynomial), i1..i4 (radial asymmetric angular) and j1..j4
// (tangential asymmetric angular). A point is normalised to the unit ray,
// whose (x, y) is distorted (`distort`); u = fx xd + cx, v = fy yd + cy.
// Points with z <= 0 do not project at all. Both Jacobians come from the same
// distortion evaluated on dual numbers (`distortJet` by the point,
// `distortWithJacobian` by the parameters). Plain value; any thread.

#include <array>
#include <string>

#include "calib/camera/camera_model.hpp"
#include "calib/camera/dual.hpp"

namespace calib {

class KannalaBrandtCamera18 : public CameraModel<KannalaBrandtCamera18, 22> {
public:
    static constexpr const char *NAME = "kb18";
    using DualParameters = std::array<Dual<22>, 22>;

    using CameraModel::CameraModel;

    static std::string getName() { return NAME; }

    // The scalar projection: false, with u and v not written, when the point
    // is the origin, has z <= 0 or lies outside the distortion's domain.
    bool project(double x, double y, double z, double &u, double &v) const;
    // The scalar projection, valid when it succeeds and z >= 1e-5.
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const;
    // Both Jacobian outputs are required (a null one fails the consistency
    // check). When the scalar projection fails nothing is written.
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                 PointJacobian *d_proj_d_p3d, ParameterJacobian *d_proj_d_param) const;
    // The unit ray of a pixel, by Newton's method on the distortion from the
    // normalised pixel (at most 100 steps); false when the iteration leaves
    // the distortion's domain or its Jacobian becomes singular.
    bool unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const;

    // The distortion of the first two components (x, y) of a unit ray, defined
    // for x^2 + y^2 < 1 (false otherwise, xd and yd not written). Within 1e-6
    // of the optical axis the point is returned unchanged.
    bool distort(double x, double y, double &xd, double &yd) const;
    // The same with derivatives carried by x and y (seeded by the caller).
    bool distortJet(const Dual<3> &x, const Dual<3> &y, Dual<3> &xd, Dual<3> &yd) const;
    // The same with the 22 parameters as dual numbers (seeded by the caller),
    // giving the derivatives by the parameters.
    static bool distortWithJacobian(double x, double y, const DualParameters &parameters,
                                    Dual<22> &xd, Dual<22> &yd);

    // (p1 theta + p2 theta^3 + p3 theta^5) (q1 cos phi + q2 sin phi +
    // q3 cos 2phi + q4 sin 2phi), with cos 2phi = 1 - 2 sin^2 phi and
    // sin 2phi = 2 sin phi cos phi; `derivative` (optional) gets the
    // derivatives by theta, cos phi and sin phi, the two taken as independent.
    static double asymmetricTerm(double p1, double p2, double p3, double q1, double q2, double q3,
                                 double q4, double theta, double cosPhi, double sinPhi,
                                 Eigen::Vector3d *derivative = nullptr);

    // All 18 distortion values 0.01.
    void initFromPinhole(const Eigen::Vector4d &intrinsics);
    void addIncrement(const Parameters &increment);
};

} // namespace calib

#endif
