/*
 * Converts earth-centred x, y, z in metres to latitude and longitude in degrees and height above
 * the ellipsoid, and offers a table of reference ellipsoids. The conversion and the radius
 * functions use the WGS84 constants only; the table has no influence on them. ecefToGeodeticMat()
 * is a matrix front end for ecefToGeodetic().
 */
#include "geometry/geodetic.h"

#include <QDebug>

#include <cmath>

namespace {

const double degToRad = 0.017453292519943295;
const double radToDeg = 57.29577951308232;

// WGS84.
const double wgsA = 6378137.0;
const double wgsF = 1.0 / 298.257223563;
const double wgsB = (1.0 - wgsF) * wgsA;
// First eccentricity squared, about 0.00669438.
const double wgsE2 = 1.0 - (wgsB * wgsB) / (wgsA * wgsA);

// The leading number is not stored by the constructor; an entry is known by its position, so the
// rows have to stay in order.
const Ellipsoid table[] = {
    Ellipsoid(0, "Airy1830", 6377563.396, 299.3249646),
    Ellipsoid(1, "AiryModified", 6377340.189, 299.3249646),
    Ellipsoid(2, "AustralianNational", 6378160.0, 298.25),
    Ellipsoid(3, "Bessel1841Namibia", 6377483.865, 299.1528128),
    Ellipsoid(4, "Bessel1841", 6377397.155, 299.1528128),
    Ellipsoid(5, "Clarke1866", 6378206.4, 294.9786982),
    Ellipsoid(6, "Clarke1880", 6378249.145, 293.465),
    Ellipsoid(7, "EverestIndia1830", 6377276.345, 300.8017),
    Ellipsoid(8, "EverestSabahSarawak", 6377298.556, 300.8017),
    Ellipsoid(9, "EverestIndia1956", 6377301.243, 300.8017),
    Ellipsoid(10, "EverestMalaysia1969", 6377295.664, 300.8017),
    Ellipsoid(11, "EverestMalay_Sing", 6377304.063, 300.8017),
    Ellipsoid(12, "EverestPakistan", 6377309.613, 300.8017),
    Ellipsoid(13, "Fischer1960Modified", 6378155.0, 298.3),
    Ellipsoid(14, "Helmert1906", 6378200.0, 298.3),
    Ellipsoid(15, "Hough1960", 6378270.0, 297.0),
    Ellipsoid(16, "Indonesian1974", 6378160.0, 298.247),
    Ellipsoid(17, "International1924", 6378388.0, 297.0),
    Ellipsoid(18, "Krassovsky1940", 6378245.0, 298.3),
    Ellipsoid(19, "GRS80", 6378137.0, 298.257222101),
    Ellipsoid(20, "SouthAmerican1969", 6378160.0, 298.25),
    Ellipsoid(21, "WGS72", 6378135.0, 298.26),
    Ellipsoid(22, "WGS84", 6378137.0, 298.257223563),
};

// Distance along the surface normal from the ellipsoid to the polar axis: 6378137 at the equator,
// about 6399593.6 at the poles.
double primeVerticalRadius(double latRad)
{
    const double s = std::sin(latRad);
    return wgsA / std::sqrt(1.0 - wgsE2 * s * s);
}

} // namespace

// With f = 1 / rf this is 2f - f * f, the squared eccentricity.
Ellipsoid::Ellipsoid(int /*index*/, const char *n, double major, double rf)
    : name(n), a(major), e2(2.0 / rf - 1.0 / (rf * rf))
{}

const Ellipsoid *ellipsoidTable(int *count)
{
    if (count)
        *count = int(sizeof table / sizeof table[0]);
    return table;
}

// Distance from the earth's centre to the surface at a geodetic latitude in degrees, from the
// point's axial part a and equatorial part b. It gives 6378137 at 0 and about 6356752.3 at 90 or
// -90.
double ellipsoidRadius(double latitude)
{
    const double phi = latitude * degToRad;
    const double N = primeVerticalRadius(phi);
    const double a = (1.0 - wgsE2) * N * std::sin(phi);
    const double b = N * std::cos(phi);
    return std::sqrt(a * a + b * b);
}

void ecefToGeodetic(double x, double y, double z, double &latitude, double &longitude,
                    double &height)
{
    const double p2 = x * x + y * y;
    const double r = std::sqrt(z * z + p2);
    longitude = 0.0;
    if (std::abs(x) + std::abs(y) >= 1e-10) {
        longitude = std::atan2(y, x) * radToDeg;
        // Brings atan2's range to 0 up to 360, so -90 becomes 270. Close to the polar axis, where
        // longitude is undefined, it stays 0.
        if (longitude < 0.0)
            longitude += 360.0;
    }
    const double p = std::sqrt(p2);
    // The iteration below divides by p, so points on the axis are settled here. The centre itself,
    // z = 0, counts as north.
    if (p < 1e-10) {
        latitude = z < 0.0 ? -90.0 : 90.0;
        height = r - ellipsoidRadius(latitude);
        return;
    }
    const double psi = std::asin(z / r); // geocentric latitude
    double h = r - ellipsoidRadius(psi * radToDeg);
    double N = primeVerticalRadius(psi);
    // Starting value: the geocentric latitude is corrected for the flattening using an estimated
    // height, then once more with the improved radius N.
    double phi = std::atan(std::tan(psi) / (1.0 - wgsE2 * N / (h + N)));
    N = primeVerticalRadius(phi);
    phi = std::atan(std::tan(psi) / (1.0 - wgsE2 * N / (h + N)));
    // N depends on the latitude sought, so both are refined in turn, until the change falls below
    // 1e-12 degrees or five rounds are done. The last values are used in either case.
    for (int i = 0; i < 5; ++i) {
        const double phi0 = phi;
        N = primeVerticalRadius(phi0);
        phi = std::atan((z + wgsE2 * N * std::sin(phi0)) / p);
        N = primeVerticalRadius(phi);
        h = p / std::cos(phi) - N;
        if (std::abs(phi - phi0) * radToDeg < 1e-12)
            break;
    }
    latitude = phi * radToDeg;
    height = h;
}

// Returns latitude, longitude and height as a 3 x 1 column, or zeros after a warning when fewer
// than three values arrive.
cv::Mat ecefToGeodeticMat(const cv::Mat &xyz)
{
    cv::Mat out = cv::Mat::zeros(3, 1, CV_64F);
    if (xyz.total() * xyz.channels() < 3) {
        qWarning() << "ecefToGeodeticMat"
                   << "needs three coordinates";
        return out;
    }
    cv::Mat d;
    // The clone makes the data continuous for reshape(), and counting channels lets a single
    // three-channel element serve as a point.
    xyz.clone().reshape(1, int(xyz.total() * xyz.channels())).convertTo(d, CV_64F);
    double lat = 0.0, lon = 0.0, h = 0.0;
    ecefToGeodetic(d.at<double>(0), d.at<double>(1), d.at<double>(2), lat, lon, h);
    out.at<double>(0) = lat;
    out.at<double>(1) = lon;
    out.at<double>(2) = h;
    return out;
}
