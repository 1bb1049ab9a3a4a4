#pragma once

// Registrations built in memory for the constellation search tests and the
// benchmark: a field of spheres seen by several scans, each scan with its own
// true pose and a little measurement noise.

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "matrix/matrixMotions.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace constellationfixture {

inline cv::Mat_<double> point(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
}

inline cv::Mat_<double> motion(double tx, double ty, double tz, double omega, double phi,
                               double kappa)
{
    const cv::Mat params = (cv::Mat_<double>(6, 1) << tx, ty, tz, omega, phi, kappa);
    return cv::Mat_<double>(cv::params2Motion(params));
}

// Angle of the rotation between two motions and the distance of their origins.
inline void poseDifference(const cv::Mat &a, const cv::Mat &b, double &angle, double &shift)
{
    const cv::Mat d = cv::Mat(cv::invertMotion(a)) * b;
    const double trace = d.at<double>(0, 0) + d.at<double>(1, 1) + d.at<double>(2, 2);
    angle = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0));
    shift = cv::norm(d(cv::Rect(3, 0, 1, 3)));
}

template <class T>
std::shared_ptr<T> feature(const QString &name, const cv::Mat_<double> &position, int status = 1,
                           double accuracy = 0.001)
{
    auto f = std::make_shared<T>();
    f->setName(name);
    f->setPosition(cv::Mat(position.clone()));
    f->setOffset(cv::Mat::zeros(4, 1, CV_64F));
    f->setStatus(status);
    f->setExpAccuracy(accuracy);
    return f;
}

inline std::shared_ptr<ElementScan> scan(const QString &name, qint64 id,
                                         const cv::Mat &pose = cv::Mat(), int regStatus = 0)
{
    auto s = std::make_shared<ElementScan>();
    s->setName(name);
    s->setScanID(id);
    s->setMotion(pose.empty() ? cv::Mat() : pose.clone());
    s->setRegStatus(regStatus);
    return s;
}

// Spheres at random places of a 40 x 40 x 6 m volume, no two closer than 1 m
// (so no two triangles of the field are alike by chance).
inline std::vector<cv::Mat_<double>> sphereField(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> xy(-20.0, 20.0), z(-1.0, 5.0);
    std::vector<cv::Mat_<double>> field;
    while (int(field.size()) < count) {
        const cv::Mat_<double> p = point(xy(rng), xy(rng), z(rng));
        bool apart = true;
        for (const auto &q : field)
            apart = apart && cv::norm(p - q) > 1.0;
        if (apart)
            field.push_back(p);
    }
    return field;
}

// One scan of the field: its true pose (scan into field coordinates) and the
// field indices it sees.
struct ScanView
{
    cv::Mat_<double> pose;
    std::vector<int> seen;
};

// count scans along a field of size spheres, scan k at x = -15 + 7.5 k m,
// slightly tilted and turned by 1.3 k rad, each seeing a shuffled choice of
// seen of them.
inline std::vector<ScanView> scansAlong(int count, int size, int seen, unsigned seed)
{
    std::vector<ScanView> views;
    std::mt19937 rng(seed);
    for (int k = 0; k < count; ++k) {
        ScanView v;
        v.pose = motion(-15 + 7.5 * k, 3.0 * (k % 2), 1.5, 0.01 * (k - 2), -0.008 * k, 1.3 * k);
        std::vector<int> all(size);
        for (int i = 0; i < size; ++i)
            all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        v.seen.assign(all.begin(), all.begin() + seen);
        views.push_back(v);
    }
    return views;
}

// A registration with one cluster; scan k sees the spheres of views[k] at
// pose^-1 * field + noise, named "K<k>_<i>" (names of their own, as the
// feature finder gives them). Scans are added to the cluster in the order
// given by order (all scans when empty).
struct Project
{
    std::shared_ptr<ElementRegistration> registration;
    std::shared_ptr<ElementTransform> cluster;
    std::vector<std::shared_ptr<ElementScan>> scans;                   // by view index
    std::vector<std::vector<std::shared_ptr<ElementFeature>>> spheres; // by view, per seen index
    // Parents and children hold each other: the last copy of a project
    // unlinks its tree, or every draw of a benchmark's run would stay in
    // memory and count in the next draw's peak.
    std::shared_ptr<void> unlink;
};

