/*
 * Converts positions between geodetic, Earth-centred and local East-North-Up coordinates, with the
 * Earth-centred frame as the hub of both directions. wgsToEnu goes to that frame, subtracts the
 * origin and rotates; enuToWgs undoes the rotation, adds the origin and solves for latitude and
 * altitude by iteration. The constructors fix the origin and rotations once, so a conversion only
 * reads them.
 */
#include "util/gnss_converter.hpp"

#include <cmath>

namespace util {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double DEG_TO_RAD = PI / 180.0;
constexpr int MAX_ROUNDS = 1000;

} // namespace

GnssConverter::GnssConverter()
    : originEcef_(Eigen::Vector3d::Zero()), ecefToEnu_(Eigen::Matrix3d::Zero()),
      enuToEcef_(Eigen::Matrix3d::Zero()) {}

// Members are initialised in declaration order, so ecefToEnu_ is ready when enuToEcef_ is derived
// from it; keep that order in the class. The transpose is the inverse because the matrix is a
// rotation.
GnssConverter::GnssConverter(const Eigen::Vector3d &originWgs)
    : originEcef_(wgsToEcef(originWgs)), ecefToEnu_(enuRotation(originWgs.x(), originWgs.y())),
      enuToEcef_(ecefToEnu_.transpose()) {}

GnssConverter::GnssConverter(double originLatitude, double originLongitude)
    : GnssConverter(Eigen::Vector3d(originLatitude, originLongitude, 0.0)) {}

Eigen::Vector3d GnssConverter::wgsToEnu(const Eigen::Vector3d &wgs) const {
    return ecefToEnu_ * (wgsToEcef(wgs) - originEcef_);
}

Eigen::Vector3d GnssConverter::enuToWgs(const Eigen::Vector3d &enu) const {
    return ecefToWgs(enuToEcef_ * enu + originEcef_);
}

Eigen::Vector3d GnssConverter::wgsToEcef(const Eigen::Vector3d &wgs, const Ellipsoid &ellipsoid) {
    const double lat = wgs.x() * DEG_TO_RAD;
    const double lon = wgs.y() * DEG_TO_RAD;
    const double h = wgs.z();
    const double e2 = ellipsoid.eccentricitySquared;
    const double sinLat = std::sin(lat);
    // Distance from the surface to the polar axis along the normal; at the equator it equals the
    // semi-major axis, so (0, 0, 0) maps to (6378137, 0, 0).
    const double n = ellipsoid.semiMajorAxis / std::sqrt(1.0 - e2 * sinLat * sinLat);
    return Eigen::Vector3d((n + h) * std::cos(lat) * std::cos(lon),
                           (n + h) * std::cos(lat) * std::sin(lon), (n * (1.0 - e2) + h) * sinLat);
}

Eigen::Vector3d GnssConverter::ecefToWgs(const Eigen::Vector3d &ecef, const Ellipsoid &ellipsoid) {
    const double a = ellipsoid.semiMajorAxis;
    const double e2 = ellipsoid.eccentricitySquared;
    const double x = ecef.x(), y = ecef.y(), z = ecef.z();
    const double p = std::sqrt(x * x + y * y);
    const double lon = std::atan2(y, x);

    // Fixed-point iteration on the latitude. The altitude is taken as the
    // distance along the normal, p·cos(lat) + z·sin(lat) − a·sqrt(1 − e²·sin²(lat)),
    // which, unlike p / cos(lat) − N, stays exact on and near the polar axis;
    // the latitude update is written without dividing by N + h.
    double lat = std::atan2(z, (1.0 - e2) * p);
    // Makes the altitude test fail in the first round unless the altitude is itself near -1000 km,
    // so a second round confirms the result.
    double previousAltitude = -1e6;
    double h = 0.0;
    double nextLat = lat;
    for (int round = 1; round <= MAX_ROUNDS; ++round) {
        const double sinLat = std::sin(lat);
        const double root = std::sqrt(1.0 - e2 * sinLat * sinLat);
        const double n = a / root;
        h = p * std::cos(lat) + z * sinLat - a * root;
        nextLat = std::atan2(z * (n + h), p * (n * (1.0 - e2) + h));
        if (std::abs(nextLat - lat) < 1e-10 && std::abs(h - previousAltitude) < 1e-6) break;
        lat = nextLat;
        previousAltitude = h;
    }
    return Eigen::Vector3d(nextLat / DEG_TO_RAD, lon / DEG_TO_RAD, h);
}

Eigen::Matrix3d GnssConverter::enuRotation(double latitude, double longitude) {
    const double lat = latitude * DEG_TO_RAD;
    const double lon = longitude * DEG_TO_RAD;
    const double sinLat = std::sin(lat), cosLat = std::cos(lat);
    const double sinLon = std::sin(lon), cosLon = std::cos(lon);
    Eigen::Matrix3d r;
    // At latitude 0 and longitude 0 the rows are (0, 1, 0), (0, 0, 1) and (1, 0, 0): up is the x
    // axis.
    r << -sinLon, cosLon, 0.0,                             //
        -sinLat * cosLon, -sinLat * sinLon, cosLat,        //
        cosLat * cosLon, cosLat * sinLon, sinLat;
    return r;
}

// Repeats the origin's conversion and rotation on each call, which a GnssConverter does once.
Eigen::Vector3d wgsToEnuAt(const Eigen::Vector3d &wgs, const Eigen::Vector3d &originWgs) {
    const Eigen::Vector3d d = GnssConverter::wgsToEcef(wgs) - GnssConverter::wgsToEcef(originWgs);
    return GnssConverter::enuRotation(originWgs.x(), originWgs.y()) * d;
}

} // namespace util
