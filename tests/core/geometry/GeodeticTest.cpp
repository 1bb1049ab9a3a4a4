/*
 * Tests the conversion from earth-centred coordinates to latitude, longitude and height, plus the
 * ellipsoid radius and the ellipsoid table. Known points fix the conventions, such as longitudes
 * from 0 to 360 degrees, while random points are built with the forward formula in toEcef,
 * converted, and turned back for comparison. Angles are in degrees and lengths in metres
 * throughout.
 */
#include "geometry/geodetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

// Geodetic to ECEF on WGS84, the closed-form direction of the conversion.
cv::Vec3d toEcef(double latDeg, double lonDeg, double h)
{
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2 - f);
    const double lat = latDeg * M_PI / 180, lon = lonDeg * M_PI / 180;
    // N is the distance from the surface to the polar axis along the normal. It varies with
    // latitude, and z needs the factor 1 - e2 because the ellipsoid is flattened.
    const double N = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    return {(N + h) * std::cos(lat) * std::cos(lon), (N + h) * std::cos(lat) * std::sin(lon),
            (N * (1 - e2) + h) * std::sin(lat)};
}

} // namespace

struct ReferenceCase
{
    const char *name;
    double x, y, z;
    double lat, lon, h;
};

class GeodeticReference : public ::testing::TestWithParam<ReferenceCase>
{
};

TEST_P(GeodeticReference, KnownCoordinates)
{
    const ReferenceCase &c = GetParam();
    double lat = 0, lon = 0, h = 0;
    ecefToGeodetic(c.x, c.y, c.z, lat, lon, h);
    // 1e-8 degrees is about a millimetre on the ground.
    EXPECT_NEAR(lat, c.lat, 1e-8);
    EXPECT_NEAR(lon, c.lon, 1e-8);
    EXPECT_NEAR(h, c.h, 1e-3);
}

// At the poles and the centre longitude is undefined and reported as 0. The centre counts as lying
// under the north pole, at a height of minus the polar radius.
INSTANTIATE_TEST_SUITE_P(
    Wgs84, GeodeticReference,
    ::testing::Values(ReferenceCase{"equatorPrimeMeridian", 6378137, 0, 0, 0, 0, 0},
                      ReferenceCase{"longitudeWrapsTo270", 0, -6378137, 0, 0, 270, 0},
                      ReferenceCase{"northPole", 0, 0, 6356752.314245179, 90, 0, 0},
                      ReferenceCase{"southPole", 0, 0, -6356752.314245179, -90, 0, 0},
                      ReferenceCase{"earthCentre", 0, 0, 0, 90, 0, -6356752.314245179},
                      // x = y = N/2 and z = N (1 - e^2) / sqrt(2) with N = a / sqrt(1 - e^2 / 2).
                      ReferenceCase{"latitude45", 3194419.145061, 3194419.145061, 4487348.408859,
                                    45, 45, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Geodetic, RoundTripsToTheMillimetre)
{
    // The fixed seed repeats the same points on each run, so a reported failure can be reproduced.
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> lat(-89.9, 89.9), lon(0, 360), h(-500, 9000);
    for (int i = 0; i < 2000; ++i) {
        const double la = lat(rng), lo = lon(rng), he = h(rng);
        const cv::Vec3d p = toEcef(la, lo, he);
        double la2 = 0, lo2 = 0, he2 = 0;
        ecefToGeodetic(p[0], p[1], p[2], la2, lo2, he2);
        const cv::Vec3d back = toEcef(la2, lo2, he2);
        // Comparing positions instead of angles avoids false alarms where longitude wraps between
        // 360 and 0, and gives the error directly in metres.
        ASSERT_LT(cv::norm(back - p), 1e-3) << la << " " << lo << " " << he;
        ASSERT_NEAR(he2, he, 1e-3);
    }
    // Satellite heights converge as well.
    const cv::Vec3d gps = toEcef(47.3, 8.5, 20200e3);
    double la = 0, lo = 0, he = 0;
    ecefToGeodetic(gps[0], gps[1], gps[2], la, lo, he);
    EXPECT_NEAR(la, 47.3, 1e-9);
    EXPECT_NEAR(he, 20200e3, 1e-3);
}

TEST(Geodetic, MatrixFormAndRadius)
{
    const cv::Vec3d p = toEcef(12.5, 300.25, 123.0);
    // Floats of several million metres are up to 0.5 m apart. Rounding shifts the latitude by a
    // few millionths of a degree, hence the looser 1e-5 below. This input is also a row, not a
    // column.
    const cv::Mat in = (cv::Mat_<float>(1, 3) << float(p[0]), float(p[1]), float(p[2]));
    const cv::Mat out = ecefToGeodeticMat(cv::Mat(p));
    ASSERT_EQ(out.rows, 3);
    ASSERT_EQ(out.type(), CV_64F);
    EXPECT_NEAR(out.at<double>(0), 12.5, 1e-9);
    EXPECT_NEAR(out.at<double>(1), 300.25, 1e-9);
    EXPECT_NEAR(out.at<double>(2), 123.0, 1e-3);
    EXPECT_NEAR(ecefToGeodeticMat(in).at<double>(0), 12.5, 1e-5); // floats are converted
    // An input with two elements instead of three must not throw, and its result holds no non-zero
    // value.
    EXPECT_EQ(cv::countNonZero(ecefToGeodeticMat(cv::Mat::ones(2, 1, CV_64F))), 0);

    // The radius is the equatorial semi-axis at latitude 0 and the polar one at both poles, so the
    // sign of the latitude has no effect there.
    EXPECT_NEAR(ellipsoidRadius(0), 6378137.0, 1e-6);
    EXPECT_NEAR(ellipsoidRadius(90), 6356752.314245179, 1e-6);
    EXPECT_NEAR(ellipsoidRadius(-90), 6356752.314245179, 1e-6);
}

TEST(Geodetic, EllipsoidTable)
{
    int count = 0;
    const Ellipsoid *table = ellipsoidTable(&count);
    // The checks below address entries by position, so adding or reordering ellipsoids means
    // updating these indices.
    ASSERT_EQ(count, 23);
    EXPECT_STREQ(table[0].name, "Airy1830");
    EXPECT_STREQ(table[22].name, "WGS84");
    EXPECT_EQ(table[22].a, 6378137.0);
    // This is f * (2 - f) for f = 1 / 298.257223563, the same value toEcef uses.
    EXPECT_NEAR(table[22].e2, 0.0066943799901413165, 1e-18);
    EXPECT_NEAR(table[5].e2, 0.006768657997609644, 1e-18);
    EXPECT_STREQ(table[19].name, "GRS80");
}