// The field indices listed in boards are checkerboard targets, the others
// spheres; a board with a normal in normals (by field index, field
// coordinates, w = 0; empty for none) carries it in scan coordinates, as the
// feature finder leaves it in memory.
inline Project project(const std::vector<cv::Mat_<double>> &field,
                       const std::vector<ScanView> &views, double noise, unsigned seed,
                       std::vector<int> order = {}, const std::vector<int> &boards = {},
                       const std::vector<cv::Mat_<double>> &normals = {})
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, noise);
    Project p;
    p.registration = std::make_shared<ElementRegistration>();
    p.cluster = std::make_shared<ElementTransform>();
    p.cluster->setName("Cluster");
    p.registration->addChild(p.cluster);
    p.unlink =
        std::shared_ptr<void>(nullptr, [tree = p.registration](void *) { tree->clearLinks(); });
    if (order.empty())
        for (int k = 0; k < int(views.size()); ++k)
            order.push_back(k);
    p.scans.resize(views.size());
    p.spheres.resize(views.size());
    for (int k = 0; k < int(views.size()); ++k) {
        auto s = scan(QString("Scan%1").arg(k), 100 + k);
        const cv::Mat_<double> inverse = cv::Mat_<double>(cv::invertMotion(views[k].pose));
        for (int i : views[k].seen) {
            cv::Mat_<double> local = inverse * field[i];
            if (noise > 0.0)
                for (int r = 0; r < 3; ++r)
                    local(r) += n(rng);
            const QString name = QString("K%1_%2").arg(k).arg(i);
            const bool board = std::find(boards.begin(), boards.end(), i) != boards.end();
            std::shared_ptr<ElementFeature> sphere;
            if (board) {
                auto target = feature<ElementTargetFeature>(name, local);
                if (size_t(i) < normals.size() && !normals[size_t(i)].empty())
                    target->setNormal(cv::Mat(inverse * normals[size_t(i)]));
                sphere = target;
            } else {
                sphere = feature<ElementSphereFeature>(name, local);
            }
            s->addChild(sphere);
            p.spheres[k].push_back(sphere);
        }
        p.scans[k] = s;
    }
    for (int k : order)
        p.cluster->addChild(p.scans[k]);
    return p;
}

// A strip of spheres 10 m longer per scan and 30 m wide, scans every 10 m
// along its middle, turned at random, each seeing the nearest 8 to 30
// spheres within 20 m; the scans are added in a shuffled order.
struct Strip
{
    std::vector<cv::Mat_<double>> field;
    std::vector<ScanView> views;
    std::vector<int> order;
};

inline Strip sphereStrip(int scans)
{
    std::mt19937 rng(scans);
    Strip s;
    std::uniform_real_distribution<double> x(0.0, 10.0 * scans), y(0.0, 30.0), z(0.0, 4.0);
    while (int(s.field.size()) < 3 * scans + 12) {
        const cv::Mat_<double> p = point(x(rng), y(rng), z(rng));
        bool apart = true;
        for (const auto &q : s.field)
            apart = apart && cv::norm(p - q) > 1.0;
        if (apart)
            s.field.push_back(p);
    }
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), tilt(-0.01, 0.01);
    s.views.resize(scans);
    for (int k = 0; k < scans; ++k) {
        ScanView &v = s.views[k];
        v.pose = motion(10.0 * k + 5.0, 15.0, 1.5, tilt(rng), tilt(rng), angle(rng));
        std::vector<std::pair<double, int>> byDistance;
        for (int i = 0; i < int(s.field.size()); ++i)
            byDistance.push_back(
                {std::hypot(s.field[i](0) - v.pose(0, 3), s.field[i](1) - v.pose(1, 3)), i});
        std::sort(byDistance.begin(), byDistance.end());
        for (int n = 0; n < int(byDistance.size()) && n < 30; ++n)
            if (n < 8 || byDistance[n].first < 20.0)
                v.seen.push_back(byDistance[n].second);
        s.order.push_back(k);
    }
    std::shuffle(s.order.begin(), s.order.end(), rng);
    return s;
}

// Spheres at random places of a box, no two closer than minApart.
inline std::vector<cv::Mat_<double>> sphereBox(int count, double xMax, double yMin, double yMax,
                                               double zMax, double minApart, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> x(0.0, xMax), y(yMin, yMax), z(0.0, zMax);
    std::vector<cv::Mat_<double>> field;
    while (int(field.size()) < count) {
        const cv::Mat_<double> p = point(x(rng), y(rng), z(rng));
        bool apart = true;
        for (const auto &q : field)
            apart = apart && cv::norm(p - q) > minApart;
        if (apart)
            field.push_back(p);
    }
    return field;
}

