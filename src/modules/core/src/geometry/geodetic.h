#pragma once

// Reference ellipsoids and the conversion of earth-centred, earth-fixed
// (ECEF) coordinates to geodetic latitude, longitude and height on WGS84.
// Angles are in degrees at every interface, lengths in metres.

#include <opencv2/core.hpp>

struct Ellipsoid
{
    // e2 = 2/rf - 1/rf^2 from the inverse flattening rf; the index is the
    // record's position in the table and is not kept.
    Ellipsoid(int index, const char *name, double a, double rf);

    const char *name;
    double a;  // semi-major axis
    double e2; // first eccentricity squared
};

// The 23 reference ellipsoids, "Airy1830" first and "WGS84" last. The
// conversions below use WGS84 alone.
const Ellipsoid *ellipsoidTable(int *count = nullptr);

// Distance from the earth's centre to the WGS84 surface at a geodetic latitude.
double ellipsoidRadius(double latitude);
// Longitude in [0, 360); points on the polar axis get latitude +-90.
void ecefToGeodetic(double x, double y, double z, double &latitude, double &longitude,
                    double &height);
// 3 x 1 CV_64F (latitude, longitude, height) of the first three elements of xyz.
cv::Mat ecefToGeodeticMat(const cv::Mat &xyz);
