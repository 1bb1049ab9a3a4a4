#pragma once

// A synthetic registration network: scans at known poses observing spheres
// (and targets) with Gaussian noise, the approximate poses disturbed, every
// feature carrying the covariance of its simulated noise or of a stated
// weight. Deterministic for a given seed.

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "matrix/matrixMotions.h"

#include <QList>
#include <QString>

#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

namespace regnet {

struct Plan
{
    int scans = 4;
    int spheres = 8;
    int targets = 0;
    // Noise simulated on each family and the standard deviation they are weighted with.
    double sphereNoise = 0.001;
    double targetNoise = 0.001;
    double weight = 0.001;
    // Scale of the scan positions (metres from the origin).
    double offset = 1e5;
    // How far the approximate poses lie off the true ones.
    double poseError = 0.05;
    double angleError = 0.01;
    // Every point is seen by this many scans (all when 0), cycling.
    int seenBy = 0;
    unsigned seed = 1;
};

struct Network
{
    std::shared_ptr<ElementRegistration> registration = std::make_shared<ElementRegistration>();
    QList<std::shared_ptr<ElementScan>> scans;
    QList<cv::Mat> truePoses;
    QList<cv::Mat> points;
    QList<std::shared_ptr<ElementFeature>> geodetics;
};

inline cv::Mat pose(double tx, double ty, double tz, double o, double p, double k)
{
    return cv::params2Motion((cv::Mat_<double>(6, 1) << tx, ty, tz, o, p, k));
}

inline cv::Mat homogeneous(const cv::Vec3d &v)
{
    return (cv::Mat_<double>(4, 1) << v[0], v[1], v[2], 1.0);
}

inline Network make(const Plan &plan)
{
    Network net;
    std::mt19937 rng(plan.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    const double base = plan.offset;
    const int nPoints = plan.spheres + plan.targets;
    for (int i = 0; i < nPoints; ++i) {
        const double a = 2.0 * CV_PI * i / nPoints;
        net.points.append(homogeneous({base + 30.0 * std::cos(a) + 3.0 * u(rng),
                                       base + 30.0 * std::sin(a) + 3.0 * u(rng), 5.0 * u(rng)}));
    }
    for (int s = 0; s < plan.scans; ++s) {
        auto scan = std::make_shared<ElementScan>();
        scan->setName(QString("Scan%1").arg(s));
        scan->setScanID(s);
        const double a = 2.0 * CV_PI * s / std::max(1, plan.scans);
        const cv::Mat truth = pose(base + 10.0 * std::cos(a), base + 10.0 * std::sin(a),
                                   0.5 * u(rng), 0.02 * u(rng), 0.02 * u(rng), a);
        net.truePoses.append(truth);
        const cv::Mat approx =
            s == 0 ? truth.clone()
                   : cv::params2Motion(cv::motion2Params(truth) +
                                       (cv::Mat_<double>(6, 1) << plan.poseError * u(rng),
                                        plan.poseError * u(rng), plan.poseError * u(rng),
                                        plan.angleError * u(rng), plan.angleError * u(rng),
                                        plan.angleError * u(rng)));
        scan->setMotion(approx);
        scan->setRegStatus(s == 0 ? REGSTATUS_ORIGIN : 0);
        const cv::Mat toScan = cv::invertMotion(truth);
        for (int i = 0; i < nPoints; ++i) {
            if (plan.seenBy > 0 && (i + s) % plan.scans >= plan.seenBy) {
                continue;
            }
            const bool sphere = i < plan.spheres;
            std::shared_ptr<ElementFeature> f;
            if (sphere) {
                f = std::make_shared<ElementSphereFeature>();
            } else {
                f = std::make_shared<ElementTargetFeature>();
            }
            const double noise = sphere ? plan.sphereNoise : plan.targetNoise;
            cv::Mat local = toScan * net.points[i];
            for (int r = 0; r < 3; ++r) {
                local.at<double>(r) += noise * g(rng);
            }
            f->setName(QString(sphere ? "S%1" : "T%1").arg(i));
            f->setPosition(local);
            f->setOffset(cv::Mat::zeros(4, 1, CV_64F));
            f->setCovariance(cv::Mat::eye(3, 3, CV_64F) * plan.weight * plan.weight);
            f->setStatus(0);
            scan->addChild(f);
        }
        net.registration->addChild(scan);
        net.scans.append(scan);
    }
    return net;
}

// The next scan of a network at its true pose: the origin there, the others
// a centimetre and a milliradian off. It measures the points it sees with the
// noise given and weights them by the variance given.
inline void addScan(Network &net, const cv::Mat &truth, std::mt19937 &rng,
                    std::normal_distribution<double> &noise, double variance,
                    const std::function<bool(const cv::Mat &)> &sees)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int s = net.scans.size();
    auto scan = std::make_shared<ElementScan>();
    scan->setName(QString("Scan%1").arg(s));
    scan->setScanID(s);
    net.truePoses.append(truth);
    scan->setMotion(s == 0 ? truth.clone()
                           : cv::params2Motion(cv::motion2Params(truth) +
                                               (cv::Mat_<double>(6, 1) << 0.01 * u(rng),
                                                0.01 * u(rng), 0.01 * u(rng), 0.001 * u(rng),
                                                0.001 * u(rng), 0.001 * u(rng))));
    scan->setRegStatus(s == 0 ? REGSTATUS_ORIGIN : 0);
    const cv::Mat toScan = cv::invertMotion(truth);
    for (int i = 0; i < net.points.size(); ++i) {
        if (!sees(net.points[i])) {
            continue;
        }
        auto f = std::make_shared<ElementSphereFeature>();
        cv::Mat local = toScan * net.points[i];
        for (int r = 0; r < 3; ++r) {
            local.at<double>(r) += noise(rng);
        }
        f->setName(QString("S%1").arg(i));
        f->setPosition(local);
        f->setOffset(cv::Mat::zeros(4, 1, CV_64F));
        f->setCovariance(cv::Mat::eye(3, 3, CV_64F) * variance);
        f->setStatus(0);
        scan->addChild(f);
    }
    net.registration->addChild(scan);
    net.scans.append(scan);
}

// A chain of scans 6 m apart along a strip of spheres 3 m wide and under a
// metre high, each scan seeing those within 7 m, weighted at 1 mm and
// measured with noise (1 mm unless given): every join is firm, but the turn
// about the strip is fixed poorly and adds up along the chain. Scan 0 is
// the origin; the others start a centimetre and a milliradian off.
inline Network chain(int scans, unsigned seed, double noise = 0.001)
{
    Network net;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0), height(0.0, 0.8);
    std::normal_distribution<double> g(0.0, noise);
    const double step = 6.0, reach = 7.0;
    for (double x = -reach; x < step * scans + reach; x += 0.5) {
        net.points.append(homogeneous({x + 0.2 * u(rng), 1.5 * u(rng), height(rng)}));
    }
    for (int s = 0; s < scans; ++s) {
        const cv::Mat truth =
            pose(step * s, 0.3 * u(rng), 1.5, 0.005 * u(rng), 0.005 * u(rng), CV_PI * u(rng));
        addScan(net, truth, rng, g, 1e-6, [&](const cv::Mat &point) {
            return std::abs(point.at<double>(0) - step * s) <= reach;
        });
    }
    return net;
}