// Scans at the given places, level within a few milliradians and turned at
// random, each seeing the spheres within reach that are not hidden (a share
// of them is), at most maxSeen of the nearest.
inline std::vector<ScanView> scatteredViews(const std::vector<cv::Mat_<double>> &field,
                                            const std::vector<cv::Mat_<double>> &places,
                                            double reach, double hidden, int maxSeen,
                                            std::mt19937 &rng)
{
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), tilt(-0.005, 0.005), unit(0.0, 1.0);
    std::vector<ScanView> views(places.size());
    for (size_t k = 0; k < places.size(); ++k) {
        ScanView &v = views[k];
        v.pose = motion(places[k](0), places[k](1), places[k](2), tilt(rng), tilt(rng), angle(rng));
        std::vector<std::pair<double, int>> byDistance;
        for (int i = 0; i < int(field.size()); ++i) {
            const double d = cv::norm(cv::Mat(field[i] - places[k]));
            if (d < reach && unit(rng) >= hidden)
                byDistance.push_back({d, i});
        }
        std::sort(byDistance.begin(), byDistance.end());
        for (int n = 0; n < int(byDistance.size()) && n < maxSeen; ++n)
            v.seen.push_back(byDistance[n].second);
        std::sort(v.seen.begin(), v.seen.end());
    }
    return views;
}

// A corridor 6 m wide and 3 m high with a scan every 7.5 m along it and
// about 4.6 spheres per scan; each scan sees part of the spheres within
// 18 m, between a few and 27.
struct Scenario
{
    std::vector<cv::Mat_<double>> field;
    std::vector<ScanView> views;
    // Field indices that are checkerboards rather than spheres.
    std::vector<int> boards;
    // The boards' normals by field index (w = 0); none when empty.
    std::vector<cv::Mat_<double>> normals;
    // Standard deviation of each coordinate of a feature as a scan finds it
    // (metres).
    double noise = 0.001;
};

inline Scenario corridor(int scans, unsigned seed, int rooms = 0)
{
    std::mt19937 rng(seed);
    Scenario s;
    const double length = 7.5 * scans;
    s.field = sphereBox(int(std::lround(4.6 * scans)), length, -3.0, 3.0, 3.0, 0.5, rng);
    std::uniform_real_distribution<double> side(-1.0, 1.0);
    std::vector<cv::Mat_<double>> places;
    for (int k = 0; k < scans; ++k)
        places.push_back(point(7.5 * k + 3.75, side(rng), 1.5));
    s.views = scatteredViews(s.field, places, 18.0, 0.45, 27, rng);
    // Rooms off the corridor, 20 x 20 m each with 27 spheres and one scan
    // that sees all of them: nothing ties such a scan to the others.
    for (int r = 0; r < rooms; ++r) {
        const double y0 = 50.0 + 30.0 * r;
        std::vector<cv::Mat_<double>> room = sphereBox(27, 20.0, y0, y0 + 20.0, 3.0, 0.5, rng);
        std::vector<cv::Mat_<double>> place = {point(10.0 + side(rng), y0 + 10.0, 1.5)};
        const int first = int(s.field.size());
        s.field.insert(s.field.end(), room.begin(), room.end());
        std::vector<ScanView> view = scatteredViews(room, place, 30.0, 0.0, 27, rng);
        for (int &i : view[0].seen)
            i += first;
        s.views.push_back(view[0]);
    }
    return s;
}

// A floor of a building: a grid of side x side scans 8 m apart among spheres
// spread over the floor, each scan seeing part of those within 12 m.
inline Scenario buildingGrid(int side, int spheres, unsigned seed)
{
    std::mt19937 rng(seed);
    Scenario s;
    const double extent = 8.0 * side;
    s.field = sphereBox(spheres, extent, 0.0, extent, 3.0, 0.5, rng);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    std::vector<cv::Mat_<double>> places;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            places.push_back(point(8.0 * c + 4.0 + jitter(rng), 8.0 * r + 4.0 + jitter(rng), 1.5));
    s.views = scatteredViews(s.field, places, 12.0, 0.3, 27, rng);
    return s;
}

} // namespace constellationfixture
