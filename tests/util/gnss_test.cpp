/*
 * Checks conversions between WGS84 (latitude, longitude in degrees, altitude in metres),
 * earth-centred ECEF and local east-north-up coordinates. Closed-form points fix the absolute
 * values, and round trips then show that forward and inverse agree. The hard places are the poles,
 * where longitude degenerates, and the antimeridian.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "util/gnss_converter.hpp"

namespace {

using Eigen::Vector3d;
using util::GnssConverter;

// WGS84 semi-major axis in metres and, below, the squared first eccentricity.
constexpr double A = 6378137.0;
constexpr double E2 = 0.006694379990141061;

TEST(Gnss, EcefOfKnownPoints) {
    EXPECT_TRUE(GnssConverter::wgsToEcef(Vector3d(0, 0, 0)).isApprox(Vector3d(A, 0, 0), 1e-15));
    const Vector3d pole = GnssConverter::wgsToEcef(Vector3d(90, 0, 0));
    EXPECT_NEAR(pole.x(), 0.0, 1e-6);
    EXPECT_NEAR(pole.y(), 0.0, 1e-6);
    // At the pole the distance from the centre is the semi-minor axis, A * sqrt(1 - E2), about
    // 6356752.3 m.
    EXPECT_NEAR(pole.z(), A * std::sqrt(1 - E2), 1e-6);
    EXPECT_NEAR(pole.z(), util::WGS84_ELLIPSOID.semiMinorAxis, 1e-3);
}

TEST(Gnss, EnuAtTheOrigin) {
    GnssConverter converter(Vector3d(0, 0, 0));
    EXPECT_LT(converter.wgsToEnu(Vector3d(0, 0, 0)).norm(), 1e-9);
    EXPECT_LT((converter.wgsToEnu(Vector3d(0, 0, 10)) - Vector3d(0, 0, 10)).norm(), 1e-9);
    // East and north directions.
    EXPECT_GT(converter.wgsToEnu(Vector3d(0, 0.001, 0)).x(), 100.0);
    // A thousandth of a degree is about 111 m at the equator, hence the 100 m bound on both axes.
    EXPECT_GT(converter.wgsToEnu(Vector3d(0.001, 0, 0)).y(), 100.0);
}

TEST(Gnss, RotationAndHorizontalOrigin) {
    const double lat = 60.0, lon = 25.0;
    const double la = lat * M_PI / 180, lo = lon * M_PI / 180;
    const Eigen::Matrix3d r = GnssConverter::enuRotation(lat, lon);
    // The last row is the up axis, which is the ellipsoid normal at the given latitude and
    // longitude.
    EXPECT_TRUE(r.row(2).transpose().isApprox(
        Vector3d(std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)), 1e-15));
    EXPECT_TRUE((r * r.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-15));

    GnssConverter horizontal(lat, lon);
    GnssConverter full(Vector3d(lat, lon, 0));
    const Vector3d point(60.01, 25.02, 40.0);
    // Exact equality: leaving out the altitude has to give the very same origin as altitude 0.
    EXPECT_EQ(horizontal.wgsToEnu(point), full.wgsToEnu(point));
    EXPECT_EQ(horizontal.originEcef(), full.originEcef());
    EXPECT_TRUE(util::wgsToEnuAt(point, Vector3d(lat, lon, 0)).isApprox(full.wgsToEnu(point), 1e-12));
}

TEST(Gnss, RoundTripsWithinAFewKilometres) {
    // Some offsets leave the usual ranges: 2100 m west of longitude -179.99 crosses the
    // antimeridian, and 2000 m north of latitude 89.99 passes over the pole, which is only about
    // 1117 m away.
    const Vector3d origins[] = {{60.17, 24.94, 15.0}, {-33.86, 151.2, 0.0}, {0.0, -179.99, 100.0},
                                {89.99, 10.0, 0.0}, {-89.995, -45.0, 2000.0}};
    const Vector3d offsets[] = {{3000, 0, 0}, {0, -3000, 0}, {1500, 2000, -300}, {-2100, -2100, 1200}};
    for (const Vector3d &origin : origins) {
        GnssConverter converter(origin);
        for (const Vector3d &enu : offsets) {
            const Vector3d wgs = converter.enuToWgs(enu);
            EXPECT_LT((converter.wgsToEnu(wgs) - enu).norm(), 1e-6) << origin.transpose();
            const Vector3d back = converter.enuToWgs(converter.wgsToEnu(wgs));
            // In latitude and longitude 1e-9 degrees is at most about 0.1 mm.
            EXPECT_NEAR(back.x(), wgs.x(), 1e-9);
            EXPECT_NEAR(back.y(), wgs.y(), 1e-9);
            EXPECT_NEAR(back.z(), wgs.z(), 1e-6);
        }
    }
}

TEST(Gnss, EcefToWgsConvergesAtThePoles) {
    const double b = A * std::sqrt(1 - E2);
    struct Case {
        Vector3d ecef;
        double latitude, altitude;
    } cases[] = {
        {{0, 0, b}, 90.0, 0.0},
        {{0, 0, -b - 250.0}, -90.0, 250.0},
        {{0, 0, b + 8848.0}, 90.0, 8848.0},
        {{1e-9, 0, b}, 90.0, 0.0},
    };
    for (const Case &c : cases) {
        const Vector3d wgs = GnssConverter::ecefToWgs(c.ecef);
        // Longitude is left out because it is undefined on the axis. Altitude computed as p /
        // cos(latitude) would divide by nearly zero here.
        EXPECT_TRUE(std::isfinite(wgs.x()) && std::isfinite(wgs.z()));
        EXPECT_NEAR(wgs.x(), c.latitude, 1e-9);
        EXPECT_NEAR(wgs.z(), c.altitude, 1e-6);
    }
    // Points close to the axis convert back to where they came from.
    for (double lat : {89.9999999, -89.99999, 89.999999999}) {
        const Vector3d wgs(lat, 123.0, 35.0);
        const Vector3d back = GnssConverter::ecefToWgs(GnssConverter::wgsToEcef(wgs));
        EXPECT_NEAR(back.x(), lat, 1e-9);
        EXPECT_NEAR(back.z(), 35.0, 1e-6);
    }
}

} // namespace