// A dense grid of columns x rows scans 8 m apart over spheres a cell of 2.9 m
// each, placed at random in their cell, every scan seeing those within 10.6 m
// (about 42 for an inner scan), measured and weighted at 2 mm: the normal
// equations of a large survey, each scan joined to its neighbours only. Scan
// 0 is the origin; the others start a centimetre and a milliradian off.
inline Network grid(int columns, int rows, unsigned seed)
{
    Network net;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), u(-1.0, 1.0);
    const double step = 8.0, reach = 10.6, cell = 2.9, noise = 0.002;
    std::normal_distribution<double> g(0.0, noise);
    for (double y = -reach; y < step * (rows - 1) + reach; y += cell) {
        for (double x = -reach; x < step * (columns - 1) + reach; x += cell) {
            net.points.append(
                homogeneous({x + cell * unit(rng), y + cell * unit(rng), 3.0 * unit(rng)}));
        }
    }
    for (int s = 0; s < columns * rows; ++s) {
        const double px = step * (s % columns), py = step * (s / columns);
        const cv::Mat truth = pose(px, py, 1.5, 0.01 * u(rng), 0.01 * u(rng), CV_PI * u(rng));
        addScan(net, truth, rng, g, noise * noise, [&](const cv::Mat &point) {
            const double dx = point.at<double>(0) - px, dy = point.at<double>(1) - py;
            return dx * dx + dy * dy <= reach * reach;
        });
    }
    return net;
}

// Geodetic points at the first count true point positions, with their names.
inline void addGeodetics(Network &net, int count, double noise, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, noise);
    for (int i = 0; i < count; ++i) {
        auto p = std::make_shared<ElementGeodeticPoint>();
        cv::Mat pos = net.points[i].clone();
        for (int r = 0; r < 3; ++r) {
            pos.at<double>(r) += g(rng);
        }
        p->setName(QString("S%1").arg(i));
        p->setPosition(pos);
        p->setCovariance(cv::Mat::eye(3, 3, CV_64F) * std::max(noise * noise, 1e-12));
        p->setStatus(0);
        net.registration->addChild(p);
        net.geodetics.append(p);
    }
}

inline QList<std::shared_ptr<ElementFeature>> allFeatures(const Network &net)
{
    QList<std::shared_ptr<ElementFeature>> list;
    for (const auto &s : net.scans) {
        list += s->getFeatures();
    }
    return list;
}

} // namespace regnet
