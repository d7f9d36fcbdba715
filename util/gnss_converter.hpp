#ifndef TERVALO_UTIL_GNSS_CONVERTER_HPP
#define TERVALO_UTIL_GNSS_CONVERTER_HPP

// Conversion between WGS84 geodetic coordinates (latitude, longitude in
// degrees, altitude in metres above the ellipsoid) and a local East-North-Up
// frame fixed at an origin, through Earth-centred Earth-fixed coordinates.
// GnssConverter is a plain copyable value without heap storage; const use
// from any thread. A default-constructed converter (all zeros) stands for an
// origin that is not known yet.

#include <Eigen/Core>

namespace util {

struct Ellipsoid {
    double semiMajorAxis;
    double semiMinorAxis;
    // Used as stored, not recomputed from the axes.
    double eccentricitySquared;
};

inline constexpr Ellipsoid WGS84_ELLIPSOID{6378137.0, 6356752.31424518, 0.006694379990141061};

class GnssConverter {
public:
    GnssConverter();
    // Origin as (latitude, longitude, altitude).
    explicit GnssConverter(const Eigen::Vector3d &originWgs);
    // Origin on the ellipsoid (altitude 0).
    GnssConverter(double originLatitude, double originLongitude);

    // WGS84 (latitude, longitude, altitude) to ENU metres relative to the origin.
    Eigen::Vector3d wgsToEnu(const Eigen::Vector3d &wgs) const;
    Eigen::Vector3d enuToWgs(const Eigen::Vector3d &enu) const;

    static Eigen::Vector3d wgsToEcef(const Eigen::Vector3d &wgs,
                                     const Ellipsoid &ellipsoid = WGS84_ELLIPSOID);
    // Iterative; converges everywhere outside the Earth's centre, poles included.
    static Eigen::Vector3d ecefToWgs(const Eigen::Vector3d &ecef,
                                     const Ellipsoid &ellipsoid = WGS84_ELLIPSOID);
    // ECEF-to-ENU rotation at (latitude, longitude) in degrees; rows east, north, up.
    static Eigen::Matrix3d enuRotation(double latitude, double longitude);

    const Eigen::Vector3d &originEcef() const { return originEcef_; }

private:
    Eigen::Vector3d originEcef_;
    Eigen::Matrix3d ecefToEnu_;
    Eigen::Matrix3d enuToEcef_;
};

// ENU metres of a WGS84 point relative to a WGS84 origin, without a converter.
Eigen::Vector3d wgsToEnuAt(const Eigen::Vector3d &wgs, const Eigen::Vector3d &originWgs);

} // namespace util

#endif
